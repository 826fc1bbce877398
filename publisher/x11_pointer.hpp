// Pointer tracking for the X11 source: the pointer's position sampled every 16 ms on its own X
// connection, its picture fetched when XFixes reports a change, and the shape and position
// messages sent to viewers that draw the pointer themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelby::publisher {

// One position as viewers receive it.
struct PointerRecord {
  std::string track_sid;
  std::uint64_t generation = 0;
  double x = 0, y = 0;
  bool visible = false;
  std::uint32_t serial = 0;
  bool operator==(const PointerRecord&) const = default;
};

// The message formats viewers share with the helper source's pointer relay; the start-up hands
// in the common ones.
struct PointerFormats {
  // The shape message for a cursor picture (premultiplied ARGB, row by row).
  std::function<std::string(std::uint32_t serial, const std::string& name, int width, int height, int hot_x, int hot_y,
                            const std::vector<std::uint32_t>& pixels)>
      shape;
  std::function<std::string(const PointerRecord&)> position;
  // The normalised position of a pixel in a frame, none outside it.
  std::function<std::optional<std::pair<double, double>>(int x, int y, int width, int height)> in_frame;
};

}  // namespace quelby::publisher
