#include "host/packs/runtime_pack.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <unistd.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "quelby/build_settings.hpp"
#include "host/clients/url_text.hpp"
#include "host/common/own_paths.hpp"
#include "host/common/shell_helpers.hpp"
#include "host/common/small_helpers.hpp"
#include "host/foundation/block_pipeline.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/unicode.hpp"
#include "platform/abandoned_files.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/hex.hpp"
#include "platform/security.hpp"
#include "platform/files.hpp"

namespace quelby::packs {

namespace fs = std::filesystem;
using foundation::NativeError;
using Kind = PackDownloadError::Kind;

namespace {

constexpr std::size_t kRehashBuffer = 1u << 20;
// The digest ring: enough blocks that a digest thread the scheduler holds back for a moment does
// not stop the receiving thread, and no more memory than before (each fresh page of it costs a
// page fault, dear on a virtual machine).
constexpr std::size_t kDigestBlockBytes = 2u << 20;
constexpr std::size_t kDigestBlocks = 8;
constexpr std::size_t kCatalogCap = 16u << 20;
constexpr auto kLockPoll = std::chrono::seconds(1);

std::string trim_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

bool is_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::uint64_t size_limit(std::string_view pack) {
  return pack == linux_image_pack ? linux_image_size_limit : pack_size_limit;
}

// A failed file step in the system's own words ("There is not enough space on the disk." for a full
// one), as the owner reads them elsewhere.
std::string errno_text(int error) { return platform::os_error_from_errno(error).text(); }

PackDownloadError failure(Kind kind, NativeError message, bool resumed = false) {
  return PackDownloadError{kind, std::move(message), resumed};
}
PackDownloadError plain(Kind kind, std::string text, bool resumed = false) {
  return failure(kind, NativeError::plain(std::move(text)), resumed);
}

// The partial's name is the catalog's, in a folder a setting may name: what stands there by the time
// it goes may be no file of this download's (a FIFO, a device), and stays.
void delete_quietly(const fs::path& path) { (void)platform::remove_own_file(path); }

// An open descriptor closed on every way out (which also releases its lock).
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int f = -1) : fd(f) {}
  Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  ~Descriptor() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The path names the open file itself: no link, and the same identity.
bool still_names(const fs::path& path, int fd) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec || fs::is_symlink(status)) return false;
  auto at_path = platform::query_file_identity(path);
  auto held = platform::query_descriptor_identity(fd);
  return at_path && held && *at_path == *held;
}

// A link or folder at the partial path goes (a link itself, never its target). A FIFO, a socket or
// a device there is no partial of anyone's: it is refused before it is opened (an open alone may
// block on it or act on the device) and left as it is.
std::expected<void, std::string> clear_unsafe_entry(const fs::path& path) {
  if (auto special = platform::refuse_special_file_at(path); !special) return std::unexpected(special.error().text());
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec || !(fs::is_symlink(status) || fs::is_directory(status))) return {};
  if (auto removed = platform::remove_own_file(path); !removed) return std::unexpected(removed.error().text());
  return {};
}

// Opens and exclusively locks the partial file, waiting while another download holds it.
std::expected<Descriptor, PackDownloadError> open_locked_partial(const fs::path& path) {
  for (;;) {
    if (auto cleared = clear_unsafe_entry(path); !cleared)
      return std::unexpected(plain(Kind::Local, "replace unsafe partial download: " + cleared.error()));
    // Not blocking, and no terminal taken: a node put at the name since the look is refused below.
    Descriptor file(platform::open_with_mode(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
    if (file.fd < 0) return std::unexpected(plain(Kind::Local, "open runtime-pack download: " + errno_text(errno)));
    // flock rather than fcntl locks: two downloads in one process must exclude each other too.
    if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) {
      int error = errno;
      if (error != EWOULDBLOCK && error != EINTR)
        return std::unexpected(plain(Kind::Local, "lock runtime-pack download: " + errno_text(error)));
      file.reset();
      platform::default_clock().sleep_for(kLockPoll);
      continue;
    }
    if (!still_names(path, file.fd)) continue;  // replaced or removed between open and lock
    // A partial that is not the account's own, or that others may write to, is not a prefix of
    // this download to resume: another account could change it under the digest.
    struct stat st {};
    if (::fstat(file.fd, &st) != 0)
      return std::unexpected(plain(Kind::Local, "inspect runtime-pack download: " + errno_text(errno)));
    // Only a plain file is a prefix to resume: the downloaded bytes go nowhere else.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      if (auto removed = platform::remove_own_file(path); !removed)
        return std::unexpected(plain(Kind::Local, "replace unsafe partial download: " + removed.error().text()));
      continue;
    }
    return file;
  }
}

