#include "host/foundation/login_item.hpp"
#include "platform/process_facts.hpp"
#include "platform/bounded_log.hpp"
#include "platform/fixed_mode_folders.hpp"

#include <iostream>
#include <system_error>

#include "host/foundation/messages.hpp"
#include "host/foundation/unicode.hpp"
#include "platform/files.hpp"
#include "platform/registry.hpp"
#include "quelby/build_settings.hpp"

namespace quelby::foundation {
namespace fs = std::filesystem;
namespace {

using platform::RegistryHive;

std::string value_name() { return std::string(build::app_identifier); }

bool marker_present(const fs::path& folder) {
  // Only existence matters; a marker whose metadata cannot be read counts as missing, so the
  // first-start default is tried again rather than skipped.
  std::error_code ec;
  auto status = fs::symlink_status(folder / login_marker_file, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

std::expected<void, std::string> write_marker(const fs::path& folder) {
  if (std::error_code made = platform::create_folders_with_mode(folder, 0700))
    return std::unexpected(platform::os_error_from_errno(made.value()).text());
  if (auto written = platform::write_file_atomic(folder / login_marker_file, login_marker_content); !written)
    return std::unexpected(written.error().text());
  return {};
}

}  // namespace

const RecordSchema<LoginItemStatus>& json_schema(std::type_identity<LoginItemStatus>) {
  static const RecordSchema<LoginItemStatus> schema{"LoginItemStatus",
                                                    {
                                                        field("supported", &LoginItemStatus::supported),
                                                        field("enabled", &LoginItemStatus::enabled),
                                                        field("iconPlace", &LoginItemStatus::icon_place),
                                                    }};
  return schema;
}

std::expected<fs::path, std::string> current_exe_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(platform::os_error_from_errno(ec.value()).text());
  // After an update renamed a new program over this one, the path still names the installed program.
  return fs::path(platform::image_file_path(exe.native()));
}

std::string login_item_value_text(const fs::path& exe) {
  return "\"" + utf8_lossy(exe.string()) + "\" " + std::string(background_argument);
}

std::optional<std::string> read_login_item() {
  auto key = platform::open_key(RegistryHive::current_user, login_run_key);
  if (!key) return std::nullopt;
  auto value = key->query_value(value_name());
  if (!value) return std::nullopt;
  if (value->type != platform::reg_type::sz && value->type != platform::reg_type::expand_sz) return std::nullopt;
  return platform::decode_reg_string(value->data);
}

bool login_item_enabled() { return read_login_item().has_value(); }

std::expected<void, std::string> write_login_item(bool enabled, const fs::path& exe) {
  auto key = platform::create_key(RegistryHive::current_user, login_run_key);
  if (!key) return std::unexpected(key.error().text());
  if (enabled) {
    auto stored = key->set_value(value_name(), {platform::reg_type::sz,
                                                platform::reg_sz_bytes(login_item_value_text(exe))});
    if (!stored) return std::unexpected(stored.error().text());
    return {};
  }
  auto deleted = key->delete_value(value_name());
  if (!deleted && deleted.error().code != platform::win_error::file_not_found) {
    return std::unexpected(deleted.error().text());
  }
  return {};
}

std::expected<void, std::string> mark_login_default_applied(const std::optional<fs::path>& folder) {
  if (!folder || marker_present(*folder)) return {};
  return write_marker(*folder);
}

void apply_login_item_default(const std::optional<fs::path>& folder, const ExePathSource& exe_path) {
  if (!folder) return;
  if (marker_present(*folder)) {
    // The owner's choice stands; only a value that is on follows a moved executable.
    auto exe = exe_path();
    if (!exe) return;
    auto current = read_login_item();
    if (!current || *current == login_item_value_text(*exe)) return;
    // A failure is said where it is seen; the next start finds the old place again and tries anew.
    if (auto written = write_login_item(true, *exe); !written)
      std::cerr << "could not point opening at login at the moved program: " << platform::outside_text(written.error())
                << std::endl;
    return;
  }
  static constexpr std::string_view failure = "could not turn on opening at login: ";
  auto exe = exe_path();
  if (!exe) {
    std::cerr << platform::outside_text(failure) << platform::outside_text(exe.error()) << '\n';
    return;
  }
  if (auto written = write_login_item(true, *exe); !written) {
    std::cerr << platform::outside_text(failure) << platform::outside_text(written.error()) << '\n';
    return;
  }
  // Written only after the setting is on, so a failed first attempt is repeated next time.
  if (auto marked = write_marker(*folder); !marked)
    std::cerr << "could not record that opening at login was turned on: " << platform::outside_text(marked.error())
              << std::endl;
}

void ensure_login_item_default(const std::optional<fs::path>& folder, bool only_when_marked,
                               const ExePathSource& exe_path) {
  if (only_when_marked && !(folder && marker_present(*folder))) return;
  apply_login_item_default(folder, exe_path);
}

bool started_in_background(std::span<const std::string> args) {
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == background_argument) return true;
  return false;
}

LoginItemStatus login_item_status() {
  LoginItemStatus status;
  status.enabled = login_item_enabled();
  return status;
}

std::expected<LoginItemStatus, std::string> set_login_item(bool enabled, const std::function<void()>& rebuild_tray,
                                                           const ExePathSource& exe_path) {
  auto exe = exe_path();
  if (!exe) return std::unexpected(exe.error());
  // From now on the owner has chosen, so the first-start default must never turn it on again: the
  // marker is stored before the setting changes, and a marker that cannot be stored changes
  // nothing and is answered.
  if (auto marked = mark_login_default_applied(roaming_config_dir()); !marked) return std::unexpected(marked.error());
  if (auto written = write_login_item(enabled, *exe); !written) return std::unexpected(written.error());
  if (rebuild_tray) rebuild_tray();
  return login_item_status();
}

}  // namespace quelby::foundation
