#include "panestream-helper/enumerate.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <unordered_map>

#include "host/foundation/unicode.hpp"
#include "panestream-helper/text_units.hpp"
#include "platform/proc_tables.hpp"
#include "platform/process_facts.hpp"

namespace quelby::panestream {
namespace {

constexpr std::size_t image_path_units = 1024;  // terminator included
constexpr std::size_t image_path_limit = image_path_units * 3;
constexpr std::size_t owner_chain_limit = 8;

bool is_shell_class(const std::string& name) {
  return name == "Progman" || name == "WorkerW" || name == "Shell_TrayWnd" || name == "Shell_SecondaryTrayWnd";
}

bool framed(Desktop& desktop, WindowHandle window, const std::string& class_name) {
  return (desktop.window_style(window) & ws_caption) == ws_caption || class_name == dialog_class ||
         (desktop.window_ex_style(window) & ws_ex_dlgmodalframe) != 0;
}

}  // namespace

bool is_listable_window(Desktop& desktop, WindowHandle window) {
  if (!desktop.is_window_visible(window)) return false;
  if (desktop.is_iconic(window)) return false;
  if (desktop.is_cloaked(window).value_or(false)) return false;
  const std::uint32_t ex_style = desktop.window_ex_style(window);
  if ((ex_style & ws_ex_appwindow) == 0) {
    if ((ex_style & (ws_ex_toolwindow | ws_ex_noactivate)) != 0) return false;
    if (desktop.owner(window) != 0) return false;
  }
  return !is_shell_class(desktop.class_name(window));
}

bool is_listable_window_id(Desktop& desktop, std::uint32_t id) {
  if (id == 0) return false;
  const WindowHandle window = handle_from_id(id);
  return desktop.is_window(window) && is_listable_window(desktop, window);
}

std::optional<WindowBounds> window_bounds(Desktop& desktop, WindowHandle window) {
  if (auto bounds = desktop.extended_frame_bounds(window)) return bounds;
  return desktop.window_rect(window);
}

std::string file_stem(const std::string& path) {
  const std::filesystem::path file(path);
  const std::string name = file.filename().string();
  if (name.empty() || name == "." || name == "..") return {};
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string process_identity_text(std::uint64_t creation_filetime) {
  const double seconds =
      (static_cast<double>(creation_filetime) - static_cast<double>(platform::filetime_unix_epoch)) / 10'000'000.0;
  char buffer[400];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

pid_t shown_id_of_window_process(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return 0;
  const auto own = static_cast<pid_t>(pid);
  const platform::ProcTableView view = platform::proc_table_view();
  if (const pid_t shown = platform::shown_id_of_own(own, view); shown > 0) return shown;
  // Where no pidfd may be had, the process of this namespace at that id is looked for in /proc.
  const auto found = platform::shown_of_own_found_in_this_namespace(own, view, platform::proc_look_deadline());
  return found ? found->shown : 0;
}

std::optional<ProcessFacts> read_process_facts(std::uint32_t window_pid) {
  const pid_t pid = shown_id_of_window_process(window_pid);
  if (pid == 0) return std::nullopt;
  auto path = platform::process_image_path(pid, image_path_limit);
  if (!path) return std::nullopt;
  // A path that does not fit the 1024-unit buffer cannot be read.
  if (foundation::utf8_to_utf16_lossy(*path).size() >= image_path_units) return std::nullopt;
  ProcessFacts facts;
  facts.image_path = foundation::utf8_lossy(*path);
  // Programs here carry no version resource; the application name is the file stem.
  facts.app = file_stem(facts.image_path);
  if (auto created = platform::process_creation_filetime(pid)) {
    facts.identity = process_identity_text(*created);
  }
  return facts;
}

nlohmann::json list_windows(Desktop& desktop) {
  nlohmann::json entries = nlohmann::json::array();
  std::unordered_map<std::uint32_t, std::optional<ProcessFacts>> facts_cache;
  for (const WindowHandle window : desktop.enum_windows()) {
    if (!is_listable_window(desktop, window)) continue;
    auto bounds = window_bounds(desktop, window);
    if (!bounds || bounds->width < smallest_listed_edge || bounds->height < smallest_listed_edge) continue;
    const std::uint32_t pid = desktop.window_process_id(window);
    auto cached = facts_cache.find(pid);
    if (cached == facts_cache.end()) cached = facts_cache.emplace(pid, read_process_facts(pid)).first;
    const auto& facts = cached->second;
    std::string title = desktop.window_text(window, window_text_units);
    const std::string app = facts ? facts->app : std::string();
    if (app.empty() && title.empty()) continue;
    std::string application_id;
    if (facts && !facts->image_path.empty()) application_id = "windows:path:" + foundation::unicode_lower(facts->image_path);
    entries.push_back({{"id", id_from_handle(window)},
                       {"app", app},
                       {"title", std::move(title)},
                       {"pid", pid},
                       {"application_id", std::move(application_id)},
                       {"process_identity", facts ? facts->identity : std::string()},
                       {"x", bounds->x},
                       {"y", bounds->y},
                       {"width", bounds->width},
                       {"height", bounds->height},
                       {"scale", 1.0},
                       {"z", entries.size()}});
  }
  return entries;
}

std::uint32_t active_window_id(Desktop& desktop, const nlohmann::json& entries) {
  const WindowHandle foreground = desktop.foreground_window();
  const WindowHandle root = desktop.root_ancestor(foreground);
  const std::uint32_t key = id_from_handle(root != 0 ? root : foreground);
  for (const auto& entry : entries) {
    if (entry["id"].is_number_unsigned() && entry["id"].get<std::uint32_t>() == key) return key;
  }
  return 0;
}

std::vector<DisplayInfo> enumerate_displays(Desktop& desktop) {
  std::vector<DisplayInfo> displays;
  for (const MonitorHandle monitor : desktop.enum_display_monitors()) {
    auto info = desktop.monitor_info(monitor);
    if (!info) continue;
    DisplayInfo display;
    display.monitor = monitor;
    display.rect = info->rect;
    display.primary = info->primary;
    display.dpi_scale = info->dpi ? *info->dpi / 96.0 : 1.0;
    display.display_identity = info->device_id ? *info->device_id : info->device_name;
    display.id = static_cast<std::uint32_t>(monitor);
    displays.push_back(std::move(display));
  }
  std::stable_sort(displays.begin(), displays.end(),
                   [](const DisplayInfo& a, const DisplayInfo& b) { return a.primary && !b.primary; });
  return displays;
}

std::optional<DisplayInfo> find_display(Desktop& desktop, std::uint32_t id, bool strict) {
  auto displays = enumerate_displays(desktop);
  for (const auto& display : displays) {
    if (display.id == id) return display;
  }
  if (strict || displays.empty()) return std::nullopt;
  return displays.front();
}

nlohmann::json display_entries(const std::vector<DisplayInfo>& displays) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& display : displays) {
    entries.push_back({{"id", display.id},
                       {"x", display.rect.x},
                       {"y", display.rect.y},
                       {"width", display.rect.width},
                       {"height", display.rect.height},
                       {"scale", 1.0},
                       {"dpi_scale", std::isfinite(display.dpi_scale) ? nlohmann::json(display.dpi_scale) : nlohmann::json()},
                       {"primary", display.primary},
                       {"display_identity", display.display_identity}});
  }
  return entries;
}

OwnerLink describe_owner(Desktop& desktop, WindowHandle window) {
  const std::string class_name = desktop.class_name(window);
  const std::uint32_t ex_style = desktop.window_ex_style(window);
  return OwnerLink{window, framed(desktop, window, class_name),
                   (ex_style & (ws_ex_topmost | ws_ex_noactivate)) != 0 || class_name == combo_list_class ||
                       class_name == menu_class};
}

std::vector<OwnerLink> owner_chain(Desktop& desktop, WindowHandle window) {
  std::vector<OwnerLink> chain;
  WindowHandle current = window;
  while (chain.size() < owner_chain_limit) {
    const WindowHandle owner = desktop.owner(current);
    if (owner == 0) break;
    chain.push_back(describe_owner(desktop, owner));
    current = owner;
  }
  return chain;
}

bool chain_reaches(const std::vector<OwnerLink>& chain, WindowHandle target) {
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (chain[i].window == target) return true;
    const bool last = i + 1 == chain.size();
    if (chain[i].framed || !chain[i].transient || last) return false;
  }
  return false;
}