// SHA-256 and the minisign stream verifier over the same bytes.
struct ArchiveCheck {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha{nullptr, EVP_MD_CTX_free};
  std::optional<foundation::MinisignStreamVerifier> minisign;

  static std::expected<ArchiveCheck, std::string> start(const foundation::MinisignSignature& signature,
                                                        const foundation::MinisignPublicKey& key) {
    ArchiveCheck check;
    check.sha.reset(EVP_MD_CTX_new());
    if (!check.sha || EVP_DigestInit_ex(check.sha.get(), EVP_sha256(), nullptr) != 1)
      return std::unexpected(std::string("cannot start the SHA-256 digest"));
    auto verifier = foundation::MinisignStreamVerifier::start(signature, key);
    if (!verifier) return std::unexpected(verifier.error());
    check.minisign.emplace(std::move(*verifier));
    return check;
  }
  void update(std::string_view bytes) {
    update_sha256(bytes);
    minisign->update(bytes);
  }
  void update_sha256(std::string_view bytes) { EVP_DigestUpdate(sha.get(), bytes.data(), bytes.size()); }
  std::string sha256_hex() {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(sha.get(), digest.data(), &length);
    return platform::to_hex(digest);
  }
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Puts what is written on disk as the download goes, a large range at a time and without waiting
// for it, so that the flush at the end finds little left to do instead of a gigabyte of dirty
// pages.
class Writeback {
 public:
  static constexpr std::uint64_t range_bytes = 8u << 20;
  Writeback(int fd, std::uint64_t from) : fd_(fd), start_(from), end_(from) {}
  void wrote(std::size_t bytes) {
    end_ += bytes;
    if (end_ - start_ < range_bytes) return;
    ::sync_file_range(fd_, static_cast<off_t>(start_), static_cast<off_t>(end_ - start_), SYNC_FILE_RANGE_WRITE);
    start_ = end_;
  }

 private:
  int fd_;
  std::uint64_t start_;
  std::uint64_t end_;
};

bool is_visible_header_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

}  // namespace

// ---- catalog check --------------------------------------------------------------------------

