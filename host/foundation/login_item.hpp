// Opening the desktop application when the owner signs in. The setting is one value under the
// current user's Run key; a small marker file in the roaming configuration folder remembers that
// the first-start default was applied (or that the owner chose), so the default never overrides
// the owner's choice.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/foundation/json_record.hpp"

namespace quelby::foundation {

inline constexpr std::string_view login_run_key = R"(Software\Microsoft\Windows\CurrentVersion\Run)";
inline constexpr std::string_view login_marker_file = "login-item.json";
inline constexpr std::string_view login_marker_content = "{\"defaultApplied\":true}\n";
inline constexpr std::string_view background_argument = "--background";

// The answer of `login_item_status` and `set_login_item`.
struct LoginItemStatus {
  bool supported = true;
  bool enabled = false;
  std::string icon_place = "taskbar";
  bool operator==(const LoginItemStatus&) const = default;
};
const RecordSchema<LoginItemStatus>& json_schema(std::type_identity<LoginItemStatus>);

using ExePathSource = std::function<std::expected<std::filesystem::path, std::string>()>;

// Path of the running executable, or the system's reason as text.
std::expected<std::filesystem::path, std::string> current_exe_path();

// The value text for an executable: the quoted path, one blank and "--background".
std::string login_item_value_text(const std::filesystem::path& exe);

// The Run value's text; none when it is missing, not a string kind or not valid UTF-16.
std::optional<std::string> read_login_item();
bool login_item_enabled();
// Turns the setting on (pointing at `exe`) or off; the system's error text on failure.
std::expected<void, std::string> write_login_item(bool enabled, const std::filesystem::path& exe);

// Writes the marker in `folder` (created with its parents) unless it is there already; a marker
// that could not be stored answers the disk's words, so the caller never takes the choice as kept.
std::expected<void, std::string> mark_login_default_applied(const std::optional<std::filesystem::path>& folder);
// The first-start default and the refresh of a moved executable's path; reports its failures on
// standard error only, so the start goes on.
void apply_login_item_default(const std::optional<std::filesystem::path>& folder,
                              const ExePathSource& exe_path = current_exe_path);
void ensure_login_item_default(const std::optional<std::filesystem::path>& folder, bool only_when_marked,
                               const ExePathSource& exe_path = current_exe_path);

// True when any argument after the program's own name is exactly "--background".
bool started_in_background(std::span<const std::string> args);

// Command bodies.
LoginItemStatus login_item_status();
// `rebuild_tray` refreshes the tray's check item after a change; empty does nothing.
std::expected<LoginItemStatus, std::string> set_login_item(bool enabled,
                                                           const std::function<void()>& rebuild_tray = {},
                                                           const ExePathSource& exe_path = current_exe_path);

}  // namespace quelby::foundation
