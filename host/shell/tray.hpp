// The tray: one icon in the notification area for as long as the application runs, whose image
// and tooltip say what the host's agents are doing, and whose menu opens the window, checks for
// updates, toggles opening at login, quits, and — when they apply — stops an IT help session or
// points at a low-space warning.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/records/activity.hpp"
#include "host/shell/app_shell.hpp"

namespace quelby::shell {

inline constexpr std::string_view tray_id = "main";
inline constexpr std::string_view tray_tooltip = "Quelby Host";
// Labels from the interface and activity lines are cut to this many characters.
inline constexpr std::size_t tray_label_max_chars = 120;

// What the tray needs of features that live elsewhere; the defaults do nothing.
struct TrayServices {
  std::function<bool()> login_item_enabled = [] { return false; };
  // Turns opening at login on when it is off and off when it is on, and marks the default as
  // applied; the error is shown on standard error.
  std::function<std::expected<void, std::string>()> toggle_login_item = [] {
    return std::expected<void, std::string>{};
  };
  // Started as a task of its own; the menu does not wait for it.
  std::function<void()> stop_it_help_from_tray = [] {};
};

// --- Texts -----------------------------------------------------------------------------------

// The built-in English text of one of the twelve label keys, empty for any other key.
std::string_view builtin_tray_text(std::string_view key);
// The text of the key in the owner's chosen language, from the program's own catalog, else the
// built-in one. The tray tells the owner what Agents are doing and carries the Stop item, so its
// texts never come from the page.
std::string native_copy_text(std::string_view key);
// Takes the interface's word that its language changed; the labels it sends are not used. True
// when the tray's texts are now in another language than the ones it shows.
bool install_native_copy(const std::map<std::string, std::string>& labels);
// The interface command: {"labels": {...}, "language": "xx"?}. Sets the language and rebuilds the
// menu on a change.
std::expected<void, std::string> set_native_copy(AppShell& app, const JsonText& args);
// Forgets which language the tray shows (for tests: it lives for the process).
void reset_native_copy_for_testing();

// --- Flags the activity poll sets ------------------------------------------------------------

// Each returns whether the value changed, so only the writer of a change rebuilds the menu.
bool set_tray_help_session(bool value);
bool set_tray_low_space(bool value);

// --- Menu ------------------------------------------------------------------------------------

std::vector<TrayMenuItem> build_tray_menu(bool login_enabled);
// Creates the tray "main" with the placeholder's icon, its tooltip and menu, and remembers
// `services` for later rebuilds and menu events.
Status build_tray(AppShell& app, TrayServices services);
// Replaces the menu from the current flags and texts; nothing without the tray, errors dropped.
void rebuild_tray(AppShell& app);
void on_menu_event(AppShell& app, const std::string& item_id);

// --- Activity line and icon ------------------------------------------------------------------

struct ActivityLine {
  records::ActivityState icon_state = records::ActivityState::unknown;
  bool unavailable = false;
  std::string label;
  bool operator==(const ActivityLine&) const = default;
};

ActivityLine tray_activity_label(const records::Status& snapshot, bool awaiting, bool blink);

// The 36×36 mark: black, its shape in the alpha channel.
const TrayIcon& tray_base_image();
TrayIcon activity_tray_icon(records::ActivityState state, bool unavailable);

// The answer of the procedure-run query as JSON text: a run under way, not finished and not yet
// approved.
bool run_awaits_approval(std::string_view run_json);

// --- Snapshots as the host daemon gives them --------------------------------------------------

inline constexpr std::string_view activity_unavailable_text =
    "Activity status unavailable \xE2\x80\x94 open Host to check for updates";
records::Status activity_unavailable_placeholder();
// A snapshot whose parallel lists disagree is shown as wholly unavailable.
records::Status normalize_activity_snapshot(records::Status snapshot);
// Whether a gap is kept (not the daemon's "not connected" source).
bool drop_not_connected(const records::Gap& gap);
records::Status hide_not_connected_gaps(records::Status snapshot);
// The daemon's activity within `limit`, both normalisations applied; the error text otherwise.
std::expected<records::Status, std::string> read_shown_activity(std::chrono::milliseconds limit);

// --- One round of the activity poll ---------------------------------------------------------

// How a read of the procedure run ended.
enum class RunRead { awaiting, not_awaiting, failed, timed_out };

// Carries the poll's memory from round to round: awaiting, blink and the last line applied.
class TrayActivityTracker {
 public:
  // Applies one snapshot (none: the read failed) to the flags, the menu, the icon and tooltip.
  void round(AppShell& app, const std::optional<records::Status>& snapshot, bool low_space,
             RunRead run);
  const std::optional<ActivityLine>& applied() const { return applied_; }

 private:
  bool awaiting_ = false;
  bool blink_ = false;
  std::optional<ActivityLine> applied_;
};

}  // namespace quelby::shell
