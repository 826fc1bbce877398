// The row kernel of BGRA → NV12: one pair of content rows into two luma rows and one interleaved
// chroma row, BT.709 limited range with 8-bit fixed coefficients. The plain version is the
// definition; the vector versions give the same bytes and are chosen once by what the processor
// offers.
#pragma once

#include <cstdint>

namespace quelby::panestream {

struct Nv12RowPair {
  const std::uint8_t* top = nullptr;
  const std::uint8_t* bottom = nullptr;
  std::uint32_t blocks = 0;  // 2 × 2 pixel blocks across
  std::uint8_t* luma_top = nullptr;
  std::uint8_t* luma_bottom = nullptr;
  std::uint8_t* chroma = nullptr;  // U, V per block
};

using Nv12RowConverter = void (*)(const Nv12RowPair&);

void convert_nv12_rows_plain(const Nv12RowPair& rows);
#if defined(__x86_64__)
void convert_nv12_rows_sse2(const Nv12RowPair& rows);
// Only where the processor runs `VectorPath::avx2`.
void convert_nv12_rows_avx2(const Nv12RowPair& rows);
#endif

// The instruction sets the pixel routines (this converter and the box scaler) may use, lowest
// first. Every path gives the same bytes as the plain one.
enum class VectorPath { plain, sse2, avx2 };

// The best path this processor runs, checked once.
VectorPath best_vector_path();

// The path the pixel routines take: the best one unless `limit_vector_path` chose a lower one.
VectorPath vector_path();

// Makes the pixel routines take `path` from now on, or the best path this processor runs where
// that is lower; returns the path now taken. Tests use it to run every path on one machine, and
// to run the plain one as on a processor without the vector paths.
VectorPath limit_vector_path(VectorPath path);

// The row converter of `path` (of the best path this processor runs where `path` is higher).
Nv12RowConverter nv12_row_converter(VectorPath path);

// The row converter of `vector_path()`.
inline Nv12RowConverter chosen_nv12_row_converter() { return nv12_row_converter(vector_path()); }

}  // namespace quelby::panestream