bool is_release_name(std::string_view text) {
  // A release name becomes a folder name: "." and ".." would name the folder itself or its parent.
  if (text == "." || text == "..") return false;
  return !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

std::expected<records::PlatformManifest, std::string> verify_pack_catalog(std::string_view catalog,
                                                                          std::string_view base_url,
                                                                          std::string_view pack,
                                                                          std::string_view release,
                                                                          std::string_view platform) {
  auto manifest = records::parse_release_manifest(catalog);
  if (!manifest) return std::unexpected("parse runtime-pack catalog: " + manifest.error());
  if (manifest->version != release)
    return std::unexpected("runtime-pack catalog advertises " + manifest->version + " but this Host requires " +
                           std::string(release));
  auto found = manifest->platforms.find(std::string(platform));
  if (found == manifest->platforms.end())
    return std::unexpected("runtime-pack catalog has no " + std::string(platform) + " artifact");
  const records::PlatformManifest& entry = found->second;
  std::string origin =
      trim_slashes(base_url) + "/app-updates/" + std::string(pack) + "/download/" + std::string(platform) + "?";
  if (!entry.url.starts_with(origin))
    return std::unexpected(std::string("runtime-pack catalog returned an unexpected download origin"));
  if (foundation::trim_unicode_white_space(entry.signature).empty() || !is_digest(entry.archive_sha256) ||
      entry.archive_bytes < 1 || entry.archive_bytes > size_limit(pack) || !entry.package.is_object())
    return std::unexpected(std::string("runtime-pack catalog metadata is incomplete or unsafe"));
  const auto& package = entry.package;
  auto digest = package.find("archive_sha256");
  auto bytes = package.find("archive_bytes");
  auto named = package.find("release");
  std::string package_release =
      named != package.end() && named->is_string() ? named->get<std::string>() : std::string();
  bool agrees = digest != package.end() && digest->is_string() && digest->get_ref<const std::string&>().size() == 64 &&
                digest->get_ref<const std::string&>() == entry.archive_sha256 && bytes != package.end() &&
                bytes->is_number_unsigned() && bytes->get<std::uint64_t>() == entry.archive_bytes &&
                package_release == release;
  if (!agrees) return std::unexpected(std::string("runtime-pack catalog and package metadata disagree"));
  return entry;
}

std::expected<records::PlatformManifest, std::string> parse_pack_catalog(std::string_view catalog,
                                                                         std::string_view base_url,
                                                                         std::string_view pack) {
  auto manifest = records::parse_release_manifest(catalog);
  if (!manifest) return std::unexpected("parse runtime-pack catalog: " + manifest.error());
  if (!is_release_name(manifest->version))
    return std::unexpected(std::string("runtime-pack catalog has an invalid release"));
  return verify_pack_catalog(catalog, base_url, pack, manifest->version, pack_platform_key);
}

std::expected<foundation::MinisignSignature, std::string> decode_pack_signature(std::string_view text) {
  return foundation::decode_minisign_signature_text(text);
}

namespace {
std::expected<void, std::string> verify_signed_bytes(std::string_view bytes, std::string_view signature,
                                                     std::string_view public_key, std::string_view key_label) {
  auto decoded = decode_pack_signature(signature);
  if (!decoded) return std::unexpected(decoded.error());
  auto key = foundation::parse_minisign_public_key(public_key);
  if (!key) return std::unexpected("load " + std::string(key_label) + " public key: " + key.error());
  if (auto verified = foundation::verify_minisign(bytes, *decoded, *key); !verified)
    return std::unexpected("signature verification failed: " + verified.error());
  return {};
}
}  // namespace

std::expected<void, std::string> verify_pack_signature(std::string_view bytes, std::string_view signature,
                                                       std::string_view public_key) {
  return verify_signed_bytes(bytes, signature, public_key, "runtime-pack");
}

std::expected<void, std::string> verify_updater_signature(std::string_view bytes, std::string_view signature,
                                                          std::string_view public_key) {
  return verify_signed_bytes(bytes, signature, public_key, "updater");
}

std::string runtime_pack_public_key() { return std::string(build::runtime_pack_pubkey); }

// ---- files ----------------------------------------------------------------------------------

DownloadedPack::DownloadedPack(fs::path path, std::optional<std::uint64_t> sequence, nlohmann::json package)
    : path_(std::move(path)), sequence_(sequence), package_(std::move(package)) {}

DownloadedPack::DownloadedPack(DownloadedPack&& other) noexcept
    : path_(std::exchange(other.path_, {})), sequence_(other.sequence_), package_(std::move(other.package_)) {}

DownloadedPack& DownloadedPack::operator=(DownloadedPack&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) discard_downloaded_pack(path_);
    path_ = std::exchange(other.path_, {});
    sequence_ = other.sequence_;
    package_ = std::move(other.package_);
  }
  return *this;
}

DownloadedPack::~DownloadedPack() {
  if (!path_.empty()) discard_downloaded_pack(path_);
}

void discard_downloaded_pack(const fs::path& path) { (void)common::remove_temporary_path(path); }

fs::path partial_download_path(const fs::path& folder, std::string_view pack, std::string_view archive_sha256) {
  return folder / ("." + std::string(pack) + "-partial-" + std::string(archive_sha256.substr(0, 32)) + ".tar.gz");
}

fs::path temp_download_path(const fs::path& folder, std::string_view pack) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  return folder / ("." + std::string(pack) + "-download-" + platform::temporary_writer_tag() + "-" + std::to_string(nanos) +
                   ".tar.gz");
}

namespace {

// Gives back the blocks a partial download holds past its bytes (reserved for the rest of the
// archive), so that the free space a resume is checked against is not short by them. The partial
// keeps its bytes and its age.
void give_back_reserved_blocks(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_blksize <= 0) return;
  const auto block = static_cast<std::uint64_t>(st.st_blksize);
  const auto held = static_cast<std::uint64_t>(st.st_blocks) * 512;
  if (held <= (static_cast<std::uint64_t>(st.st_size) + block - 1) / block * block) return;
  if (::ftruncate(fd, st.st_size) != 0) return;
  const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  (void)::futimens(fd, times);
}

// A download that was killed could not give its reservation back: unless a download holds the
// partial now, that is done here.
void release_abandoned_reservation(const fs::path& partial) {
  Descriptor file(::open(partial.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.fd < 0 || ::flock(file.fd, LOCK_EX | LOCK_NB) != 0) return;
  give_back_reserved_blocks(file.fd);
}

}  // namespace

void release_abandoned_reservations(const fs::path& folder, std::string_view pack) {
  const std::string prefix = "." + std::string(pack) + "-partial-";
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    struct stat st {};
    if (!name.starts_with(prefix) || !name.ends_with(".tar.gz")) continue;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    release_abandoned_reservation(it->path());
  }
}

