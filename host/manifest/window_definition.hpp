// How a window of the desktop application looks and behaves when the shell creates it. Plain
// data, free of toolkit types, so the shell interface and its fakes can share it.
#pragma once

#include <optional>
#include <string>

namespace quelby::manifest {

struct LogicalSize {
  unsigned width = 0;
  unsigned height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct WindowDefinition {
  std::string label;
  bool create_at_start = true;
  // Path of the page inside the embedded assets, without the leading slash.
  std::string page;
  std::string title;
  LogicalSize inner_size;
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalSize> max_inner_size;
  bool centered = false;
  bool visible = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool focused = true;
  bool focusable = true;
  bool drag_drop = true;
  bool link_previews = true;
  bool general_autofill = true;
  bool overlay_scrollbars = false;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool without_redirection_bitmap = false;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  bool app_bound_domains_only = false;
  bool input_accessory_view_disabled = false;
  bool incognito = false;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool https_scheme = false;
  bool scripts_disabled = false;

  bool operator==(const WindowDefinition&) const = default;
};

}  // namespace quelby::manifest
