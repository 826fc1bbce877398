#include "host/update/auto_update.hpp"

#include <system_error>

#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "quelby/build_settings.hpp"

namespace quelby::update {

namespace fs = std::filesystem;

namespace {

constexpr const char* preference_file = "auto-update.json";
// The file is a few dozen bytes; anything near this size is not a preference.
constexpr std::size_t preference_read_limit = 65536;

}  // namespace

std::expected<fs::path, std::string> app_config_dir() {
  auto roaming = platform::known_folder_path(platform::KnownFolder::RoamingAppData);
  if (!roaming) return std::unexpected(roaming.error());
  return *roaming / std::string(build::app_identifier);
}

records::Preference load_auto_update(const fs::path& folder) {
  auto bytes = platform::read_file_capped(folder / preference_file, preference_read_limit);
  if (!bytes) return {};
  auto preference = records::parse_preference(*bytes);
  return preference ? *preference : records::Preference{};
}

std::expected<void, std::string> store_auto_update(const fs::path& folder, const records::Preference& preference) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(platform::os_error_from_errno(ec.value()).text());
  auto written = platform::write_file_atomic(folder / preference_file, records::preference_to_json(preference));
  if (!written) return std::unexpected(written.error().text());
  return {};
}

void skip_update_version(common::AppHandle& app, const fs::path& folder, std::string_view version) {
  records::Preference preference = load_auto_update(folder);
  if (preference.skipped_version && *preference.skipped_version == version) return;
  preference.skipped_version = std::string(version);
  (void)store_auto_update(folder, preference);
  (void)app.emit(auto_update_changed_event, "null");
}

void skip_update_version(common::AppHandle& app, std::string_view version) {
  auto folder = app_config_dir();
  if (!folder) return;
  skip_update_version(app, *folder, version);
}

}  // namespace quelby::update
