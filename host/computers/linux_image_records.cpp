/*
 * Works out what state an Ubuntu guest image is in from two sources: the install record stored
 * inside a template folder, and the profile view of the host service. Reading a record also checks
 * the template files beside it. Saving goes through a temporary file, a flush and a rename, so a
 * failed save leaves no half-written record under the real name. Both directions pass the package
 * through package_registration, which also builds the registration object. The other functions
 * compare JSON members by exact type and digests without their prefixes. Nothing is cached between
 * calls.
 */
#include "host/computers/linux_image_records.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "host/common/launch_agent.hpp"
#include "host/foundation/messages.hpp"
#include "platform/abandoned_files.hpp"
#include "platform/accounts.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace quelby::computers {
namespace fs = std::filesystem;

namespace {

std::string text_of(std::string_view key, std::string_view english) { return foundation::native_text(key, english); }

// Shared answer for a record that has the wrong shape on disk: a folder, a link, or more bytes
// than the limit.
std::string progress_invalid() {
  return text_of("native.linux_image.progress_invalid",
                 "Ubuntu installation progress is invalid; existing files were preserved");
}

// The code's value is read as an errno number, which holds for the POSIX filesystem errors passed
// in here.
std::string system_text(const std::error_code& error) { return platform::os_error_from_errno(error.value()).text(); }

// Compares type as well as value, because nlohmann::json treats 1 and 1.0 as equal. A missing key,
// a null or a non-object is simply not a match, so a null "qualified" equals neither true nor
// false.
bool is_exactly(const nlohmann::json& object, const char* key, const nlohmann::json& value) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->type() == value.type() && *it == value;
}

