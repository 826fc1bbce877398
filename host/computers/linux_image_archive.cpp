#include "host/computers/linux_image_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <stdio.h>
#include <string.h>

#include <cerrno>

#include "host/common/own_paths.hpp"
#include "host/common/small_helpers.hpp"
#include "host/computers/linux_image_records.hpp"
#include "host/computers/linux_image_settings.hpp"
#include "host/computers/lume_vm.hpp"
#include "host/foundation/messages.hpp"
#include "host/service/temp_cleanup.hpp"
#include "platform/abandoned_files.hpp"
#include "platform/files.hpp"
#include "platform/process_facts.hpp"
#include "platform/system_info.hpp"

namespace quelby::computers {
namespace fs = std::filesystem;

namespace {

std::string archive_text_of(std::string_view key, std::string_view english) { return foundation::native_text(key, english); }

std::string archive_system_text(int error) { return platform::os_error_from_errno(error).text(); }
std::string archive_system_text(const std::error_code& error) { return archive_system_text(error.value()); }

// Folders of the template are the account's alone, files readable and writable by it alone; a file
// the archive marks as a program keeps its owner's execute bit. Set whatever the archive said and
// whatever the umask was, before the template is put where the agent computers are made from it:
// the disk holds the guest's host keys once it first booted.
constexpr fs::perms template_folder_mode = fs::perms::owner_all;
constexpr fs::perms template_file_mode = fs::perms::owner_read | fs::perms::owner_write;
constexpr fs::perms template_program_mode = fs::perms::owner_all;
constexpr fs::perms any_exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;

std::expected<void, std::string> make_template_private(const fs::path& vm) {
  auto set_mode = [](const fs::path& path, fs::perms mode) -> std::expected<void, std::string> {
    std::error_code error;
    fs::permissions(path, mode, fs::perm_options::replace, error);
    if (error) return std::unexpected("protect Linux image template " + path.string() + ": " + archive_system_text(error));
    return {};
  };
  if (auto top = set_mode(vm, template_folder_mode); !top) return top;
  std::error_code error;
  // A folder's mode is set as it is met, before the walk goes into it, so an archive folder that
  // even its owner could not enter is still walked.
  for (fs::recursive_directory_iterator it(vm, error), end; !error && it != end; it.increment(error)) {
    const fs::file_status status = it->symlink_status(error);
    if (error) break;
    std::expected<void, std::string> set;
    if (status.type() == fs::file_type::directory) {
      set = set_mode(it->path(), template_folder_mode);
    } else if (status.type() == fs::file_type::regular) {
      set = set_mode(it->path(), (status.permissions() & any_exec) != fs::perms::none ? template_program_mode
                                                                                      : template_file_mode);
    } else {
      // The listing admitted files and folders only; anything else appeared behind its back.
      return std::unexpected(archive_unsafe_entry_text());
    }
    if (!set) return set;
  }
  if (error) return std::unexpected("protect Linux image template: " + archive_system_text(error));
  return {};
}

// The downloaded archive opened for reading, refused unless it is a regular file of this account
// that nobody else may write to: another account's file at the verified path is not the archive.
std::expected<platform::FileHandle, std::string> open_own_archive(const fs::path& archive) {
  auto opened = platform::open_no_follow(archive, platform::FileAccess::read);
  if (!opened) return std::unexpected("open Linux image archive: " + opened.error().text());
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return std::unexpected("inspect Linux image archive: " + archive_system_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected("open Linux image archive: " +
                           platform::os_error_from_code(platform::win_error::access_denied).text());
  }
  return std::move(*opened);
}

// Below this much free space after a failed unpacking, the disk is full: tar writes in records of
// 10240 bytes, and one that did not fit is what stopped it, whatever tar made of it.
constexpr std::uint64_t full_disk_bytes = 64 * 1024;

// Why tar could not unpack into `staging`: a disk that is full now was the cause, however tar put
// it (a write cut short is "Wrote only 3072 of 10240 bytes", never the system's words); else a
// cause of the system's it names (in the C locale's words, "Cannot write: No space left on
// device") in the words the owner reads elsewhere ("There is not enough space on the disk."),
// else its last line.
std::string extraction_cause(std::string_view said, const fs::path& staging) {
  auto free = platform::free_disk_space(staging);
  if ((free && *free < full_disk_bytes) || said.find("Wrote only ") != std::string_view::npos)
    return archive_system_text(ENOSPC);
  for (int error : {ENOSPC, EDQUOT, EIO, EROFS, EACCES, EPERM}) {
    if (said.find(::strerrordesc_np(error)) != std::string_view::npos) return archive_system_text(error);
  }
  std::string text = lossy_trimmed(said);
  if (auto line = text.rfind('\n'); line != std::string::npos) text.erase(0, line + 1);
  return text.empty() ? std::string("tar gave no reason") : text;
}

// A name of the open file that the tools this process starts can open: the file itself, whatever
// is at its path now. Under this process's id as /proc shows it (in a PID namespace over an outer
// /proc, getpid()'s names another process's descriptors there).
std::string descriptor_path(int fd) {
  return "/proc/" + std::to_string(platform::this_process_id_as_proc_shows_it()) + "/fd/" + std::to_string(fd);
}

}  // namespace

fs::path image_staging_folder(const fs::path& home) {
  return lume_folder(home) /
         ("." + std::string(ubuntu_template_name) + "-install-" + platform::temporary_writer_tag());
}

std::expected<void, std::string> unpack_image_archive(const fs::path& archive, const nlohmann::json& package,
                                                      const fs::path& target, std::optional<std::uint64_t> sequence) {
  if (auto registration = package_registration(package); !registration) return std::unexpected(registration.error());
  auto settings = linux_image_settings();

  // The archive is opened once; both listings and the extraction read that same file, so nothing
  // put at its path after this (another account's archive renamed over it, say) is read.
  auto opened = open_own_archive(archive);
  if (!opened) return std::unexpected(opened.error());
  const std::string contents = descriptor_path(opened->get());

  // What the archive unpacks to is bounded by what its entries hold, not by the archive's size: a
  // small archive may hold a huge run of zeros or a sparse disk of absurd size.
  auto unpacked_bytes = image_archive_file_bytes(contents);
  if (!unpacked_bytes) return std::unexpected(unpacked_bytes.error());

  auto names = run_tool(settings->tar, {"-tzf", contents}, archive_tool_limit);
  if (!names) return std::unexpected("list Linux image archive: " + names.error());
  if (!names->status.success()) {
    return std::unexpected(archive_text_of("native.linux_image.archive_not_listed", "Linux image archive could not be listed"));
  }
  if (auto entries = check_name_listing(names->out); !entries) return std::unexpected(entries.error());

  auto home = home_path();
  if (!home) return std::unexpected(home.error());
  // The staging folder and the template must land in the account's own folder, owner-only whatever
  // the umask, not in one another account owns or may write to, nor wherever a link put in place of
  // it points.
  if (std::error_code made = common::make_own_folder(lume_folder(*home), 0700)) {
    return std::unexpected("create Lume directory: " + archive_system_text(made));
  }
  if (!service::is_safe_folder_under(*home, lume_folder(*home))) {
    return std::unexpected("create Lume directory: " + platform::reparse_point_error().text());
  }
  if (const std::uint64_t free = free_disk_bytes(lume_folder(*home)); *unpacked_bytes > free) {
    return std::unexpected("Linux image archive unpacks to " + std::to_string(*unpacked_bytes) + " bytes, more than the " +
                           std::to_string(free) + " bytes free");
  }

  std::error_code error;
  if (fs::exists(target, error)) {
    if (target.filename() == ubuntu_staged_template_name) {
      return std::unexpected(archive_text_of("native.linux_image.staged_present",
                                     "A staged Ubuntu image is already present; the refresh resumes from it"));
    }
    return std::unexpected(archive_text_of("native.linux_image.already_installed",
                                   "Ubuntu 26.04 is already installed; remove it before replacing it"));
  }

  const fs::path staging = image_staging_folder(*home);
  if (fs::symlink_status(staging, error).type() != fs::file_type::not_found) {
    if (auto warning = common::remove_temporary_path(staging)) return std::unexpected(*warning);
  }
  auto created = platform::create_private_folder(staging);
  if (!created) return std::unexpected("create Linux image staging: " + created.error().text());
  if (!*created) return std::unexpected("create Linux image staging: " + archive_system_text(EEXIST));
  common::TemporaryPathGuard guard(staging);
  return extract_image_archive(contents, staging, package, sequence, target);
}

std::expected<void, std::string> extract_image_archive(const fs::path& archive, const fs::path& staging,
                                                       const nlohmann::json& package,
                                                       std::optional<std::uint64_t> sequence, const fs::path& target) {
  auto settings = linux_image_settings();
  // Owners and modes from the archive are not taken over: the files must be the account's own,
  // private as the staging folder is, whoever made the archive.
  auto extracted = run_tool(
      settings->tar, {"--no-same-owner", "--no-same-permissions", "-xzf", archive.string(), "-C", staging.string()},
      archive_tool_limit);
  if (!extracted) return std::unexpected("extract Linux image archive: " + extracted.error());
  if (!extracted->status.success()) {
    return std::unexpected(archive_text_of("native.linux_image.extraction_failed", "Linux image archive extraction failed") +
                           ": " + extraction_cause(extracted->err, staging));
  }

  const fs::path vm = staging / "vm";
  auto config_bytes = platform::read_file_capped(vm / "config.json", 1 << 20, platform::Links::refuse);
  if (!config_bytes) return std::unexpected("read Linux image config: " + config_bytes.error().text());
  nlohmann::json config;
  try {
    config = nlohmann::json::parse(*config_bytes);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("parse Linux image config: ") + e.what());
  }
  if (string_member(config, "os") != "linux") {
    return std::unexpected(
        archive_text_of("native.linux_image.archive_not_linux", "Linux image archive does not describe a Linux computer"));
  }
  for (const char* name : {"config.json", "disk.img", "nvram.bin"}) {
    const fs::path file = vm / name;
    std::error_code error;
    auto status = fs::symlink_status(file, error);
    if (error || status.type() == fs::file_type::not_found) {
      return std::unexpected("inspect " + file.string() + ": " +
                             archive_system_text(error ? error : std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    if (status.type() != fs::file_type::regular) {
      return std::unexpected(foundation::fill_placeholders(
          archive_text_of("native.linux_image.not_regular_file", "{path} is not a regular file"), {{"path", file.string()}}));
    }
  }

  InstallRecord record;
  record.schema = 1;
  record.package = package;
  record.initialized = false;
  record.sequence = sequence;
  if (auto saved = save_install_record(vm, record); !saved) return std::unexpected(saved.error());
  if (auto made_private = make_template_private(vm); !made_private) return made_private;

  // Never replaces: a target that appeared since the check stays as it is.
  if (::renameat2(AT_FDCWD, vm.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected("activate Linux image template: " + archive_system_text(errno));
  }
  return {};
}

}  // namespace quelby::computers
