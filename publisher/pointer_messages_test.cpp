/*
 * Checks the pointer messages by parsing their JSON back and, for pictures, by undoing the Base64
 * and PNG steps to compare single pixels. Two decoding helpers do that work, and a small builder
 * fills in helper lines. The cases sit close to the limits: a side of 65, one pixel too few, a
 * hotspot just past the edge, and picture text one character too long.
 */
#include "publisher/pointer_messages.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <png.h>

namespace quelby::publisher {
namespace {

using json = nlohmann::json;

std::vector<std::uint8_t> decode_base64(const std::string& text) {
  std::vector<std::uint8_t> out(text.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  EXPECT_GE(n, 0);
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here: "aGk="
  // reports 3 bytes but holds 2.
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::vector<std::uint8_t> decode_png(const std::vector<std::uint8_t>& png, int& w, int& h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
  // Set between the two read calls, this makes libpng deliver four bytes per pixel whatever layout
  // the file uses; the buffer size below depends on it.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
  w = static_cast<int>(image.width);
  h = static_cast<int>(image.height);
  return pixels;
}

// Covers trimming and case, names whose spelling differs from the standard one, and an unknown
// name, which gives an empty string.
TEST(PointerMessages, CursorNames) {
  struct Case {
    const char* name;
    const char* standard;
  } cases[] = {{"  Hand2 ", "pointer"}, {"fleur", "move"}, {"size_all", "move"}, {"all-scroll", "all-scroll"},
               {"dnd-none", "grabbing"}, {"plus", "cell"}, {"circle", "not-allowed"}, {"mystery", ""}};
  for (const auto& c : cases) EXPECT_EQ(cursor_shape_for(c.name), c.standard) << c.name;
}

TEST(PointerMessages, ShapeFromNameOrPicture) {
  auto named = json::parse(new_pointer_shape(7, "xterm", 0, 0, 0, 0, {}).payload());
  EXPECT_EQ(named, (json{{"type", "pointer_shape"}, {"protocol", 1}, {"serial", 7}, {"shape", "text"}}));

  // The 650 pixels match 65 × 10, so only the width is at fault; the next line has valid sides but
  // one pixel fewer than 4096.
  EXPECT_EQ(new_pointer_shape(1, "odd", 65, 10, 0, 0, std::vector<std::uint32_t>(650)).shape, "default");
  EXPECT_EQ(new_pointer_shape(1, "odd", 64, 64, 0, 0, std::vector<std::uint32_t>(4095)).shape, "default");

  // Premultiplied colours become straight ones; transparent pixels black.
  std::vector<std::uint32_t> pixels(32 * 32, 0x12345678u & 0x00ffffffu);
  pixels[0] = 0x80ff0000u;  // alpha 128, red 255: capped at 255
  pixels[1] = 0x80400000u;  // alpha 128, red 64: 128
  // The hotspot lies outside on both axes and is clamped to 31 and 0; the 0 is then missing from
  // the payload.
  auto shape = new_pointer_shape(3, "odd", 32, 32, 70, -3, pixels);
  EXPECT_EQ(shape.shape, "");
  EXPECT_EQ(shape.hot_x, 31);
  EXPECT_EQ(shape.hot_y, 0);
  auto message = json::parse(shape.payload());
  EXPECT_EQ(message["shape"], "");
  EXPECT_EQ(message["hot_x"], 31);
  EXPECT_FALSE(message.contains("hot_y"));
  int w = 0, h = 0;
  auto rgba = decode_png(decode_base64(message["image"]), w, h);
  ASSERT_EQ(w, 32);
  ASSERT_EQ(h, 32);
  // Four bytes per pixel: indices 0 and 3 are red and alpha of the first pixel, 4 and 7 those of
  // the second.
  EXPECT_EQ((std::vector<int>{rgba[0], rgba[3], rgba[4], rgba[7]}), (std::vector<int>{255, 128, 128, 128}));
  // The third pixel still has colour bits but alpha 0, and comes out as all zeros.
  EXPECT_EQ((std::vector<int>{rgba[8], rgba[9], rgba[10], rgba[11]}), (std::vector<int>{0, 0, 0, 0}));
}

HelperPointerShapeLine line(std::uint32_t serial, std::string shape, std::string image = "", std::int64_t w = 0,
                            std::int64_t h = 0, std::int64_t hot_x = 0, std::int64_t hot_y = 0) {
  return {serial, std::move(shape), std::move(image), w, h, hot_x, hot_y};
}

TEST(PointerMessages, HelperShapeLines) {
  // A helper must send the standard name; the theme name is not looked up.
  EXPECT_EQ(helper_pointer_shape(line(2, "hand2")).shape, "default");
  EXPECT_EQ(helper_pointer_shape(line(2, "pointer")).shape, "pointer");
  auto picture = helper_pointer_shape(line(4, "", "aGk=", 16, 16, 3, 0));
  EXPECT_EQ(picture.shape, "");
  EXPECT_EQ(picture.image, "aGk=");
  auto message = json::parse(picture.payload());
  EXPECT_EQ(message["hot_x"], 3);
  EXPECT_FALSE(message.contains("hot_y"));
  // In a picture 16 wide the last valid hotspot column is 15, so 16 turns the whole picture down.
  EXPECT_EQ(helper_pointer_shape(line(0, "", "aGk=", 16, 16, 16)).shape, "default");
  EXPECT_EQ(helper_pointer_shape(line(0, "", std::string(12'289, 'A'), 16, 16)).shape, "default");
}

TEST(PointerMessages, PositionsInFrame) {
  auto at = pointer_in_frame(0, 0, 1920, 1080);
  ASSERT_TRUE(at);
  // 0.5 / 1920 rounds to 0.0003 and 0.5 / 1080 = 0.00046 rounds to 0.0005.
  EXPECT_DOUBLE_EQ(at->first, 0.0003);
  EXPECT_DOUBLE_EQ(at->second, 0.0005);
  // Valid columns run from 0 to 1919, so a position equal to the width is already outside.
  EXPECT_FALSE(pointer_in_frame(1920, 0, 1920, 1080));
  EXPECT_FALSE(pointer_in_frame(-1, 0, 1920, 1080));
  EXPECT_FALSE(pointer_in_frame(0, 0, 0, 1080));

  // The serial and coordinates are filled in on purpose, to show that a hidden pointer does not
  // send them.
  auto hidden = json::parse(PointerPosition{"TR_1", 5, false, 9, 0.5, 0.5}.payload());
  EXPECT_EQ(hidden["serial"], 0);
  EXPECT_FALSE(hidden.contains("x"));
  auto shown = json::parse(PointerPosition{"TR_1", 5, true, 9, 0.25, 0.5}.payload());
  EXPECT_EQ(shown, (json{{"type", "pointer"}, {"protocol", 1}, {"track_sid", "TR_1"}, {"generation", 5},
                         {"visible", true}, {"serial", 9}, {"x", 0.25}, {"y", 0.5}}));
}

}  // namespace
}  // namespace quelby::publisher
