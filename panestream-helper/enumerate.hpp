// Window and display enumeration over the helper's desktop: the window filter, the visible frame,
// the window list with per-process facts, the display list and lookup, and the popups that belong
// to a target window.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "panestream-helper/desktop.hpp"

namespace quelby::panestream {

inline constexpr std::size_t window_text_units = 511;
inline constexpr std::int32_t smallest_listed_edge = 40;

bool is_listable_window(Desktop& desktop, WindowHandle window);
bool is_listable_window_id(Desktop& desktop, std::uint32_t id);
std::optional<WindowBounds> window_bounds(Desktop& desktop, WindowHandle window);

// The entries of the "windows" answer, topmost first.
nlohmann::json list_windows(Desktop& desktop);
// The "active" member: the foreground window's root when it is listed, else 0.
std::uint32_t active_window_id(Desktop& desktop, const nlohmann::json& entries);

struct ProcessFacts {
  std::string image_path;
  std::string app;
  std::string identity;
};
std::optional<ProcessFacts> read_process_facts(std::uint32_t pid);
// The id /proc shows for the process a window names (_NET_WM_PID: the id that process's own
// getpid() gave, this namespace's, which under an outer namespace's /proc is another process
// there); 0 when none can be told.
pid_t shown_id_of_window_process(std::uint32_t pid);
// The last path component without its last extension ("" for a root or "..").
std::string file_stem(const std::string& path);
// Seconds since 1970 of a creation time, the shortest text that reads back to the same double.
std::string process_identity_text(std::uint64_t creation_filetime);

struct DisplayInfo {
  std::string display_identity;
  MonitorHandle monitor = 0;
  WindowBounds rect;
  double dpi_scale = 1.0;
  std::uint32_t id = 0;
  bool primary = false;
};

std::vector<DisplayInfo> enumerate_displays(Desktop& desktop);
std::optional<DisplayInfo> find_display(Desktop& desktop, std::uint32_t id, bool strict);
nlohmann::json display_entries(const std::vector<DisplayInfo>& displays);

struct OwnerLink {
  WindowHandle window = 0;
  bool framed = false;
  bool transient = false;
};
struct PopupWindow {
  WindowHandle window = 0;
  WindowBounds bounds;
};
inline constexpr std::size_t popup_limit = 4;

OwnerLink describe_owner(Desktop& desktop, WindowHandle window);
std::vector<OwnerLink> owner_chain(Desktop& desktop, WindowHandle window);
bool chain_reaches(const std::vector<OwnerLink>& chain, WindowHandle target);
bool is_related_popup(Desktop& desktop, WindowHandle window, WindowHandle target, const WindowBounds& target_bounds);
// At most four, the lowest first.
std::vector<PopupWindow> popups_above(Desktop& desktop, WindowHandle target, const WindowBounds& target_bounds);

}  // namespace quelby::panestream
