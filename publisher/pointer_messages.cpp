/*
 * Builds the pointer messages for viewers and the values that go into them. A cursor's look takes
 * one of two paths: from a theme name and raw pixels, where a known name wins and otherwise the
 * pixels go through straight RGBA and PNG to Base64, or from a helper line that already carries a
 * name or picture text. Both paths fall back to the "default" shape instead of failing. Positions
 * are turned into fractions of the frame. The functions share nothing but the constant name table.
 */
#include "publisher/pointer_messages.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

namespace quelby::publisher {

namespace {

// One row of the lookup table: cursor_shape_for searches by `name`, is_standard_cursor by
// `standard`. Names must be in lower case, since the search lowers its input first.
struct CursorName {
  std::string_view name, standard;
};

// Cursor-theme and CSS names, each to the standard name a browser draws.
constexpr std::array<CursorName, 74> cursor_names{{
    {"left_ptr", "default"}, {"default", "default"}, {"arrow", "default"}, {"top_left_arrow", "default"},
    {"xterm", "text"}, {"text", "text"}, {"ibeam", "text"},
    {"vertical-text", "vertical-text"},
    {"hand", "pointer"}, {"hand1", "pointer"}, {"hand2", "pointer"}, {"pointer", "pointer"},
    {"pointing_hand", "pointer"},
    {"watch", "wait"}, {"wait", "wait"},
    {"left_ptr_watch", "progress"}, {"progress", "progress"}, {"half-busy", "progress"},
    {"crosshair", "crosshair"}, {"cross", "crosshair"}, {"tcross", "crosshair"},
    {"fleur", "move"}, {"move", "move"}, {"size_all", "move"},
    {"all-scroll", "all-scroll"},
    {"sb_h_double_arrow", "ew-resize"}, {"h_double_arrow", "ew-resize"}, {"ew-resize", "ew-resize"},
    {"size_hor", "ew-resize"}, {"left_side", "ew-resize"}, {"right_side", "ew-resize"},
    {"col-resize", "col-resize"}, {"split_h", "col-resize"},
    {"sb_v_double_arrow", "ns-resize"}, {"v_double_arrow", "ns-resize"}, {"ns-resize", "ns-resize"},
    {"size_ver", "ns-resize"}, {"top_side", "ns-resize"}, {"bottom_side", "ns-resize"},
    {"row-resize", "row-resize"}, {"split_v", "row-resize"},
    {"top_left_corner", "nwse-resize"}, {"bottom_right_corner", "nwse-resize"}, {"nwse-resize", "nwse-resize"},
    {"size_fdiag", "nwse-resize"},
    {"top_right_corner", "nesw-resize"}, {"bottom_left_corner", "nesw-resize"}, {"nesw-resize", "nesw-resize"},
    {"size_bdiag", "nesw-resize"},
    {"not-allowed", "not-allowed"}, {"crossed_circle", "not-allowed"}, {"forbidden", "not-allowed"},
    {"circle", "not-allowed"},
    {"no-drop", "no-drop"},
    {"grab", "grab"}, {"openhand", "grab"}, {"hand_open", "grab"},
    {"grabbing", "grabbing"}, {"closedhand", "grabbing"}, {"dnd-move", "grabbing"}, {"dnd-none", "grabbing"},
    {"help", "help"}, {"question_arrow", "help"}, {"whats_this", "help"},
    {"context-menu", "context-menu"},
    {"copy", "copy"}, {"dnd-copy", "copy"},
    {"alias", "alias"}, {"link", "alias"}, {"dnd-link", "alias"},
    {"cell", "cell"}, {"plus", "cell"},
    {"zoom-in", "zoom-in"},
    {"zoom-out", "zoom-out"},
}};

// Besides bounding each side, this keeps w * h at 4096 or less, so callers test it before they
// multiply.
bool valid_side(std::int64_t side) { return side >= 1 && side <= max_pointer_side; }

}  // namespace

// `shape` is written even when empty, which tells a viewer to use the picture. Zero sizes and
// hotspots are left out, so a missing hot_y means 0.
std::string PointerShape::payload() const {
  nlohmann::json message = {{"type", "pointer_shape"}, {"protocol", 1}, {"serial", serial}, {"shape", shape}};
  if (!image.empty()) message["image"] = image;
  if (w != 0) message["w"] = w;
  if (h != 0) message["h"] = h;
  if (hot_x != 0) message["hot_x"] = hot_x;
  if (hot_y != 0) message["hot_y"] = hot_y;
  return message.dump();
}

std::string PointerPosition::payload() const {
  // A hidden pointer is sent with serial 0 and no coordinates, whatever the fields still hold. A
  // visible one carries x and y even when they are 0.
  nlohmann::json message = {{"type", "pointer"},  {"protocol", 1},     {"track_sid", track_sid},
                            {"generation", generation}, {"visible", visible}, {"serial", visible ? serial : 0}};
  if (visible) {
    message["x"] = x;
    message["y"] = y;
  }
  return message.dump();
}

// Trims white space and ignores case, so "  Hand2 " gives "pointer". An unknown name gives an
// empty string, which new_pointer_shape takes as the sign to try the picture.
std::string cursor_shape_for(std::string_view name) {
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
  std::string lower(name);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can become.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& entry : cursor_names) {
    if (entry.name == lower) return std::string(entry.standard);
  }
  return {};
}