std::optional<std::uint64_t> find_partial_download(const fs::path& folder, std::string_view pack,
                                                   std::string_view archive_sha256) {
  if (!is_digest(archive_sha256)) return std::nullopt;
  const fs::path partial = partial_download_path(folder, pack, archive_sha256);
  struct stat st {};
  if (::lstat(partial.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  release_abandoned_reservation(partial);
  return static_cast<std::uint64_t>(st.st_size);
}

void remove_stale_partial_downloads(const fs::path& folder, std::optional<std::string_view> pack,
                                    const std::optional<fs::path>& keep, std::optional<std::chrono::seconds> min_age) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  // Stepped with a code: a step that fails ends the sweep there rather than throwing.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::string name = entry.path().filename().string();
    if (!foundation::is_valid_utf8(name)) continue;
    bool named = pack ? name.starts_with("." + std::string(*pack) + "-partial-")
                      : name.size() >= 10 && name.starts_with(default_partial_prefix) &&
                            name.find("-partial-") != std::string::npos;
    if (!named || !name.ends_with(".tar.gz")) continue;
    if (keep && entry.path() == *keep) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) {
      (void)platform::remove_own_file(entry.path());  // a link goes; a folder, a FIFO, a socket or a device stays
      continue;
    }
    if (min_age) {
      auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
      auto now = platform::default_clock().now_system();
      if (modified > now || now - modified < *min_age) continue;
    }
    // Not blocking: a FIFO put at the name since the look would hold the open for a writer.
    Descriptor file(::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.fd < 0) continue;
    if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) continue;  // in use
    if (still_names(entry.path(), file.fd)) ::unlink(entry.path().c_str());
  }
}

std::string_view download_failure_stage(std::string_view text) {
  for (std::string_view needle :
       {"checksum mismatch", "signature verification failed", "exceeded its declared size", "size overflow"})
    if (text.find(needle) != std::string_view::npos) return "verify";
  if (text.find("runtime-pack catalog") != std::string_view::npos) return "fetch_catalog";
  return "download";
}

std::optional<std::uint64_t> catalog_sequence(std::string_view catalog) {
  auto manifest = records::parse_release_manifest(catalog);
  if (!manifest) return std::nullopt;
  return manifest->sequence;
}

void report_download_progress(const ProgressCallback& progress, std::uint64_t total, std::uint64_t received,
                              std::optional<std::uint64_t>& last_percent, bool force) {
  if (force) last_percent.reset();
  std::uint64_t scaled = received > UINT64_MAX / 100 ? UINT64_MAX : received * 100;
  std::uint64_t percent = scaled / std::max<std::uint64_t>(total, 1);
  if (last_percent && *last_percent == percent) return;
  last_percent = percent;
  if (progress && *progress) (*progress)(received, total);
}

// ---- one attempt ----------------------------------------------------------------------------

namespace {
thread_local std::stop_token download_stop;

PackDownloadError abandoned_download() { return plain(Kind::Fatal, "runtime-pack download abandoned"); }
}  // namespace

DownloadStopScope::DownloadStopScope(std::stop_token stop) : previous_(std::exchange(download_stop, std::move(stop))) {}
DownloadStopScope::~DownloadStopScope() { download_stop = std::move(previous_); }
bool download_stop_requested() { return download_stop.stop_requested(); }
std::stop_token download_stop_token() { return download_stop; }


std::error_code create_download_folder(const fs::path& folder) {
  return common::make_own_folder(folder, download_folder_mode);
}

std::chrono::seconds download_attempt_limit(std::uint64_t remaining) {
  return download_deadline_grace + std::chrono::seconds(remaining / download_min_average_bytes_per_second);
}

