// What the Linux guest image code keeps and reads: the fixed names and folders of the Ubuntu
// template, the install record that travels with a template folder, the registration sent to the
// host service, and the reading of the host service's profile view.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/packs/runtime_pack.hpp"
#include "host/records/linux_image.hpp"

namespace quelby::computers {

using records::InstallRecord;

inline constexpr std::string_view ubuntu_guest_profile = "ubuntu-26.04-arm64";
inline constexpr std::string_view ubuntu_template_name = "k2k-template-ubuntu-2604-arm64";
inline constexpr std::string_view ubuntu_staged_template_name = "k2k-template-ubuntu-2604-arm64-next";
inline constexpr std::string_view install_record_file = ".quelby-ubuntu-install.json";
inline constexpr std::uint64_t install_record_limit = 65536;

std::expected<std::filesystem::path, std::string> home_path();
std::filesystem::path lume_folder(const std::filesystem::path& home);
std::filesystem::path template_folder(const std::filesystem::path& home);
std::filesystem::path staged_template_folder(const std::filesystem::path& home);
std::filesystem::path image_download_folder(const std::filesystem::path& home);

// None when the folder holds no record; the record only when it and the template beside it check.
std::expected<std::optional<InstallRecord>, std::string> read_install_record(const std::filesystem::path& folder);
std::expected<void, std::string> save_install_record(const std::filesystem::path& folder, const InstallRecord& record);

// The registration object for the host service, or "Linux image package metadata is incomplete".
std::expected<nlohmann::json, std::string> package_registration(const nlohmann::json& package);

std::optional<nlohmann::json> find_ubuntu_profile(const nlohmann::json& view);

struct LocalProfile {
  enum class Kind { Qualified, Adopt, Absent };
  Kind kind = Kind::Absent;
  nlohmann::json registration;  // Adopt only
};
std::expected<LocalProfile, std::string> local_profile_package(const nlohmann::json& view, bool template_exists);

bool is_removable_unverified_profile(const nlohmann::json& view);

// Every leading "sha256:" removed.
std::string strip_digest_prefixes(std::string digest);
std::string profile_digest(const nlohmann::json& profile);
std::string record_archive_digest(const InstallRecord& record);

struct StagedRecordMatch {
  enum class Kind { NoRecord, SameAsInstalled, Other };
  Kind kind = Kind::NoRecord;
  std::optional<std::uint64_t> sequence;
  bool initialized = false;
};
StagedRecordMatch compare_staged_record(const std::optional<InstallRecord>& record, std::string_view installed_digest);

enum class UpdateState { NotInstalled, Current, UpdateAvailable };
UpdateState linux_image_update_state(const std::optional<nlohmann::json>& profile,
                                     const packs::RuntimePackRelease& release);

bool has_unfinished_install_record();

// A member when it is a string, else empty.
std::string string_member(const nlohmann::json& object, const char* key);

}  // namespace quelby::computers