// Exact match against the browser names only: "pointer" passes, while the theme name "hand2" does
// not.
bool is_standard_cursor(std::string_view name) {
  return std::any_of(cursor_names.begin(), cursor_names.end(),
                     [&](const CursorName& entry) { return entry.standard == name; });
}

std::string base64_standard(const std::vector<std::uint8_t>& bytes) {
  // Four characters for every started group of three bytes, plus one for the terminating NUL that
  // EVP_EncodeBlock writes. Four bytes need 4 × 2 + 1 = 9; the returned count of 8 leaves the NUL
  // out, and the resize below cuts it off.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::optional<std::vector<std::uint8_t>> encode_png_rgba(const std::vector<std::uint8_t>& rgba, std::int64_t w,
                                                         std::int64_t h) {
  if (w < 1 || h < 1 || rgba.size() != static_cast<size_t>(w * h * 4)) return std::nullopt;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer, libpng only works out the size needed; the second call writes the file. A row
  // stride of 0 means tightly packed rows.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) return std::nullopt;
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

PointerShape new_pointer_shape(std::uint32_t serial, std::string_view name, std::int64_t w, std::int64_t h,
                               std::int64_t hot_x, std::int64_t hot_y, const std::vector<std::uint32_t>& pixels) {
  PointerShape shape;
  shape.serial = serial;
  shape.shape = cursor_shape_for(name);
  // A known name is enough by itself: the size and pixels are not looked at and may be zero and
  // empty.
  if (!shape.shape.empty()) return shape;
  // Set before the checks so that each early return below hands back a complete "default" shape;
  // it is cleared only once the picture is known to fit.
  shape.shape = "default";
  if (!valid_side(w) || !valid_side(h) || pixels.size() != static_cast<size_t>(w * h)) return shape;
  std::vector<std::uint8_t> rgba;
  rgba.reserve(pixels.size() * 4);
  for (std::uint32_t pixel : pixels) {
    std::uint32_t alpha = pixel >> 24;
    // A fully transparent pixel has no colour to recover, and the division below would be by zero.
    if (alpha == 0) {
      rgba.insert(rgba.end(), {0, 0, 0, 0});
      continue;
    }
    // Back from premultiplied colour, rounded.
    auto straight = [&](std::uint32_t c) {
      // Adding half of alpha rounds to nearest: colour 64 at alpha 128 gives (16320 + 64) / 128 =
      // 128. The cap handles a colour larger than its alpha, which proper premultiplied data does
      // not contain.
      return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + alpha / 2) / alpha));
    };
    rgba.push_back(straight((pixel >> 16) & 0xff));
    rgba.push_back(straight((pixel >> 8) & 0xff));
    rgba.push_back(straight(pixel & 0xff));
    rgba.push_back(static_cast<std::uint8_t>(alpha));
  }
  auto png = encode_png_rgba(rgba, w, h);
  if (!png) return shape;
  auto text = base64_standard(*png);
  // The limit applies to the Base64 text, which is about a third longer than the PNG.
  if (text.size() > max_pointer_image_text) return shape;
  shape.shape.clear();
  shape.image = std::move(text);
  shape.w = w;
  shape.h = h;
  // A hotspot outside the picture moves to the nearest edge pixel, so 70 in a width of 32 becomes
  // 31.
  shape.hot_x = std::clamp<std::int64_t>(hot_x, 0, w - 1);
  shape.hot_y = std::clamp<std::int64_t>(hot_y, 0, h - 1);
  return shape;
}

PointerShape helper_pointer_shape(const HelperPointerShapeLine& line) {
  PointerShape shape;
  shape.serial = line.serial;
  if (!line.shape.empty()) {
    // A name takes precedence over any picture on the line. Theme names are not translated here,
    // so "hand2" becomes "default".
    shape.shape = is_standard_cursor(line.shape) ? line.shape : "default";
    return shape;
  }
  // Unlike in new_pointer_shape, a hotspot outside the picture rejects it instead of being
  // clamped. The image text is checked for length only and passed on undecoded.
  if (!line.image.empty() && line.image.size() <= max_pointer_image_text && valid_side(line.w) &&
      valid_side(line.h) && line.hot_x >= 0 && line.hot_x < line.w && line.hot_y >= 0 && line.hot_y < line.h) {
    shape.image = line.image;
    shape.w = line.w;
    shape.h = line.h;
    shape.hot_x = line.hot_x;
    shape.hot_y = line.hot_y;
    return shape;
  }
  shape.shape = "default";
  return shape;
}

std::optional<std::pair<double, double>> pointer_in_frame(std::int64_t px, std::int64_t py, std::int64_t width,
                                                          std::int64_t height) {
  if (width < 1 || height < 1 || px < 0 || py < 0 || px >= width || py >= height) return std::nullopt;
  auto fraction = [](std::int64_t p, std::int64_t side) {
    // The half moves the point to the pixel's centre, and the result keeps four decimals: pixel 0
    // of 1920 is 0.5 / 1920 = 0.00026, sent as 0.0003.
    return std::round((static_cast<double>(p) + 0.5) / static_cast<double>(side) * 10000.0) / 10000.0;
  };
  return std::pair{fraction(px, width), fraction(py, height)};
}

}  // namespace quelby::publisher
