// Where the prompt goes and what it shows. The picture is a display list, fixed rectangles, fonts,
// colours and text flags, that the window draws with cairo and Pango and that tests read as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "consent-prompt/consent_request.hpp"
#include "platform/desktop_windows.hpp"

namespace quelby::consent_prompt {

using platform::ScreenRect;

// Physical pixels on every monitor: never scaled.
inline constexpr std::int32_t prompt_width = 440;
inline constexpr std::int32_t prompt_height = 190;
inline constexpr std::int32_t target_gap = 12;

inline constexpr ScreenRect deny_button{158, 134, 288, 170};
inline constexpr ScreenRect allow_button{300, 134, 420, 170};

inline constexpr const char* prompt_title = "Quelby";
// The named face; fontconfig picks the closest installed one.
inline constexpr const char* prompt_font_face = "Segoe UI";

struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

// Right and bottom edges are exclusive.
constexpr bool contains(const ScreenRect& rect, std::int64_t x, std::int64_t y) {
  return rect.left <= x && x < rect.right && rect.top <= y && y < rect.bottom;
}

// The rectangle that chooses the monitor: the target (at least one pixel each way), else the
// screen's first pixel.
ScreenRect monitor_probe(const std::optional<TargetRect>& near);
// The top-left corner of the prompt in the work area: beside the target when it has an area,
// centred high otherwise; always inside the work area, or at its left/top edge when it is smaller.
ScreenPoint place_in_work_area(const std::optional<TargetRect>& near, const ScreenRect& work);
ScreenPoint place_prompt(const std::optional<TargetRect>& near, platform::DesktopWindows& desktop);

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct FontChoice {
  std::string face;
  std::int32_t pixel_height = 0;
  std::int32_t weight = 400;
  friend bool operator==(const FontChoice&, const FontChoice&) = default;
};

enum TextFlag : unsigned {
  single_line = 1u << 0,
  end_ellipsis = 1u << 1,
  word_break = 1u << 2,
  vertical_centre = 1u << 3,
  centre = 1u << 4,
};

struct FillItem {
  ScreenRect rect;
  Rgb colour;
  friend bool operator==(const FillItem&, const FillItem&) = default;
};
// A button face: a rectangle with round corners (a corner ellipse of corner × corner pixels),
// filled, with a one-pixel outline.
struct ButtonItem {
  ScreenRect rect;
  Rgb fill;
  Rgb outline;
  std::int32_t corner = 0;
  friend bool operator==(const ButtonItem&, const ButtonItem&) = default;
};
struct TextItem {
  std::string text;
  ScreenRect rect;
  FontChoice font;
  Rgb colour;
  unsigned flags = 0;
  friend bool operator==(const TextItem&, const TextItem&) = default;
};
using DisplayItem = std::variant<FillItem, ButtonItem, TextItem>;

// The texts the prompt shows.
struct PromptTexts {
  std::string heading;
  std::string second_line;
  std::string program_line;
  std::string allow_label;
  std::string deny_label;
  // Below the buttons: why the last click did not count; none when empty.
  std::string notice;
};

// The second line: the application, then " — " and the window title when there is one.
std::string second_line(const Request& request);

// The heading's item: its line, font and colour.
TextItem heading_item(std::string heading);

// The notice's item: its line below the buttons, font and colour.
TextItem notice_item(std::string notice);

// Whether a one-line item's text, in its font, fits the width of its rectangle: the window measures
// with its own text engine (line_fits), a test may stand in for it.
using LineFits = std::function<bool(const TextItem&)>;

// The smallest height a button's label shrinks to before its end is cut.
inline constexpr std::int32_t label_least_pixel_height = 11;

// The line a button's label must fit: the button less its round corners and a pixel on each side,
// so that no letter touches the outline.
ScreenRect label_line(const ScreenRect& button);

// A button's label, drawn over the whole button: in the heading's font, no higher than
// largest_pixel_height, when it fits the button's label line, else in the largest smaller height,
// down to label_least_pixel_height, at which it does; a label too long even then is cut at its end
// with "…".
TextItem button_label_item(std::string label, const ScreenRect& button, Rgb colour, const LineFits& fits,
                           std::int32_t largest_pixel_height = 18);

// The picture of the prompt; only the white background while there are no texts yet. Both labels
// are drawn in one height, the largest at which each fits its button as fits measures.
std::vector<DisplayItem> paint_prompt(const PromptTexts* texts, const LineFits& fits);

}  // namespace quelby::consent_prompt
