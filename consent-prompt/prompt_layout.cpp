#include "consent-prompt/prompt_layout.hpp"

#include <algorithm>
#include <limits>

namespace quelby::consent_prompt {
namespace {

// Sums of outside numbers are made in 64 bits; a result beyond the 32-bit range is pinned to it.
std::int32_t pin(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                             std::numeric_limits<std::int32_t>::max()));
}

// A target this much taller than the prompt still centres it; a taller one puts it 60 pixels down.
constexpr std::int64_t tall_offset_cap = 120;

constexpr Rgb white{255, 255, 255};
constexpr Rgb black{0, 0, 0};
constexpr std::int32_t button_corner = 10;

FontChoice heading_font() { return {prompt_font_face, 18, 600}; }
FontChoice body_font() { return {prompt_font_face, 14, 400}; }
FontChoice small_font() { return {prompt_font_face, 12, 400}; }

}  // namespace

ScreenRect monitor_probe(const std::optional<TargetRect>& near) {
  if (!near) return {0, 0, 1, 1};
  return {near->x, near->y, pin(std::int64_t{near->x} + std::max(near->width, 1)),
          pin(std::int64_t{near->y} + std::max(near->height, 1))};
}

ScreenPoint place_in_work_area(const std::optional<TargetRect>& near, const ScreenRect& work) {
  const std::int64_t l = work.left, t = work.top, r = work.right, b = work.bottom;
  std::int64_t x = 0, y = 0;
  if (near && near->width > 0 && near->height > 0) {
    const std::int64_t tx = near->x, ty = near->y, tw = near->width, th = near->height;
    x = (tx + tw + target_gap + prompt_width <= r) ? tx + tw + target_gap : tx - target_gap - prompt_width;
    std::int64_t offset = th < prompt_height ? 0 : std::min(th - prompt_height, tall_offset_cap) / 2;
    y = ty + offset;
  } else {
    x = l + (r - prompt_width - l) / 2;
    y = t + (b - prompt_height - t) / 3;
  }
  x = x < l ? l : std::min(x, std::max(r - prompt_width, l));
  y = y < t ? t : std::min(y, std::max(b - prompt_height, t));
  return {pin(x), pin(y)};
}

ScreenPoint place_prompt(const std::optional<TargetRect>& near, platform::DesktopWindows& desktop) {
  return place_in_work_area(near, desktop.work_area_for(monitor_probe(near)));
}

std::string second_line(const Request& request) {
  // Each name isolated: a right-to-left name with digits would otherwise reorder the line.
  auto isolated = [](const std::string& text) {
    return std::string(first_strong_isolate) + text + std::string(pop_directional_isolate);
  };
  if (request.title.empty()) return isolated(request.app);
  return isolated(request.app) + " \u2014 " + isolated(request.title);
}

TextItem heading_item(std::string heading) {
  return TextItem{std::move(heading), {20, 18, 420, 46}, heading_font(), {32, 32, 32}, single_line | end_ellipsis};
}

TextItem notice_item(std::string notice) {
  return TextItem{std::move(notice), {6, 172, 434, 190}, small_font(), {176, 0, 32},
                  single_line | end_ellipsis | centre};
}

ScreenRect label_line(const ScreenRect& button) {
  const std::int32_t inset = button_corner / 2 + 1;
  return {button.left + inset, button.top, button.right - inset, button.bottom};
}

TextItem button_label_item(std::string label, const ScreenRect& button, Rgb colour, const LineFits& fits,
                           std::int32_t largest_pixel_height) {
  TextItem item{std::move(label), button, heading_font(), colour, single_line | vertical_centre | centre};
  item.font.pixel_height = std::clamp(largest_pixel_height, label_least_pixel_height, item.font.pixel_height);
  // Measured on the label line, drawn over the button: centred, a label that fits the line keeps
  // clear of the corners.
  TextItem probe = item;
  probe.rect = label_line(button);
  while (!fits(probe) && probe.font.pixel_height > label_least_pixel_height) --probe.font.pixel_height;
  item.font = probe.font;
  if (!fits(probe)) {
    // Cut within the label line; the centred "…" keeps the button's middle.
    item.rect = probe.rect;
    item.flags |= end_ellipsis;
  }
  return item;
}

std::vector<DisplayItem> paint_prompt(const PromptTexts* texts, const LineFits& fits) {
  std::vector<DisplayItem> items{FillItem{{0, 0, prompt_width, prompt_height}, white}};
  if (texts == nullptr) return items;
  items.push_back(heading_item(texts->heading));
  items.push_back(TextItem{texts->second_line, {20, 52, 420, 92}, body_font(), {48, 48, 48}, word_break | end_ellipsis});
  items.push_back(
      TextItem{texts->program_line, {20, 96, 420, 114}, small_font(), {112, 112, 112}, single_line | end_ellipsis});
  // A pair of labels in two heights looks like two kinds of button: the one that must shrink
  // most sets the height of both.
  constexpr Rgb deny_ink{32, 32, 32};
  const std::int32_t label_height =
      std::min(button_label_item(texts->deny_label, deny_button, deny_ink, fits).font.pixel_height,
               button_label_item(texts->allow_label, allow_button, white, fits).font.pixel_height);
  items.push_back(ButtonItem{deny_button, {238, 238, 238}, black, button_corner});
  items.push_back(button_label_item(texts->deny_label, deny_button, deny_ink, fits, label_height));
  items.push_back(ButtonItem{allow_button, {47, 111, 237}, black, button_corner});
  items.push_back(button_label_item(texts->allow_label, allow_button, white, fits, label_height));
  if (!texts->notice.empty()) items.push_back(notice_item(texts->notice));
  return items;
}

}  // namespace quelby::consent_prompt
