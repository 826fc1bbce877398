#include "host/records/private_files.hpp"
#include "platform/fixed_mode_folders.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <system_error>
#include <utility>

#include "platform/abandoned_files.hpp"
#include "platform/accounts.hpp"
#include "platform/files.hpp"
#include "platform/security.hpp"

namespace quelby::records {

namespace {

bool is_trusted_sid(const std::string& sid, const std::string& account) {
  return sid == account || sid == platform::system_sid || sid == platform::administrators_sid;
}

// Entries that grant something to the object itself (inherit-only entries only reach children).
bool grants_only_trusted(const std::vector<platform::AccessEntry>& dacl, const std::string& account) {
  for (const auto& entry : dacl) {
    if (entry.type != platform::ace_type::access_allowed || entry.mask == 0) continue;
    if (entry.flags & platform::ace_flag::inherit_only) continue;
    if (!is_trusted_sid(entry.sid, account)) return false;
  }
  return true;
}

std::string with_cause(const std::string& step, const platform::OsError& error) { return step + error.text(); }

// Flushes the folder entry that holds `path`'s name.
platform::OsStatus flush_folder_of(const std::filesystem::path& path) {
  const int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return std::unexpected(platform::last_os_error());
  const bool synced = ::fsync(folder) == 0;
  const platform::OsError cause = platform::last_os_error();
  ::close(folder);
  if (!synced) return std::unexpected(cause);
  return {};
}

}  // namespace

bool is_private_to_current_user(const std::filesystem::path& path) {
  auto security = platform::query_path_security(path, platform::security_info::dacl);
  if (!security || !security->dacl) return false;  // no list at all lets everyone in
  return grants_only_trusted(*security->dacl, platform::current_account_sid());
}

bool is_private_to_current_user(int fd) {
  auto security = platform::query_descriptor_security(fd, platform::security_info::dacl);
  if (!security || !security->dacl) return false;
  return grants_only_trusted(*security->dacl, platform::current_account_sid());
}

platform::OsStatus restrict_to_current_user(const std::filesystem::path& path) {
  auto security = platform::query_path_security(path, platform::security_info::dacl);
  if (!security) return std::unexpected(security.error());
  // Setting a list by name would follow a link and change whatever it points at.
  if (security->is_reparse_point) return std::unexpected(platform::reparse_point_error());
  const std::string account = platform::current_account_sid();
  if ((security->control & platform::se_control::dacl_protected) && security->dacl &&
      grants_only_trusted(*security->dacl, account)) {
    return {};
  }
  // A failed look is no file: a folder given a list its files do not inherit would leave every
  // file made in it later open to whoever its parent lets in.
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (auto there = platform::presence_from_look(std::filesystem::exists(status), ec); !there)
    return std::unexpected(there.error());
  const bool folder = std::filesystem::is_directory(status);
  const std::string flags = folder ? "OICI" : "";
  std::string sddl = "D:P(A;" + flags + ";FA;;;" + account + ")(A;" + flags + ";FA;;;SY)(A;" + flags + ";FA;;;BA)";
  return platform::apply_protected_dacl(path, sddl);
}

std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder, std::string_view what) {
  // A fixed mode whatever the umask (the folders above stay passable for the accounts the list
  // below names); the access list then makes the folder private.
  std::error_code ec = platform::create_folders_with_mode(folder, 0755);
  if (ec) return std::unexpected("create " + std::string(what) + ": " + platform::os_error_from_errno(ec.value()).text());
  if (auto protect = restrict_to_current_user(folder); !protect)
    return std::unexpected("protect " + std::string(what) + ": " + protect.error().text());
  return {};
}

PrivateFileSteps private_file_steps(std::string_view what) {
  std::string subject = std::string(what) + ": ";
  return {"stage " + subject, "write " + subject, "sync " + subject, "commit " + subject};
}

std::filesystem::path private_temporary_sibling(const std::filesystem::path& path) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  std::string name = "." + path.filename().string() + "." + platform::temporary_writer_tag() + "." +
                     std::to_string(nanos < 0 ? 0 : nanos) + ".tmp";
  return path.parent_path() / name;
}

