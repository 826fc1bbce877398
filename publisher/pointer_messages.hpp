// The two messages for viewers that draw the mouse pointer themselves: its look
// ("pointer_shape") and its position ("pointer"), and the conversions that build them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelby::publisher {

// The largest Base64 picture text a shape message carries.
inline constexpr size_t max_pointer_image_text = 12'288;
inline constexpr std::int64_t max_pointer_side = 64;

struct PointerShape {
  std::uint32_t serial = 0;
  std::string shape;  // a standard cursor name, "default", or empty with a picture
  std::string image;  // PNG in standard padded Base64
  std::int64_t w = 0, h = 0, hot_x = 0, hot_y = 0;
  std::string payload() const;
};

struct PointerPosition {
  std::string track_sid;
  std::uint64_t generation = 0;
  bool visible = false;
  std::uint32_t serial = 0;
  double x = 0, y = 0;
  std::string payload() const;
};

// The standard (CSS) cursor name for a theme or CSS cursor name, or empty.
std::string cursor_shape_for(std::string_view name);
bool is_standard_cursor(std::string_view name);

// From a cursor name and its premultiplied ARGB picture, row by row.
PointerShape new_pointer_shape(std::uint32_t serial, std::string_view name, std::int64_t w, std::int64_t h,
                               std::int64_t hot_x, std::int64_t hot_y, const std::vector<std::uint32_t>& pixels);

struct HelperPointerShapeLine {
  std::uint32_t serial = 0;
  std::string shape, image;
  std::int64_t w = 0, h = 0, hot_x = 0, hot_y = 0;
};
PointerShape helper_pointer_shape(const HelperPointerShapeLine& line);

// The fractions of the picture at the centre of the pixel, or none when it lies outside.
std::optional<std::pair<double, double>> pointer_in_frame(std::int64_t px, std::int64_t py, std::int64_t width,
                                                          std::int64_t height);

// PNG of straight (not premultiplied) RGBA pixels, 4 bytes each, row by row.
std::optional<std::vector<std::uint8_t>> encode_png_rgba(const std::vector<std::uint8_t>& rgba, std::int64_t w,
                                                         std::int64_t h);
std::string base64_standard(const std::vector<std::uint8_t>& bytes);

}  // namespace quelby::publisher