std::expected<DownloadedPack, PackDownloadError> download_runtime_pack(
    PackHttpClient& client, std::string_view base_url, std::string_view pack, std::string_view catalog,
    const std::optional<std::string>& release, const fs::path& download_folder, std::string_view public_key,
    const ProgressCallback& progress) {
  auto entry = release ? verify_pack_catalog(catalog, base_url, pack, *release, pack_platform_key)
                       : parse_pack_catalog(catalog, base_url, pack);
  if (!entry) return std::unexpected(plain(Kind::Fatal, entry.error()));
  auto signature = decode_pack_signature(entry->signature);
  if (!signature) return std::unexpected(plain(Kind::Fatal, signature.error()));
  auto key = foundation::parse_minisign_public_key(public_key);
  if (!key) return std::unexpected(plain(Kind::Fatal, "load runtime-pack public key: " + key.error()));
  const std::uint64_t total = entry->archive_bytes;
  if (total > size_limit(pack))
    return std::unexpected(plain(Kind::Fatal, "runtime-pack catalog metadata is incomplete or unsafe"));

  const fs::path partial = partial_download_path(download_folder, pack, entry->archive_sha256);
  remove_stale_partial_downloads(download_folder, pack, partial, std::nullopt);
  auto locked = open_locked_partial(partial);
  if (!locked) return std::unexpected(locked.error());
  Descriptor file = std::move(*locked);
  auto delete_partial = [&] { delete_quietly(partial); };

  struct stat st {};
  if (::fstat(file.fd, &st) != 0) {
    int error = errno;
    delete_partial();
    return std::unexpected(plain(Kind::Local, "inspect runtime-pack download: " + errno_text(error)));
  }
  std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
  auto truncate_to_zero = [&]() -> std::expected<void, PackDownloadError> {
    if (::ftruncate(file.fd, 0) != 0) {
      int error = errno;
      delete_partial();
      return std::unexpected(plain(Kind::Local, "reset runtime-pack download: " + errno_text(error)));
    }
    return {};
  };
  if (length > total) {
    if (auto reset = truncate_to_zero(); !reset) return std::unexpected(reset.error());
    length = 0;
  }
  const bool resumed = length > 0;
  auto check = ArchiveCheck::start(*signature, *key);
  if (!check) return std::unexpected(plain(Kind::Fatal, "initialize runtime-pack verification: " + check.error()));

  // Re-hash what an earlier attempt left, with one buffer, instead of downloading it again.
  std::uint64_t received = 0;
  if (length > 0) {
    std::string buffer(kRehashBuffer, '\0');
    if (::lseek(file.fd, 0, SEEK_SET) < 0) {
      int error = errno;
      delete_partial();
      return std::unexpected(plain(Kind::Local, "read runtime-pack download: " + errno_text(error)));
    }
    while (received < length) {
      if (download_stop_requested()) return std::unexpected(abandoned_download());
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - received, kRehashBuffer));
      ssize_t n = ::read(file.fd, buffer.data(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        int error = errno;
        delete_partial();
        return std::unexpected(plain(Kind::Local, "read runtime-pack download: " + errno_text(error)));
      }
      if (n == 0) break;
      check->update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      received += static_cast<std::uint64_t>(n);
    }
    if (received < length) {
      delete_partial();
      return std::unexpected(failure(Kind::Retryable,
                                     NativeError::coded("native.runtime_pack.partial_changed",
                                                        "the partial download changed while resuming")));
    }
  }
  std::optional<std::uint64_t> last_percent;
  report_download_progress(progress, total, received, last_percent, true);

  if (received < total) {
    // The blocks reserved below for the rest of the archive are given back when the download stops
    // short: a partial waiting to be resumed holds only its own bytes on disk, also for the free
    // space a resume is checked against.
    struct ReservationRelease {
      int fd;
      const std::uint64_t& received;
      std::uint64_t total;
      ~ReservationRelease() {
        if (received < total) give_back_reserved_blocks(fd);
      }
    } release_reservation{file.fd, received, total};
    std::vector<std::string> headers;
    if (received > 0) headers.push_back("Range: bytes=" + std::to_string(received) + "-");
    const auto attempt_limit = download_attempt_limit(total - received);
    const auto deadline = platform::default_clock().now_steady() + attempt_limit;
    std::optional<PackDownloadError> stopped;
    std::optional<Writeback> writeback;
    // What arrives is written at once, so the file stays a prefix of the archive that a later
    // attempt (also after this process was killed) resumes from; the digests are taken on worker
    // threads in large blocks while the next bytes come in. Starting the disk writes of what is
    // written is a stage of its own too (a block reaches the stages only after its bytes were
    // written), so the receiving thread does not wait while the disk queue takes them.
    foundation::BlockPipeline digests({[&](std::string_view block) {
                                         check->update_sha256(block);
                                         return true;
                                       },
                                       [&](std::string_view block) {
                                         check->minisign->update(block);
                                         return true;
                                       },
                                       [&](std::string_view block) {
                                         if (writeback) writeback->wrote(block.size());
                                         return true;
                                       }},
                                      kDigestBlockBytes, kDigestBlocks);
    auto on_head = [&](const PackHttpHead& head) -> bool {
      if (head.status == 200) {
        if (received > 0) {
          if (auto reset = truncate_to_zero(); !reset) {
            stopped = reset.error();
            return false;
          }
          auto fresh = ArchiveCheck::start(*signature, *key);
          if (!fresh) {
            stopped = plain(Kind::Fatal, "initialize runtime-pack verification: " + fresh.error());
            return false;
          }
          check = std::move(fresh);
          received = 0;
          report_download_progress(progress, total, received, last_percent, true);
        }
      } else if (head.status == 206 && received > 0) {
        std::string range = head.header("Content-Range").value_or("");
        if (!is_visible_header_text(range)) range.clear();
        std::string expected =
            "bytes " + std::to_string(received) + "-" + std::to_string(total - 1) + "/" + std::to_string(total);
        if (range != expected) {
          delete_partial();
          stopped = failure(Kind::Retryable,
                            NativeError::coded("native.runtime_pack.unexpected_resume_position",
                                               "the server resumed at an unexpected position ({range})",
                                               {{"range", common::message_param_text(range)}}));
          return false;
        }
      } else if (head.status == 416) {
        delete_partial();
        stopped = failure(Kind::Retryable, NativeError::coded("native.runtime_pack.resume_refused",
                                                              "the server refused to resume this download"));
        return false;
      } else {
        std::uint16_t s = head.status;
        bool retry = s == 403 || s == 408 || s == 429 || (s >= 500 && s <= 599);
        stopped = plain(retry ? Kind::Retryable : Kind::Fatal, "runtime-pack download returned " + status_with_reason(s));
        return false;
      }
      if (::lseek(file.fd, static_cast<off_t>(received), SEEK_SET) < 0) {
        int error = errno;
        delete_partial();
        stopped = plain(Kind::Local, "write runtime-pack download: " + errno_text(error));
        return false;
      }
      // Reserving the rest of the archive's blocks up front lets the writeback and the flush at the
      // end skip allocating them piece by piece. The size stays that of what arrived, so the file is
      // still a prefix to resume from; a file system without it just allocates as it goes.
      ::fallocate(file.fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(received), static_cast<off_t>(total - received));
      writeback.emplace(file.fd, received);
      return true;
    };
    auto on_chunk = [&](std::string_view chunk) -> bool {
      if (download_stop_requested()) {
        stopped = abandoned_download();
        return false;
      }
      if (platform::default_clock().now_steady() > deadline) {
        stopped = plain(Kind::Retryable, "runtime-pack download was too slow: " + std::to_string(received) + " of " +
                                             std::to_string(total) + " bytes arrived within " +
                                             std::to_string(attempt_limit.count()) + " seconds");
        return false;
      }
      if (chunk.size() > UINT64_MAX - received) {
        stopped = plain(Kind::Integrity, "runtime-pack download size overflow", resumed);
        return false;
      }
      if (received + chunk.size() > total) {
        delete_partial();
        stopped = plain(Kind::Integrity, "runtime-pack download exceeded its declared size", resumed);
        return false;
      }
      received += chunk.size();
      if (!write_all(file.fd, chunk)) {
        int error = errno;
        delete_partial();
        stopped = plain(Kind::Local, "write runtime-pack download: " + errno_text(error));
        return false;
      }
      digests.append(chunk);
      report_download_progress(progress, total, received, last_percent);
      return true;
    };
    auto sent = client.get(entry->url, headers, std::nullopt, on_head, on_chunk, download_stop_token());
    if (stopped) return std::unexpected(*stopped);
    if (download_stop_requested()) return std::unexpected(abandoned_download());
    if (!sent) {
      if (!sent.error().in_body)
        return std::unexpected(
            plain(Kind::Retryable, foundation::transport_error("download runtime pack", sent.error().error)));
      ::fsync(file.fd);  // keep what arrived for the next attempt
      return std::unexpected(plain(Kind::Retryable, "read runtime-pack download: " + sent.error().error.description));
    }
    // The flush runs while the digests take their last blocks.
    if (::fsync(file.fd) != 0) {
      int error = errno;
      delete_partial();
      return std::unexpected(plain(Kind::Local, "flush runtime-pack download: " + errno_text(error)));
    }
    digests.finish();
    if (received < total)
      return std::unexpected(failure(
          Kind::Retryable,
          NativeError::coded("native.runtime_pack.download_stopped_early",
                             "runtime-pack download stopped at {received} of {total} bytes",
                             {{"received", common::message_param_number(received)},
                              {"total", common::message_param_number(total)}})));
  }

  if (check->sha256_hex() != entry->archive_sha256) {
    delete_partial();
    return std::unexpected(plain(Kind::Integrity, "runtime-pack download checksum mismatch", resumed));
  }
  if (auto verified = check->minisign->finish(); !verified) {
    delete_partial();
    return std::unexpected(
        plain(Kind::Integrity, "runtime-pack signature verification failed: " + verified.error(), resumed));
  }
  fs::path finished = temp_download_path(download_folder, pack);
  if (::rename(partial.c_str(), finished.c_str()) != 0) {
    int error = errno;
    delete_partial();
    return std::unexpected(plain(Kind::Local, "finish runtime-pack download: " + errno_text(error)));
  }
  file.reset();
  return DownloadedPack(std::move(finished), catalog_sequence(catalog), entry->package);
}