std::expected<StagedPrivateFile, std::string> stage_private_file(const std::filesystem::path& path,
                                                                std::string_view bytes, const PrivateFileSteps& steps) {
  // A writer killed outright leaves its temporary (a sealed copy of secrets, say); the next write
  // of the same file removes those of writers that are gone.
  platform::remove_abandoned_temporaries(path.parent_path(), "." + path.filename().string() + ".", ".tmp",
                                       platform::OwnTemporaries::removed, platform::TemporaryOwners::this_account);
  const std::filesystem::path temporary = private_temporary_sibling(path);
  auto handle = platform::create_private_file(temporary, platform::CreateDisposition::create_new);
  if (!handle) return std::unexpected(with_cause(steps.stage, handle.error()));
  auto fail = [&](const std::string& step, platform::OsError error) -> std::expected<StagedPrivateFile, std::string> {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected(with_cause(step, error));
  };
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(handle->get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(steps.write, platform::last_os_error());
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(handle->get()) != 0) return fail(steps.sync, platform::last_os_error());
  if (auto closed = handle->close(); !closed) return fail(steps.sync, closed.error());
  return StagedPrivateFile(path, temporary, steps.commit);
}

StagedPrivateFile::StagedPrivateFile(std::filesystem::path path, std::filesystem::path temporary,
                                     std::string commit_step)
    : path_(std::move(path)), temporary_(std::move(temporary)), commit_step_(std::move(commit_step)) {}

StagedPrivateFile::StagedPrivateFile(StagedPrivateFile&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::exchange(other.temporary_, {})),
      commit_step_(std::move(other.commit_step_)),
      committed_(other.committed_) {}

StagedPrivateFile& StagedPrivateFile::operator=(StagedPrivateFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    temporary_ = std::exchange(other.temporary_, {});
    commit_step_ = std::move(other.commit_step_);
    committed_ = other.committed_;
  }
  return *this;
}

StagedPrivateFile::~StagedPrivateFile() { discard(); }

void StagedPrivateFile::discard() noexcept {
  if (temporary_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(temporary_, ignored);
  temporary_.clear();
}

std::expected<void, std::string> StagedPrivateFile::commit() {
  if (temporary_.empty()) return std::unexpected(commit_step_ + "the staged file is gone");
  std::error_code ec;
  if (auto refused = platform::refuse_special_file_at(path_); !refused) {
    discard();
    return std::unexpected(with_cause(commit_step_, refused.error()));
  }
  std::filesystem::rename(temporary_, path_, ec);
  if (ec) {
    discard();
    return std::unexpected(with_cause(commit_step_, platform::os_error_from_errno(ec.value())));
  }
  temporary_.clear();
  committed_ = true;
  // The new name is only as durable as the folder entry that holds it. A flush that fails here is
  // not tried again at once: after a failed flush the kernel may answer the next one with success
  // although nothing more reached the disk, so the caller keeps whatever depends on this file until
  // a later flush (flush_private_file) has passed.
  if (auto flushed = flush_folder_of(path_); !flushed) return std::unexpected(with_cause(commit_step_, flushed.error()));
  return {};
}

std::expected<void, std::string> flush_private_file(const std::filesystem::path& path, std::string_view step) {
  const std::string prefix(step);
  const int file = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (file < 0) return std::unexpected(with_cause(prefix, platform::last_os_error()));
  const bool synced = ::fsync(file) == 0;
  const platform::OsError cause = platform::last_os_error();
  ::close(file);
  if (!synced) return std::unexpected(with_cause(prefix, cause));
  if (auto flushed = flush_folder_of(path); !flushed) return std::unexpected(with_cause(prefix, flushed.error()));
  return {};
}

std::expected<void, std::string> replace_private_file(const std::filesystem::path& path, std::string_view bytes,
                                                      const PrivateFileSteps& steps) {
  // Writers of one file in this process take turns, so the last rename is the last write.
  platform::PathLock lock(path);
  auto staged = stage_private_file(path, bytes, steps);
  if (!staged) return std::unexpected(staged.error());
  return staged->commit();
}

platform::OsResult<std::string> read_private_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // The file is the signed-in account's: the service reads its own folders as root, an account's
  // programs theirs. Whatever another account put at the name, or a file a group, another account
  // or every account may write, is not a file of the account's own, wherever the folder's access
  // list says it is.
  return platform::read_file_capped(path, max_bytes, platform::Links::refuse,
                                    platform::Owners::account_or_root(platform::current_account_uid()));
}

platform::OsResult<std::string> read_file_private_to_current_user(const std::filesystem::path& path,
                                                                 std::size_t max_bytes) {
  auto file = platform::open_owned_file(path, platform::Owners::account_or_root(platform::current_account_uid()));
  if (!file) return std::unexpected(file.error());
  // The access list of the file whose bytes are read, not of whatever had the name a moment before.
  if (!is_private_to_current_user(file->get()))
    return std::unexpected(platform::os_error_from_code(platform::win_error::access_denied));
  return platform::read_descriptor_capped(file->get(), max_bytes);
}

}  // namespace quelby::records
