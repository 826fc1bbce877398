// The prompt window on the desktop: a GTK window on X11 that draws the display list with cairo and
// Pango and hands every event to ConsentPrompt.
#pragma once

#include <cairo.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "consent-prompt/prompt_layout.hpp"
#include "consent-prompt/prompt_state.hpp"
#include "platform/desktop_windows.hpp"

namespace quelby::consent_prompt {

// Draws the items in order into cr (one unit per pixel).
void draw_display_list(cairo_t* cr, const std::vector<DisplayItem>& items);

// True when the heading, in the heading's font, fits its line.
bool heading_fits(std::string_view heading);
// True when the text of a one-line item, in its font, fits its line.
bool line_fits(const TextItem& item);

// Shows the prompt for state (its window field is filled in here), runs the main loop until the
// prompt is answered and gives the answer. Fails, with nothing shown, when the toolkit or the
// window cannot start.
std::expected<Answer, std::string> run_prompt_window(PromptState state, platform::X11DesktopWindows& desktop);

}  // namespace quelby::consent_prompt