// ---- catalog fetch and retries --------------------------------------------------------------

std::string pack_catalog_url(std::string_view base_url, std::string_view pack,
                             const std::optional<std::string>& release) {
  std::string url = trim_slashes(base_url) + "/app-updates/" + std::string(pack) + "/manifest";
  // A release can come from a file outside this program; encoded, it cannot add query parameters.
  if (release) url += "?version=" + clients::form_encode(*release);
  return url;
}

std::expected<RuntimePackRelease, std::string> fetch_runtime_pack_release(std::string_view base_url,
                                                                          const std::optional<std::string>& token,
                                                                          std::string_view pack) {
  auto client = PackHttpClient::build({.connect_timeout = std::nullopt, .stall_timeout = std::nullopt, .overall_timeout = catalog_release_timeout});
  if (!client) return std::unexpected(client.error());
  std::string url = pack_catalog_url(base_url, pack, std::nullopt);
  auto answer = (*client)->get_text(url, token, kCatalogCap);
  if (!answer) {
    if (answer.error().in_body) return std::unexpected(answer.error().error.description);
    return std::unexpected(foundation::transport_error("reach runtime-pack catalog", answer.error().error));
  }
  if (answer->head.status == 401)
    return std::unexpected(foundation::tag_host_error("the coordinator session expired; sign in again",
                                                      foundation::host_error_code::signed_out));
  if (answer->head.status >= 400 && answer->head.status <= 599)
    return std::unexpected("HTTP status " + status_with_reason(answer->head.status) + " for " + url);
  std::string text = foundation::utf8_lossy(answer->body);
  auto entry = parse_pack_catalog(text, base_url, pack);
  if (!entry) return std::unexpected(entry.error());
  auto release = entry->package.find("release");
  if (release == entry->package.end() || !release->is_string())
    return std::unexpected(foundation::localize_message(
        NativeError::coded("native.runtime_pack.release_missing", "Missing runtime release")));
  return RuntimePackRelease{release->get<std::string>(), catalog_sequence(text), entry->archive_sha256,
                            entry->archive_bytes};
}

