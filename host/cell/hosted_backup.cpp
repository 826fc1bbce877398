#include "host/cell/hosted_backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "host/cell/cell_backup.hpp"
#include "host/cell/cell_setup.hpp"
#include "host/cell/cell_supervisor.hpp"
#include "host/cell/cell_transfer.hpp"
#include "host/clients/coordinator.hpp"
#include "host/clients/curl_support.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/messages.hpp"
#include "host/records/cell_record_rules.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/hex.hpp"
#include "platform/abandoned_files.hpp"

namespace quelby::cell {

using foundation::NativeError;

namespace {

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};


// The system's own words for the failure, a full disk as "There is not enough space on the disk.".
std::string system_cause(int error) { return platform::os_error_from_errno(error).text(); }

// Closes the staged file however the run ends.
struct StagedFile {
  int fd;
  ~StagedFile() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

std::expected<void, NativeError> write_all(int fd, std::string_view chunk) {
  while (!chunk.empty()) {
    ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(NativeError::plain("write encrypted Cell backup: " + system_cause(errno)));
    }
    chunk.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

struct Export {
  std::uint64_t size = 0;
  std::string digest;
};

// Export, stream and settle: the ciphertext counted, hashed and staged as it arrives.
std::expected<Export, NativeError> export_to_staged_file(const HostedBackupRun& run, StagedFile& staged) {
  auto url = cell_management_url(run.cell.bind_host, run.cell.bind_port, kBackupExportPath);
  if (!url) return std::unexpected(url.error());
  nlohmann::json body = {{"backup_key", records::base64url_encode(run.backup_key)}};
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> sha(EVP_MD_CTX_new());
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(NativeError::plain("hash encrypted Cell backup: SHA-256 is unavailable"));

  Export result;
  BodySink sink = [&](std::string_view chunk) -> std::expected<void, NativeError> {
    if (chunk.size() > UINT64_MAX - result.size)
      return std::unexpected(NativeError::coded("native.cell_backup.too_large", "encrypted Cell backup is too large"));
    result.size += chunk.size();
    EVP_DigestUpdate(sha.get(), chunk.data(), chunk.size());
    return write_all(staged.fd, chunk);
  };
  auto status = post_streaming_answer(*url, {{"Authorization", "Bearer " + run.cell.management_token}}, body.dump(), sink,
                                      BodyEnd::framed);
  if (!status) {
    const TransferFailure& f = status.error();
    if (f.refused) return std::unexpected(*f.refused);
    if (f.sink) return std::unexpected(*f.sink);
    if (f.body) return std::unexpected(NativeError::plain("read encrypted Cell backup stream: " + *f.body));
    return std::unexpected(NativeError::plain(foundation::transport_error("export encrypted Cell backup", *f.exchange)));
  }
  if (*status < 200 || *status > 299)
    return std::unexpected(NativeError::plain(foundation::http_status_error("Cell backup export", *status, "")));

  // Writes go straight to the descriptor, so flushing is making them durable.
  if (::fsync(staged.fd) != 0)
    return std::unexpected(NativeError::plain("sync encrypted Cell backup: " + system_cause(errno)));
  if (result.size == 0)
    return std::unexpected(NativeError::coded("native.cell_backup.empty", "Cell returned an empty encrypted backup"));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &length);
  result.digest = "sha256:" + platform::to_hex(std::span<const std::uint8_t>(digest, length));
  return result;
}

// `written` is the staged file this run wrote and hashed, still open: while it is held no other file
// can be given its number, so a file found at its name with that number is that very file.
std::expected<void, NativeError> upload_staged_file(const HostedBackupRun& run, const records::PreparedBackup& prepared,
                                                    const TransferHeaders& headers, const Export& exported,
                                                    const StagedFile& written) {
  int fd = ::open(run.staged_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(NativeError::plain("open staged Cell backup: " + system_cause(errno)));
  StagedFile reading{fd};
  // Only the file this run wrote and hashed goes out: whatever was put at its name since (by anyone)
  // is refused before a byte of it is sent.
  struct stat facts {};
  struct stat held {};
  if (::fstat(fd, &facts) != 0 || ::fstat(written.fd, &held) != 0 ||
      !platform::check_file_owner(fd, platform::Owners::own_or_root) || facts.st_dev != held.st_dev ||
      facts.st_ino != held.st_ino)
    return std::unexpected(NativeError::plain("open staged Cell backup: the staged file was replaced"));
  auto status = put_file(prepared.upload_url, headers, fd, exported.size);
  if (!status)
    return std::unexpected(NativeError::plain(foundation::transport_error("upload encrypted Cell backup", status.error())));
  if (*status < 200 || *status > 299)
    return std::unexpected(NativeError::plain(foundation::http_status_error("Encrypted Cell backup upload", *status, "")));
  return {};
}

std::string localized(NativeError e) { return foundation::localize_message(std::move(e)); }

}  // namespace

std::mutex& cell_backup_lock() {
  static std::mutex lock;
  return lock;
}

std::expected<records::HostedBackupStatus, NativeError> create_hosted_backup(HostedBackupRun run) {
  StagedFile staged{run.staged_fd};
  auto exported = export_to_staged_file(run, staged);
  if (!exported) return std::unexpected(exported.error());

  const auto call = cell_coordinator_call(run.coordinator_base, run.session_token);
  auto prepared = records::prepare_hosted_backup(call, run.cell.cell_id, run.cell.generation, exported->size,
                                                 exported->digest);
  if (!prepared) return std::unexpected(prepared.error());
  auto headers = records::check_prepared_backup(*prepared);
  if (!headers) return std::unexpected(headers.error());
  if (auto uploaded = upload_staged_file(run, *prepared, *headers, *exported, staged); !uploaded)
    return std::unexpected(uploaded.error());
  if (auto completed = records::complete_hosted_backup(call, prepared->backup_id, exported->size, exported->digest);
      !completed)
    return std::unexpected(completed.error());

  auto status = records::verified_backup_status(prepared->backup_id, exported->size, exported->digest,
                                                platform::default_clock());
  // The backup exists and the coordinator verified it: a status file that cannot be written does
  // not make it a failure. The answer says so, and the earlier status file stays as it was.
  if (auto written = write_hosted_backup_status(status); !written)
    status.detail = "The backup is verified, but this computer could not save its status: " + written.error();
  return status;
}

std::filesystem::path staged_backup_path(const std::filesystem::path& backups_folder) {
  return backups_folder /
         (".backup-" + platform::temporary_writer_tag() + "-" + std::to_string(unix_now_secs()) + ".ciphertext");
}

std::size_t remove_abandoned_staged_backups(const std::filesystem::path& backups_folder) {
  return platform::remove_abandoned_temporaries(backups_folder, ".backup-", ".ciphertext", platform::OwnTemporaries::removed,
                                              platform::TemporaryOwners::this_account);
}

std::expected<std::string, std::string> cell_backup_create_hosted(std::string_view base) {
  std::lock_guard lock(cell_backup_lock());
  auto cell = load_cell_config_and_secrets();
  if (!cell) return std::unexpected(localized(cell.error()));
  auto token = clients::stored_session_token(base);
  if (!token)
    return std::unexpected(
        foundation::native_text("native.cell_backup.sign_in_to_create", "Sign in before creating a hosted Cell backup"));
  auto key = load_recovery_key(cell->cell_id);
  if (!key) return std::unexpected(key.error());
  auto folder = backups_dir();
  if (!folder) return std::unexpected(folder.error());
  remove_abandoned_staged_backups(*folder);

  HostedBackupRun run{*cell, std::string(base), *token, *key, staged_backup_path(*folder), -1};
  // Created new and private; a file already at that name (or a link there) is refused.
  run.staged_fd = platform::open_with_mode(run.staged_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (run.staged_fd < 0) return std::unexpected("stage encrypted Cell backup: " + system_cause(errno));
  // The staged file goes however the run ends, an exception included.
  struct RemoveStaged {
    std::filesystem::path path;
    ~RemoveStaged() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  } remove_staged{run.staged_path};
  auto status = create_hosted_backup(std::move(run));
  if (!status) return std::unexpected(localized(status.error()));
  return backup_status_json(*status);
}

std::expected<std::string, std::string> cell_backup_list_hosted(std::string_view base) {
  auto token = clients::stored_session_token(base);
  if (!token)
    return std::unexpected(
        foundation::native_text("native.cell_backup.sign_in_to_list", "Sign in before listing Cell recovery backups"));
  auto backups = records::list_verified_hosted_backups(cell_coordinator_call(std::string(base), *token));
  if (!backups) return std::unexpected(localized(backups.error()));
  return records::hosted_backups_to_json(*backups);
}

}  // namespace quelby::cell
