// Pixel routines of the capture path: the encode size of a cast, BGRA → NV12 (scaled to fit,
// centred, black bars, BT.709 limited range), the area-average scaler and BGRA → RGBA. They touch
// no operating-system facility and reuse the caller's buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace quelby::panestream {

// Blue, green, red, alpha bytes; `row_pitch` bytes from one row to the next (at least width × 4).
// `pixels` holds at least row_pitch × (height − 1) + width × 4 bytes.
struct BgraFrame {
  std::span<const std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t row_pitch = 0;
};

// True when `pixels` holds every row the frame claims (a frame without pixels always fits). The
// routines below treat a frame that does not fit as one without pixels rather than read past it.
bool bgra_frame_fits(const BgraFrame& frame);

struct EncodeSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const EncodeSize&) const = default;
};

// Fits width × height within `largest_edge` (0: no limit); each result even and at least 16.
EncodeSize encode_size(std::uint32_t width, std::uint32_t height, std::uint32_t largest_edge);

// Half-open source range [first, second) that each target index averages.
std::vector<std::pair<std::uint32_t, std::uint32_t>> box_spans(std::uint32_t source_length,
                                                               std::uint32_t target_length);

// Area-average scaling into target_width × target_height × 4 BGRA bytes without row padding.
void scale_bgra_box(const BgraFrame& source, std::uint32_t target_width, std::uint32_t target_height,
                    std::vector<std::uint8_t>& out);

// Where the scaled content sits inside a W × H frame.
struct ContentPlacement {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  bool operator==(const ContentPlacement&) const = default;
};
ContentPlacement fit_content(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t width,
                             std::uint32_t height);

class BoxScaler;

// One NV12 frame of width × height (both even) made from a source whose rows arrive from the top
// in parts: each `rows_ready` converts what the rows in place so far allow, so the conversion of a
// picture's first rows can run while its last ones are still being read. Once every source row
// was given, `out` holds the bytes `bgra_to_nv12` gives; the black bars are in place from the start.
// The source's memory, `scratch` (the scaler's working buffer) and `out` must stay while it lives.
class Nv12Conversion {
 public:
  Nv12Conversion(const BgraFrame& source, std::uint32_t width, std::uint32_t height,
                 std::vector<std::uint8_t>& scratch, std::vector<std::uint8_t>& out);
  ~Nv12Conversion();
  Nv12Conversion(const Nv12Conversion&) = delete;
  Nv12Conversion& operator=(const Nv12Conversion&) = delete;

  // The source's first `source_rows` rows hold their pixels, and keep them from now on.
  void rows_ready(std::uint32_t source_rows);

 private:
  // The source rows that the content's row pairs before `pair` need.
  std::uint32_t source_rows_for(std::uint32_t pair) const;
  void convert_pairs(std::uint32_t first, std::uint32_t end);

  BgraFrame source_;
  std::uint32_t width_ = 0;
  std::size_t luma_size_ = 0;
  std::vector<std::uint8_t>& out_;
  ContentPlacement place_;
  std::unique_ptr<BoxScaler> scaler_;
  std::size_t in_row_ = 0;
  std::size_t band_bytes_ = 0;
  std::uint8_t* scratch_ = nullptr;
  std::uint32_t pairs_ = 0;      // the content's row pairs; none when there is no content to convert
  std::uint32_t converted_ = 0;  // row pairs converted so far
};

// One NV12 frame of width × height (both even) into `out`; `scratch` is the scaler's working buffer.
void bgra_to_nv12(const BgraFrame& source, std::uint32_t width, std::uint32_t height,
                  std::vector<std::uint8_t>& scratch, std::vector<std::uint8_t>& out);

// Red, green, blue, alpha rows without padding; alpha 255 when `opaque`.
std::vector<std::uint8_t> bgra_to_rgba(const BgraFrame& source, bool opaque);

// Ends the thread that shares the rows of large pictures, once the conversion that has it is done:
// for a process about to fork a child that must run alone. The next large picture starts it again.
void rest_row_helper_thread();

}  // namespace quelby::panestream