namespace {

std::expected<DownloadedPack, PackDownloadError> attempt_download(
    PackHttpClient& client, std::string_view base_url, const std::optional<std::string>& token,
    std::string_view pack, const std::optional<std::string>& release, const fs::path& folder,
    std::string_view public_key, const ProgressCallback& progress) {
  auto answer = client.get_text(pack_catalog_url(base_url, pack, release), token, kCatalogCap, download_stop_token());
  if (download_stop_requested()) return std::unexpected(abandoned_download());
  if (!answer) {
    if (answer.error().in_body)
      return std::unexpected(plain(Kind::Retryable, "read runtime-pack catalog: " + answer.error().error.description));
    return std::unexpected(
        plain(Kind::Retryable, foundation::transport_error("reach runtime-pack catalog", answer.error().error)));
  }
  std::uint16_t status = answer->head.status;
  if (status == 401)
    return std::unexpected(plain(Kind::Fatal, foundation::tag_host_error("the coordinator session expired; sign in again",
                                                                         foundation::host_error_code::signed_out)));
  if (status < 200 || status > 299) {
    bool retry = status == 408 || status == 429 || (status >= 500 && status <= 599);
    return std::unexpected(
        plain(retry ? Kind::Retryable : Kind::Fatal, "runtime-pack catalog returned " + status_with_reason(status)));
  }
  return download_runtime_pack(client, base_url, pack, foundation::utf8_lossy(answer->body), release, folder,
                               public_key, progress);
}

}  // namespace