// Upper-case digits are refused, so digests that pass can be compared as plain text.
bool is_lower_hex64(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string uuid_v4() {
  auto& random = platform::default_random();
  std::uint64_t high = random.next_u64();
  std::uint64_t low = random.next_u64();
  // Bits 12 to 15 become the version digit 4 and the top two bits of the other half become the
  // variant 10. A third group of ffff turns into 4fff, and a fourth group of ffff into bfff.
  high = (high & 0xffffffffffff0fffull) | 0x0000000000004000ull;
  low = (low & 0x3fffffffffffffffull) | 0x8000000000000000ull;
  // 32 digits and 4 dashes, plus the terminating zero.
  char text[37];
  std::snprintf(text, sizeof text, "%08llx-%04llx-%04llx-%04llx-%012llx",
                static_cast<unsigned long long>(high >> 32), static_cast<unsigned long long>((high >> 16) & 0xffff),
                static_cast<unsigned long long>(high & 0xffff), static_cast<unsigned long long>(low >> 48),
                static_cast<unsigned long long>(low & 0xffffffffffffull));
  return text;
}

// Checks one template file in place: present, and neither a folder nor a link.
std::expected<void, std::string> check_template_file(const fs::path& path) {
  std::error_code error;
  // symlink_status looks at the name itself; following a link here would hide it from the check
  // below.
  auto status = fs::symlink_status(path, error);
  if (error || status.type() == fs::file_type::not_found) {
    // A missing file may leave the error code clear, so the usual "no such file" code stands in to
    // give the message a cause.
    return std::unexpected("inspect Ubuntu template: " +
                           system_text(error ? error : std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  if (status.type() == fs::file_type::directory || status.type() == fs::file_type::symlink) {
    return std::unexpected(text_of("native.linux_image.template_incomplete",
                                   "Ubuntu template is incomplete; existing files were preserved"));
  }
  return {};
}

}  // namespace

// Missing, non-string and empty members all come back as "", so callers cannot tell them apart and
// get() is not reached with a wrong type.
std::string string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::expected<fs::path, std::string> home_path() {
  auto home = common::unicode_home_dir();
  if (!home) return std::unexpected(std::string("no $HOME"));
  return *home;
}

fs::path lume_folder(const fs::path& home) { return home / ".lume"; }
fs::path template_folder(const fs::path& home) { return lume_folder(home) / ubuntu_template_name; }
fs::path staged_template_folder(const fs::path& home) { return lume_folder(home) / ubuntu_staged_template_name; }
fs::path image_download_folder(const fs::path& home) { return home / ".k2k" / "downloads"; }

// Has three outcomes: an error, an empty optional when no record exists, or a fully checked
// record. Callers must test both layers. The checks run from cheap to deep, and the first failure
// decides the message.
std::expected<std::optional<InstallRecord>, std::string> read_install_record(const fs::path& folder) {
  const fs::path file = folder / install_record_file;
  std::error_code error;
  auto status = fs::symlink_status(file, error);
  // Tested before the error code, since a missing name may set that too, and absence is a normal
  // answer rather than a failure.
  if (status.type() == fs::file_type::not_found) return std::optional<InstallRecord>{};
  if (error) return std::unexpected("read Ubuntu installation progress: " + system_text(error));
  if (status.type() == fs::file_type::directory || status.type() == fs::file_type::symlink) {
    return std::unexpected(progress_invalid());
  }
  auto size = fs::file_size(file, error);
  // A file of exactly 65536 bytes passes and 65537 is refused. A failed size query is not reported
  // here; the capped read below has its own limit and its own error.
  if (!error && size > install_record_limit) return std::unexpected(progress_invalid());

  // The read refuses a link swapped in meanwhile and anything grown past the limit.
  auto bytes = platform::read_file_capped(file, install_record_limit, platform::Links::refuse, platform::Owners::account_or_root(platform::current_account_uid()));
  if (!bytes) {
    if (bytes.error().code == platform::file_error::file_too_large ||
        bytes.error().code == platform::file_error::reparse_point_encountered) {
      return std::unexpected(progress_invalid());
    }
    return std::unexpected(platform::failure_naming(bytes.error(), file));
  }
  auto record = records::parse_install_record(*bytes);
  if (!record) {
    return std::unexpected(text_of("native.linux_image.progress_incomplete",
                                   "Ubuntu installation progress is incomplete; existing files were preserved"));
  }
  // Comes before the package check, so a record of another schema is called unsupported even when
  // its package would not pass.
  if (record->schema != 1) {
    return std::unexpected(text_of("native.linux_image.progress_unsupported",
                                   "Unsupported Ubuntu installation progress; existing files were preserved"));
  }
  // Only the verdict matters here; the registration that was built is dropped.
  if (auto registration = package_registration(record->package); !registration) {
    return std::unexpected(registration.error());
  }
  // A record counts only together with a template that has its three files, so a leftover record
  // in a stripped folder is an error and not an install.
  for (const char* name : {"config.json", "disk.img", "nvram.bin"}) {
    if (auto checked = check_template_file(folder / name); !checked) return std::unexpected(checked.error());
  }
  // The config has its own cap of 1 MiB and the same link and owner rules as the record.
  auto config_bytes = platform::read_file_capped(folder / "config.json", 1 << 20, platform::Links::refuse,
                                                 platform::Owners::account_or_root(platform::current_account_uid()));
  if (!config_bytes) return std::unexpected(platform::failure_naming(config_bytes.error(), folder / "config.json"));
  nlohmann::json config;
  try {
    config = nlohmann::json::parse(*config_bytes);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("read Ubuntu template config: ") + e.what());
  }
  // The comparison is case-sensitive: "Linux" is refused.
  if (!is_exactly(config, "os", "linux")) {
    return std::unexpected(text_of("native.linux_image.template_config_invalid",
                                   "Ubuntu template config is invalid; existing files were preserved"));
  }
  return std::optional<InstallRecord>(std::move(*record));
}

std::expected<void, std::string> save_install_record(const fs::path& folder, const InstallRecord& record) {
  // The same check as on reading, made before anything touches the disk, so a package that the
  // reader would refuse is not written.
  if (auto registration = package_registration(record.package); !registration) {
    return std::unexpected(registration.error());
  }
  // The temporary sits in the same folder so that the rename stays within one filesystem. The
  // writer tag and the random id keep simultaneous saves from sharing a name.
  const fs::path temporary = folder / ("." + std::string(install_record_file) + "-" +
                                       platform::temporary_writer_tag() + "-" + uuid_v4() + ".tmp");
  auto file = platform::create_private_file(temporary, platform::CreateDisposition::create_new);
  if (!file) return std::unexpected("save Ubuntu installation progress: " + file.error().text());

  // Every failure exit between creating the temporary and a successful rename must call this. Its
  // own error is ignored so that the first cause is the one reported.
  auto remove_temporary = [&] {
    std::error_code ignored;
    fs::remove(temporary, ignored);
  };
  std::string bytes;
  try {
    bytes = records::install_record_to_json(record);
  } catch (const std::exception& e) {
    remove_temporary();
    return std::unexpected(std::string(e.what()));
  }
  std::string_view rest = bytes;
  // write may take only part of the buffer: with 300 bytes left and 100 taken, the next round
  // starts at byte 100. An interrupted call is repeated with nothing consumed.
  while (!rest.empty()) {
    ssize_t written = ::write(file->get(), rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      // The text is taken before the cleanup, because removing the file can overwrite errno.
      std::string why = platform::os_error_from_errno(errno).text();
      remove_temporary();
      return std::unexpected("save Ubuntu installation progress: " + why);
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  // The bytes must be on disk before the rename; otherwise a crash could leave the record's name
  // pointing at incomplete content.
  if (::fsync(file->get()) != 0) {
    std::string why = platform::os_error_from_errno(errno).text();
    remove_temporary();
    return std::unexpected("save Ubuntu installation progress: " + why);
  }
  // The image's folder lies under the home the environment names: a device, FIFO or socket at the
  // record's name is not the record, and stays.
  if (auto refused = platform::refuse_special_file_at(folder / install_record_file); !refused) {
    remove_temporary();
    return std::unexpected("commit Ubuntu installation progress: " + refused.error().text());
  }
  std::error_code error;
  // Rename swaps the name in one step, so a reader finds either the earlier record or the new one
  // whole. Afterwards the temporary's name is gone and needs no cleanup. A failure of the folder
  // flush that follows is therefore reported with the new record already in place.
  fs::rename(temporary, folder / install_record_file, error);
  if (error) {
    remove_temporary();
    return std::unexpected("commit Ubuntu installation progress: " + system_text(error));
  }
  // The progress counts as saved only once its name is on disk.
  if (auto flushed = platform::sync_folder(folder); !flushed)
    return std::unexpected("commit Ubuntu installation progress: " + flushed.error().text());
  return {};
}

std::expected<nlohmann::json, std::string> package_registration(const nlohmann::json& package) {
  // Has to come first: operator[] on a const object has no fallback for an absent key, and
  // release, archive_sha256 and archive_bytes are read that way below. The two revisions go
  // through string_member and may be empty.
  if (auto checked = records::check_image_package(package); !checked) {
    return std::unexpected(foundation::localize_message(checked.error()));
  }
  return nlohmann::json{{"guest_profile", ubuntu_guest_profile},
                        {"template_name", ubuntu_template_name},
                        {"release", package["release"]},
                        {"sha256", package["archive_sha256"]},
                        {"size_bytes", package["archive_bytes"]},
                        {"qualification", {{"passed", true}}},
                        {"source_revision", string_member(package, "source_revision")},
                        {"sorvane_revision", string_member(package, "sorvane_revision")}};
}

// The first matching entry wins and is returned as a copy, independent of the view. A malformed
// view gives the same answer as one without the profile.
std::optional<nlohmann::json> find_ubuntu_profile(const nlohmann::json& view) {
  if (!view.is_object()) return std::nullopt;
  auto profiles = view.find("profiles");
  if (profiles == view.end() || !profiles->is_array()) return std::nullopt;
  for (const auto& profile : *profiles) {
    if (is_exactly(profile, "guest_profile", ubuntu_guest_profile)) return profile;
  }
  return std::nullopt;
}

// The order of the cases matters: a qualified profile wins over everything, then an installed one
// is adopted or refused, and template_exists counts only when the service claims neither.
std::expected<LocalProfile, std::string> local_profile_package(const nlohmann::json& view, bool template_exists) {
  auto profile = find_ubuntu_profile(view);
  if (profile && is_exactly(*profile, "qualified", true)) return LocalProfile{LocalProfile::Kind::Qualified, nullptr};
  if (profile && is_exactly(*profile, "installed", true)) {
    const std::string digest = strip_digest_prefixes(string_member(*profile, "sha256"));
    const std::string release = string_member(*profile, "release");
    // Adoption needs the exact template name, a release and a full digest. If one is missing the
    // result is an error, not Absent, so the caller does not install over an existing image.
    if (is_exactly(*profile, "template_name", ubuntu_template_name) && !release.empty() && is_lower_hex64(digest)) {
      nlohmann::json registration{{"guest_profile", ubuntu_guest_profile},
                                  {"template_name", ubuntu_template_name},
                                  {"release", release},
                                  {"sha256", digest},
                                  {"size_bytes", 0},
                                  {"qualification", {{"passed", true}}},
                                  {"source_revision", ""},
                                  {"sorvane_revision", ""}};
      return LocalProfile{LocalProfile::Kind::Adopt, std::move(registration)};
    }
    return std::unexpected(text_of("native.linux_image.package_record_missing",
                                   "Ubuntu 26.04 is already on this Mac, but its verified package record is missing. "
                                   "Remove the incomplete environment from Host settings before reinstalling it."));
  }
  if (template_exists) {
    return std::unexpected(text_of(
        "native.linux_image.unverified_local",
        "Ubuntu 26.04 already exists locally, but the Host service cannot verify it. Restart Quelby Host; if it "
        "still needs attention, remove the incomplete environment from Host settings before reinstalling it."));
  }
  return LocalProfile{LocalProfile::Kind::Absent, nullptr};
}

// All six members must be present with exactly these values; an absent or null flag counts as a
// no. The empty release and digest limit this to profiles without a package identity.
bool is_removable_unverified_profile(const nlohmann::json& view) {
  auto profile = find_ubuntu_profile(view);
  return profile && is_exactly(*profile, "template_name", ubuntu_template_name) &&
         is_exactly(*profile, "qualified", false) && is_exactly(*profile, "in_use", false) &&
         is_exactly(*profile, "removable", true) && is_exactly(*profile, "release", "") &&
         is_exactly(*profile, "sha256", "");
}

std::string strip_digest_prefixes(std::string digest) {
  constexpr std::string_view prefix = "sha256:";
  // Moves only past matched prefixes, so it cannot exceed the length, where compare would throw.
  // For "sha256:sha256:ab" it goes 0, 7, 14 and "ab" remains.
  std::size_t at = 0;
  while (digest.compare(at, prefix.size(), prefix) == 0) at += prefix.size();
  return digest.substr(at);
}

std::string profile_digest(const nlohmann::json& profile) {
  return strip_digest_prefixes(string_member(profile, "sha256"));
}

std::string record_archive_digest(const InstallRecord& record) {
  return strip_digest_prefixes(string_member(record.package, "archive_sha256"));
}

// Only the record's digest is stripped here, so installed_digest must arrive without a prefix.
// Sequence and initialized are filled in only for Other.
StagedRecordMatch compare_staged_record(const std::optional<InstallRecord>& record, std::string_view installed_digest) {
  if (!record) return {};
  if (record_archive_digest(*record) == installed_digest) return {StagedRecordMatch::Kind::SameAsInstalled, {}, {}};
  return {StagedRecordMatch::Kind::Other, record->sequence, record->initialized};
}

UpdateState linux_image_update_state(const std::optional<nlohmann::json>& profile,
                                     const packs::RuntimePackRelease& release) {
  if (!profile || !is_exactly(*profile, "qualified", true)) return UpdateState::NotInstalled;
  std::uint64_t sequence = 0;
  // Zero stands for an unknown sequence: an absent, negative or fractional member leaves it so. A
  // signed JSON integer built in code is skipped too, even when positive.
  if (auto it = profile->find("catalog_sequence"); it != profile->end() && it->is_number_unsigned()) {
    sequence = it->get<std::uint64_t>();
  }
  const std::string digest = profile_digest(*profile);
  // Without an installed digest there is nothing to compare, so no update is offered.
  if (digest.empty() || digest == release.archive_sha256) return UpdateState::Current;
  if (sequence == 0) return UpdateState::UpdateAvailable;
  // The sequence must be strictly higher. Installed 7 against 8 is an update, against 7 it is not,
  // and a release without a sequence is not one either.
  return release.sequence && *release.sequence > sequence ? UpdateState::UpdateAvailable : UpdateState::Current;
}

// Looks at the final template folder, not the staged one. A missing home or a record that fails
// its checks also gives false, so false does not mean that the installation is complete.
bool has_unfinished_install_record() {
  auto home = home_path();
  if (!home) return false;
  auto record = read_install_record(template_folder(*home));
  return record && *record && !(*record)->initialized;
}

}  // namespace quelby::computers