bool is_related_popup(Desktop& desktop, WindowHandle window, WindowHandle target, const WindowBounds& target_bounds) {
  if (window == 0 || window == target) return false;
  const std::uint32_t pid = desktop.window_process_id(window);
  if (pid == 0 || pid != desktop.window_process_id(target)) return false;
  auto bounds = window_bounds(desktop, window);
  if (!bounds) return false;
  const std::string class_name = desktop.class_name(window);
  const bool menu = class_name == menu_class;
  const bool combo = class_name == combo_list_class;
  const std::uint32_t ex_style = desktop.window_ex_style(window);
  const bool shown = desktop.is_window_visible(window) && !desktop.is_cloaked(window).value_or(false);
  const bool is_framed = framed(desktop, window, class_name);
  const auto own_chain = owner_chain(desktop, window);
  std::optional<std::vector<OwnerLink>> second_chain;
  if (menu || combo) {
    const WindowHandle related = desktop.menu_owner_or_focus(window);
    if (related != 0) {
      const WindowHandle root = desktop.root_ancestor(related);
      if (root != 0) {
        second_chain = std::vector<OwnerLink>{describe_owner(desktop, root)};
        auto rest = owner_chain(desktop, root);
        second_chain->insert(second_chain->end(), rest.begin(), rest.end());
      }
    }
  }
  const std::int64_t left = std::max<std::int64_t>(bounds->x, target_bounds.x);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{bounds->x} + bounds->width,
                                                    std::int64_t{target_bounds.x} + target_bounds.width);
  const std::int64_t top = std::max<std::int64_t>(bounds->y, target_bounds.y);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{bounds->y} + bounds->height,
                                                     std::int64_t{target_bounds.y} + target_bounds.height);
  if (is_framed || !shown || !desktop.is_window_enabled(target) || left >= right || top >= bottom) return false;
  if (!menu && !combo) {
    return (ex_style & (ws_ex_topmost | ws_ex_noactivate)) != 0 && chain_reaches(own_chain, target);
  }
  if (chain_reaches(own_chain, target)) return true;
  return second_chain && chain_reaches(*second_chain, target);
}

std::vector<PopupWindow> popups_above(Desktop& desktop, WindowHandle target, const WindowBounds& target_bounds) {
  std::vector<PopupWindow> popups;
  for (const WindowHandle window : desktop.enum_windows()) {
    if (window == target || popups.size() >= popup_limit) break;
    if (!is_related_popup(desktop, window, target, target_bounds)) continue;
    if (auto bounds = window_bounds(desktop, window)) popups.push_back(PopupWindow{window, *bounds});
  }
  std::reverse(popups.begin(), popups.end());
  return popups;
}

}  // namespace quelby::panestream