namespace {

// The attempts and the waits between them; the failure keeps what kind it is.
std::expected<DownloadedPack, PackDownloadError> download_with_retries(
    std::string_view base_url, const std::optional<std::string>& token, std::string_view pack,
    const std::optional<std::string>& release, const fs::path& download_folder, std::string_view public_key,
    const ProgressCallback& progress, const RetryNotice& retry_notice) {
  // The verified archive is read again from this folder by path: it is the account's alone, made
  // owner-only whatever the umask, and never one that another account owns or may write to.
  if (std::error_code made = create_download_folder(download_folder))
    return std::unexpected(plain(Kind::Local, "create runtime-pack download directory: " +
                                                  platform::os_error_from_errno(made.value()).text()));
  // Leftovers of older runs: partial files untouched for a week.
  remove_stale_partial_downloads(download_folder, std::nullopt, std::nullopt, std::chrono::seconds(604800));
  auto client = PackHttpClient::build({.connect_timeout = download_connect_timeout,
                                       .stall_timeout = download_stall_timeout,
                                       .overall_timeout = std::nullopt});
  if (!client) return std::unexpected(plain(Kind::Fatal, "create runtime download client: " + client.error()));
  std::uint32_t attempt = 1;
  bool restarted = false;
  for (;;) {
    if (download_stop_requested()) return std::unexpected(abandoned_download());
    auto result = attempt_download(**client, base_url, token, pack, release, download_folder, public_key, progress);
    if (result) return std::move(*result);
    PackDownloadError& error = result.error();
    if (error.kind == Kind::Retryable) {
      if (attempt >= max_download_attempts)
        return std::unexpected(failure(
            Kind::Retryable,
            NativeError::coded("native.runtime_pack.download_interrupted",
                               "{message}. The download was interrupted; what has arrived is kept, so trying again "
                               "continues from there",
                               {{"message", foundation::clone_native_error(error.message)}})));
      auto wait = download_retry_waits[std::min<std::uint32_t>(attempt - 1, 3)];
      ++attempt;
      if (retry_notice && *retry_notice)
        (*retry_notice)(attempt, max_download_attempts, largest_partial_download_size(download_folder, pack));
      platform::default_clock().sleep_for(wait, download_stop_token());
      continue;
    }
    if (error.kind == Kind::Integrity && error.resumed && !restarted) {
      restarted = true;  // the bad partial is gone: the repeat starts from the first byte
      continue;
    }
    return std::unexpected(std::move(error));
  }
}

}  // namespace

std::expected<DownloadedPack, NativeError> download_runtime_pack_with_retries(
    std::string_view base_url, const std::optional<std::string>& token, std::string_view pack,
    const std::optional<std::string>& release, const fs::path& download_folder, std::string_view public_key,
    const ProgressCallback& progress, const RetryNotice& retry_notice) {
  auto downloaded =
      download_with_retries(base_url, token, pack, release, download_folder, public_key, progress, retry_notice);
  if (!downloaded) return std::unexpected(std::move(downloaded.error().message));
  return std::move(*downloaded);
}

std::expected<DownloadedPack, std::string> download_pack_telling_local_failures(
    std::string_view base_url, const std::optional<std::string>& token, std::string_view pack,
    const std::optional<std::string>& release, const fs::path& download_folder, std::string_view public_key,
    const ProgressCallback& progress) {
  auto downloaded = download_with_retries(base_url, token, pack, release, download_folder, public_key, progress, nullptr);
  if (downloaded) return std::move(*downloaded);
  if (downloaded.error().kind != Kind::Local) return std::unexpected(std::string("runtime-pack download unavailable"));
  return std::unexpected(foundation::localize_message(std::move(downloaded.error().message)));
}

std::expected<DownloadedPack, NativeError> fetch_runtime_pack(std::string_view base_url,
                                                              const std::optional<std::string>& token,
                                                              std::string_view pack,
                                                              const std::optional<std::string>& release,
                                                              const fs::path& download_folder) {
  return download_runtime_pack_with_retries(base_url, token, pack, release, download_folder,
                                            runtime_pack_public_key(), nullptr, nullptr);
}

std::expected<DownloadedPack, std::string> fetch_pack_catalog_and_download(
    std::string_view base_url, const std::optional<std::string>& token, std::string_view pack,
    const std::optional<std::string>& release, const fs::path& download_folder, const ProgressCallback& progress) {
  return download_pack_telling_local_failures(base_url, token, pack, release, download_folder,
                                              runtime_pack_public_key(), progress);
}

std::uint64_t largest_partial_download_size(const fs::path& folder, std::string_view pack) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::uint64_t largest = 0;
  // Stepped with a code: a step that fails ends the count there rather than throwing.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    if (!is_partial_download_of(pack, entry.path())) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    largest = std::max(largest, static_cast<std::uint64_t>(st.st_size));
  }
  return largest;
}

bool is_partial_download_of(std::string_view pack, const fs::path& entry) {
  std::string name = entry.filename().string();
  return foundation::is_valid_utf8(name) && name.starts_with("." + std::string(pack) + "-partial-");
}

}  // namespace quelby::packs
