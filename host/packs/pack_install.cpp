#include "host/packs/pack_install.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "host/cell/runtime_archive.hpp"
#include "host/common/own_paths.hpp"
#include "host/common/small_helpers.hpp"
#include "host/foundation/unicode.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/abandoned_files.hpp"
#include "platform/hex.hpp"
#include "platform/process.hpp"

namespace quelby::packs {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHashBlock = 1u << 20;

// A failed file step in the words the owner reads elsewhere ("There is not enough space on the
// disk." for a full one).
std::string disk_error_text(int error) { return platform::os_error_from_errno(error).text(); }

}  // namespace

std::expected<std::string, std::string> file_sha256(const fs::path& path) {
  // A FIFO or a device at the path would hold the open or the reads for as long as its other end
  // likes: only a regular file is hashed.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected("open " + path.string() + ": " + disk_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected("read " + path.string() + ": not a regular file");
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  std::string buffer(kHashBlock, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return std::unexpected("read " + path.string() + ": " + disk_error_text(error));
    }
    if (n == 0) break;
    EVP_DigestUpdate(sha.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(sha.get(), digest.data(), &length);
  return platform::to_hex(digest);
}

std::uint64_t unix_seconds_now() {
  auto since = platform::default_clock().now_system().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::vector<std::string> restore_interrupted_pack_runtimes(const fs::path& runtimes) {
  constexpr std::string_view suffix = ".previous";
  std::vector<std::string> restored;
  std::error_code ec;
  for (fs::directory_iterator it(runtimes, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= suffix.size() || !name.ends_with(suffix) || name.starts_with('.')) continue;
    // Only a real folder goes back into place; a link there was not put by an installation.
    std::error_code kind;
    if (it->symlink_status(kind).type() != fs::file_type::directory) continue;
    const fs::path target = runtimes / name.substr(0, name.size() - suffix.size());
    if (fs::symlink_status(target, kind).type() != fs::file_type::not_found) continue;
    // Never over something another process put there since the look above.
    if (::renameat2(AT_FDCWD, it->path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      restored.push_back(target.filename().string());
    }
  }
  return restored;
}

std::expected<void, std::string> install_pack_runtime(
    const fs::path& runtimes, std::string_view release, const fs::path& archive,
    const std::function<std::expected<void, std::string>(const fs::path&)>& verify, const PackInstallTexts& texts) {
  std::error_code ec;
  // The runtimes are the account's: made with a fixed mode, and never taken from a folder that
  // another account owns or may write to.
  if (std::error_code made = common::make_own_folder(runtimes, cell::kRuntimeFolderMode))
    return std::unexpected(texts.create_root + ": " + platform::os_error_from_errno(made.value()).text());
  // An installation killed between its two renames left the runtime only as its rollback copy,
  // and one killed earlier left its staging folder: put the first back, remove the second.
  (void)restore_interrupted_pack_runtimes(runtimes);
  // What removals cut short left aside (a rollback copy whose deletion failed) goes, whatever the
  // release; one that still cannot go waits for the next install, since nothing reads those names.
  common::finish_removals_in(runtimes);
  (void)platform::remove_abandoned_temporaries(runtimes, ".install-", "", platform::OwnTemporaries::removed,
                                               platform::TemporaryOwners::this_account);
  const fs::path target = runtimes / release;
  const fs::path previous = runtimes / (std::string(release) + ".previous");
  // A rollback copy that could not go back just now is the only copy of the earlier runtime: the
  // installation stops before anything below could remove it, and the next start tries again.
  if (fs::symlink_status(target, ec).type() == fs::file_type::not_found &&
      fs::symlink_status(previous, ec).type() == fs::file_type::directory &&
      ::renameat2(AT_FDCWD, previous.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    const int error = errno;
    return std::unexpected(texts.stage_previous + ": " + disk_error_text(error) + "; the earlier runtime stays as " +
                           previous.filename().string() + " and goes back at the next start");
  }
  const fs::path staging = runtimes / (".install-" + platform::temporary_writer_tag());
  // A link at the staging path is removed itself, never entered: only a real folder is emptied.
  if (fs::exists(fs::symlink_status(staging, ec))) {
    if (auto removed = common::remove_temporary_path(staging)) return std::unexpected(texts.clear_staging + ": " + *removed);
  }
  if (std::error_code made = cell::create_runtime_folder(staging))
    return std::unexpected(texts.create_staging + ": " + platform::os_error_from_errno(made.value()).text());
  common::TemporaryPathGuard staging_guard(staging);

  // Regular files and folders only, names checked, modes fixed: what the archive says about owners,
  // modes, links and devices is never taken over.
  if (auto extracted = cell::extract_archive_safely(archive, staging); !extracted)
    return std::unexpected(texts.extract + ": " + extracted.error().text);
  if (auto verified = verify(staging); !verified) return std::unexpected(verified.error());
  // A look that failed is no "not there": the runtime in place would be taken for none and the new
  // one moved over it with no rollback copy kept.
  const auto had_previous = platform::name_present(previous);
  if (!had_previous) return std::unexpected(texts.clear_rollback + ": " + had_previous.error().text());
  if (*had_previous) {
    // Renamed aside first: a rollback copy half removed must never be put back as the runtime.
    if (auto removed = common::remove_kept_path(previous))
      return std::unexpected(texts.clear_rollback + ": " + *removed);
  }
  const auto target_present = platform::name_present(target);
  if (!target_present) return std::unexpected(texts.stage_previous + ": " + target_present.error().text());
  const bool had_target = *target_present;
  if (had_target && ::rename(target.c_str(), previous.c_str()) != 0) {
    const int error = errno;
    return std::unexpected(texts.stage_previous + ": " + disk_error_text(error));
  }
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    // errno is taken before the text is built, which may call into the allocator.
    const int error = errno;
    std::string failure = texts.activate + ": " + disk_error_text(error);
    // The earlier runtime stays aside as its rollback copy, which the next start puts back.
    if (had_target && ::rename(previous.c_str(), target.c_str()) != 0)
      failure += "; the earlier runtime stays as " + previous.filename().string() + " and goes back at the next start";
    return std::unexpected(failure);
  }
  return {};
}

platform::OsStatus write_status_file(const fs::path& folder, std::string_view name, std::string_view text) {
  if (std::error_code made = common::create_folders_with_mode(folder, cell::kRuntimeFolderMode))
    return std::unexpected(platform::os_error_from_errno(made.value()));
  // Whole through the atomic writer: readers see the earlier status or the new one, never a torn
  // one, and a failing disk is answered.
  return platform::write_file_atomic(folder / std::string(name), text);
}

}  // namespace quelby::packs
