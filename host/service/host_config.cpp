#include "host/service/host_config.hpp"
#include "host/foundation/app_log.hpp"

#include <algorithm>

#include <unistd.h>

#include <chrono>
#include <system_error>

#include "host/foundation/unicode.hpp"
#include "host/service/path_security.hpp"
#include "platform/abandoned_files.hpp"
#include "platform/accounts.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "platform/fixed_mode_folders.hpp"

namespace quelby::service {
namespace {

std::string io_text(const std::error_code& ec) { return platform::os_error_from_errno(ec.value()).text(); }

std::string temporary_name(const std::filesystem::path& path) {
  std::string name = "host_config";
  if (path.has_filename()) {
    auto file_name = path.filename().string();
    if (foundation::is_valid_utf8(file_name)) name = file_name;
  }
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (nanos < 0) nanos = 0;
  return "." + name + "." + platform::temporary_writer_tag() + "." + std::to_string(nanos) + ".tmp";
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::os_error_from_errno(errno).text());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Whether a configuration stands at `path`. A look that failed is an error, never "none": a
// registration taken for absent would be reported forgotten while its key stays on the disk.
std::expected<bool, std::string> config_present(const std::filesystem::path& path) {
  const auto present = platform::name_present(path);
  if (!present) return std::unexpected("look at host config: " + platform::failure_naming(present.error(), path));
  return *present;
}

}  // namespace

std::filesystem::path per_user_config_path(std::string_view file_name) {
  std::filesystem::path base;
  if (auto home = platform::user_home_dir(); home && foundation::is_valid_utf8(home->string())) base = *home;
  return base / ".k2k" / std::string(file_name);
}

std::filesystem::path host_daemon_config_path() { return per_user_config_path("host_daemon.json"); }

namespace {

// The configuration a file's text holds; none when it holds none (cut short, garbage, emptied,
// another build's shape).
std::optional<ConfigObject> parsed_config(const std::string& text) {
  if (!foundation::is_valid_utf8(text)) return std::nullopt;
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value.get<ConfigObject>();
}

ConfigObject config_object_of(const std::string& text) { return parsed_config(text).value_or(ConfigObject{}); }

}  // namespace

ConfigObject read_config_object(const std::filesystem::path& path) {
  auto text = platform::read_file_capped(path, max_config_file_bytes, platform::Links::follow,
                                         platform::Owners::account_or_root(platform::current_account_uid()));
  if (!text) {
    foundation::log_refused_read(text.error(), path);
    return {};
  }
  if (auto config = parsed_config(*text)) return std::move(*config);
  // A file that reads but holds no configuration answers as none (its readers take that for "not
  // registered"), but not unseen. It is left as it is: a reader changes nothing on the disk, and
  // each writer of the configuration judges a torn file itself.
  foundation::log_refused_read(
      platform::OsError{platform::win_error::invalid_parameter,
                        "does not read as a host configuration (not a JSON object of settings), so it is read as no "
                        "registration and left as it is"},
      path);
  return {};
}

std::expected<void, std::string> write_config_object(const std::filesystem::path& path,
                                                     const ConfigObject& config) {
  if (!path.has_parent_path()) return std::unexpected(std::string("host config has no parent directory"));
  const auto folder = path.parent_path();
  // Made closed whatever the umask: never every account's for a moment before it is restricted.
  std::error_code ec = platform::create_folders_with_mode(folder, 0700);
  if (ec) return std::unexpected("mkdir ~/.k2k: " + io_text(ec));
  if (auto restricted = restrict_to_current_user(folder, true); !restricted) {
    return std::unexpected("chmod ~/.k2k: " + restricted.error().text());
  }
  std::string text;
  try {
    text = nlohmann::json(config).dump(2);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  // What writers of this file killed before their rename left (this one's and the owner record's
  // writer's, of this account, whose writers are gone); this process's are kept, another thread of
  // it may be writing.
  platform::remove_abandoned_temporaries(folder, "." + path.filename().string() + ".", ".tmp",
                                         platform::OwnTemporaries::kept, platform::TemporaryOwners::this_account);
  const auto temporary = folder / temporary_name(path);
  auto file = platform::create_private_file(temporary, platform::CreateDisposition::create_new);
  if (!file) return std::unexpected("stage host config: " + file.error().text());
  auto discard = [&](std::string error) -> std::expected<void, std::string> {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected(std::move(error));
  };
  if (auto written = write_all(file->get(), text); !written) {
    return discard("write host config: " + written.error());
  }
  if (::fsync(file->get()) != 0) return discard("sync host config: " + platform::os_error_from_errno(errno).text());
  if (auto closed = file->close(); !closed) return discard("sync host config: " + closed.error().text());
  if (auto refused = platform::refuse_special_file_at(path); !refused)
    return discard("commit host config: " + refused.error().text());
  std::filesystem::rename(temporary, path, ec);
  if (ec) return discard("commit host config: " + io_text(ec));
  // Until the folder is flushed a power cut could bring back the earlier configuration.
  if (auto flushed = platform::sync_folder(folder); !flushed)
    return std::unexpected("commit host config: " + flushed.error().text());
  return {};
}

std::string effective_host_profile(const ConfigObject& config) {
  auto profile = config.find("host_profile");
  auto take_turns = config.find("take_turns_enabled");
  bool dedicated = profile != config.end() && profile->second.is_string() && profile->second == "dedicated";
  bool turns = take_turns != config.end() && take_turns->second.is_boolean() && take_turns->second.get<bool>();
  return dedicated && turns ? "dedicated" : "personal";
}

bool is_host_id(std::string_view id) {
  return !id.empty() && id.size() <= max_host_id_bytes && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::optional<std::string> configured_host_id(const ConfigObject& config) {
  auto it = config.find("host_id");
  if (it == config.end() || !it->second.is_string()) return std::nullopt;
  auto id = it->second.get<std::string>();
  if (!is_host_id(id)) return std::nullopt;
  return id;
}

std::optional<std::string> api_key_of(const ConfigObject& config) {
  auto it = config.find("api_key");
  if (it == config.end() || !it->second.is_string()) return std::nullopt;
  auto key = it->second.get<std::string>();
  if (!key.starts_with(host_api_key_prefix) || key.find('.') == std::string::npos) return std::nullopt;
  return key;
}

std::optional<std::int64_t> configured_cell_customer_id(const ConfigObject& config) {
  auto it = config.find("cell_customer_id");
  if (it == config.end()) return std::nullopt;
  const auto& value = it->second;
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    auto id = value.get<std::int64_t>();
    if (id > 0) return id;
  } else if (value.is_number_unsigned()) {
    auto id = value.get<std::uint64_t>();
    if (id > 0 && id <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(id);
  }
  return std::nullopt;
}

std::string effective_host_profile() { return effective_host_profile(read_config_object(host_daemon_config_path())); }
std::optional<std::string> configured_host_id() { return configured_host_id(read_config_object(host_daemon_config_path())); }
std::optional<std::int64_t> configured_cell_customer_id() {
  return configured_cell_customer_id(read_config_object(host_daemon_config_path()));
}

std::optional<std::string> configured_api_key() {
  // Owner and access list are those of the descriptor the key is read from: a file swapped in at the
  // name, before or after a look at it, is never taken for the private one.
  auto file = platform::open_owned_file(host_daemon_config_path(),
                                        platform::Owners::account_or_root(platform::current_account_uid()));
  if (!file || !is_private_to_current_user(file->get())) return std::nullopt;
  auto text = platform::read_descriptor_capped(file->get(), max_config_file_bytes);
  if (!text) return std::nullopt;
  return api_key_of(config_object_of(*text));
}

std::expected<void, std::string> forget_host_registration() {
  const auto path = host_daemon_config_path();
  platform::PathLock lock(path);
  // A copy kept aside of an earlier configuration (an owner record of another form) goes too: it may hold the key.
  const auto drop_kept_copy = [copy = foundation::torn_file_copy_path(path)]() -> std::expected<void, std::string> {
    if (auto removed = platform::remove_own_file(copy); !removed)
      return std::unexpected("remove the kept torn host config: " + platform::failure_naming(removed.error(), copy));
    return {};
  };
  const auto present = config_present(path);
  if (!present) return std::unexpected(present.error());
  if (!*present) return drop_kept_copy();
  // The file is rewritten whole: one the disk cannot read now (a failing sector, a denied open) is
  // not taken for empty, which would drop every other setting with the registration. Content that
  // reads but is no configuration holds nothing the program could use, and the registration must
  // go, so it is replaced (a copy kept aside would keep its key on the disk).
  // Read as every reader of it reads it: a file they refuse (another account's, one others may
  // write) is not taken for empty either.
  auto text = platform::read_file_capped(path, max_config_file_bytes, platform::Links::follow,
                                         platform::Owners::account_or_root(platform::current_account_uid()));
  if (!text) return std::unexpected("read host config: " + platform::failure_naming(text.error(), path));
  auto config = config_object_of(*text);
  config["host_id"] = "";
  config["api_key"] = "";
  if (auto written = write_config_object(path, config); !written) return written;
  return drop_kept_copy();
}

std::expected<bool, std::string> migrate_coordinator_url(std::string_view old_address, std::string_view new_address) {
  const auto path = host_daemon_config_path();
  platform::PathLock lock(path);
  const auto present = config_present(path);
  if (!present) return std::unexpected(present.error());
  if (!*present) return false;
  auto config = read_config_object(path);
  auto it = config.find("coordinator_url");
  if (it == config.end() || !it->second.is_string()) return false;
  auto strip_slashes = [](std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return text;
  };
  const auto stored = it->second.get<std::string>();
  const auto trimmed = foundation::trim_unicode_white_space(stored);
  if (strip_slashes(trimmed) != strip_slashes(old_address)) return false;
  it->second = std::string(new_address);
  if (auto written = write_config_object(path, config); !written) return std::unexpected(written.error());
  return true;
}

}  // namespace quelby::service
