#include "host/packs/exo_runtime.hpp"

#include <array>
#include <cerrno>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/common/small_helpers.hpp"
#include "host/foundation/json_record.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/unicode.hpp"
#include "platform/clock.hpp"
#include "platform/hex.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "quelby/build_settings.hpp"

namespace quelby::packs {

namespace fs = std::filesystem;
using records::exo_runtime::PackageManifest;

namespace {

constexpr std::size_t kHashBlock = 1u << 20;

std::string errno_text(int error) { return std::system_category().message(error); }

std::expected<std::string, std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("read " + path.string() + ": " + errno_text(errno ? errno : ENOENT));
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("read " + path.string() + ": " + errno_text(errno));
  return out;
}

std::uint64_t unix_now() {
  auto since = platform::default_clock().now_system().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

std::expected<fs::path, std::string> exo_folder() {
  auto home = platform::user_home_dir();
  if (!home || !foundation::is_valid_utf8(home->string())) return std::unexpected(std::string("no $HOME"));
  return *home / ".k2k" / "llama" / "engines" / "exo";
}

std::expected<std::string, std::string> exo_file_sha256(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("open " + path.string() + ": " + errno_text(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  std::string buffer(kHashBlock, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return std::unexpected("read " + path.string() + ": " + errno_text(error));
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

std::expected<void, std::string> verify_exo_runtime(const fs::path& runtime, std::string_view expected_sha256) {
  fs::path manifest_path = runtime / exo_manifest_name;
  auto text = read_whole(manifest_path);
  if (!text) return std::unexpected(text.error());
  auto manifest = records::exo_runtime::parse_exo_runtime_manifest(*text);
  if (!manifest) return std::unexpected("parse " + manifest_path.string() + ": " + manifest.error());
  if (manifest->release != exo_wanted_release)
    return std::unexpected("runtime release " + manifest->release + " is not " + std::string(exo_wanted_release));
  if (manifest->runtime_sha256 != expected_sha256)
    return std::unexpected(std::string("runtime manifest digest does not match the signed package"));
  auto executable = exo_file_sha256(runtime / "exo");
  if (!executable) return std::unexpected(executable.error());
  if (*executable != expected_sha256)
    return std::unexpected(std::string("exo executable checksum does not match the signed package"));
  return {};
}

std::expected<std::string, std::string> read_installed_exo_digest(const fs::path& runtime,
                                                                  const PackageManifest& package) {
  std::ifstream in(runtime / exo_manifest_name, std::ios::binary);
  if (!in) return std::unexpected("read installed runtime manifest: " + errno_text(errno ? errno : ENOENT));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto manifest = records::exo_runtime::parse_exo_runtime_manifest(text);
  if (!manifest) return std::unexpected("parse installed runtime manifest: " + manifest.error());
  if (auto verified = verify_exo_runtime(runtime, package.runtime_sha256); !verified)
    return std::unexpected(verified.error());
  return manifest->runtime_sha256;
}

std::expected<void, std::string> extract_with_tar(const fs::path& archive, const fs::path& into) {
  platform::ProcessOptions options;
  options.program = std::string(system_tar);
  options.args = {"-xzf", archive.string(), "-C", into.string()};
  options.env_set = {{"LC_ALL", "C"}, {"LANG", "C"}};
  options.stdout_target = platform::StdioTarget::null_device();
  options.stderr_target = platform::StdioTarget::pipe();
  auto process = platform::start_process(options);
  if (!process) return std::unexpected(process.error().message);
  std::string errors;
  int fd = process->stderr_pipe();
  std::array<char, 4096> chunk{};
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Only the start of a long complaint is kept.
    if (errors.size() < (64u << 10)) errors.append(chunk.data(), static_cast<std::size_t>(n));
  }
  auto status = process->wait();
  if (!status) return std::unexpected(status.error().message);
  if (!status->success())
    return std::unexpected(std::string(foundation::trim_unicode_white_space(foundation::utf8_lossy(errors))));
  return {};
}

std::expected<std::string, std::string> install_exo_runtime(const fs::path& folder, const fs::path& archive,
                                                            const PackageManifest& package) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("create " + folder.string() + ": " + ec.message());
  const fs::path target = folder / exo_wanted_release;
  const fs::path staging = folder / (".install-" + std::to_string(::getpid()));
  if (fs::exists(fs::symlink_status(staging, ec))) {
    // A link at the staging path goes itself; only a real folder is emptied.
    if (auto removed = common::remove_temporary_path(staging))
      return std::unexpected("clear stale exo staging directory: " + *removed);
  }
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected("create exo staging directory: " + ec.message());
  common::TemporaryPathGuard staging_guard(staging);

  if (auto extracted = extract_with_tar(archive, staging); !extracted)
    return std::unexpected("extract exo runtime pack: " + extracted.error());
  if (auto verified = verify_exo_runtime(staging, package.runtime_sha256); !verified)
    return std::unexpected(verified.error());
  const fs::path previous = folder / (std::string(exo_wanted_release) + ".previous");
  if (fs::exists(fs::symlink_status(previous, ec))) {
    if (auto removed = common::remove_temporary_path(previous))
      return std::unexpected("clear previous exo rollback: " + *removed);
  }
  bool had_target = fs::exists(fs::symlink_status(target, ec));
  if (had_target && ::rename(target.c_str(), previous.c_str()) != 0)
    return std::unexpected("stage previous exo runtime: " + errno_text(errno));
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    int error = errno;
    if (had_target) ::rename(previous.c_str(), target.c_str());
    return std::unexpected("activate exo runtime: " + errno_text(error));
  }
  return "installed signed exo/MLX runtime " + std::string(exo_wanted_release);
}

void write_status_file(const fs::path& folder, std::string_view name, std::string_view text) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::path temporary = folder / (".runtime-status." + std::to_string(::getpid()) + ".tmp");
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool written = true;
  std::string_view rest = text;
  while (written && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) written = false;
    else rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!written || ::fsync(fd) != 0 || ::rename(temporary.c_str(), (folder / name).c_str()) != 0) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return;
  }
  ::close(fd);
}

void write_exo_status(const fs::path& folder, std::string_view state, const std::optional<PackageManifest>& package,
                      const foundation::NativeError& detail) {
  records::exo_runtime::RuntimeStatus status;
  status.engine = std::string(exo_engine_id);
  status.state = std::string(state);
  status.release = std::string(exo_wanted_release);
  status.team_id = std::string(build::apple_team_id);
  if (package) {
    status.release = package->release;
    status.archive_sha256 = package->archive_sha256;
    status.team_id = package->team_id;
    if (auto installed = read_installed_exo_digest(folder / exo_wanted_release, *package)) {
      status.runtime_sha256 = *installed;
      status.code_signing = "developer_id";
    } else {
      status.runtime_sha256 = package->runtime_sha256;
      status.code_signing = package->code_signing;
    }
  }
  status.detail = detail.text;
  status.detail_code = detail.code;
  status.detail_params = detail.params;
  status.updated_at = unix_now();
  write_status_file(folder, exo_status_name, foundation::write_json_text(status, foundation::JsonLayout::pretty));
}

records::RuntimePackStatus exo_pack_status() {
  records::RuntimePackStatus line;
  line.name = foundation::native_text("native.exo.name", "Exo private inference");
  line.state = "unsupported";
  line.release = std::string(exo_wanted_release);
  auto folder = exo_folder();
  if (!folder) return line;
  std::ifstream in(*folder / exo_status_name, std::ios::binary);
  if (!in) return line;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto status = records::exo_runtime::parse_exo_runtime_status(text);
  if (!status) return line;
  line.state = status->state;
  line.release = status->release;
  line.updated_at = status->updated_at;
  line.detail = status->state == "waiting_for_sign_in"
                    ? foundation::native_text("native.exo.waiting_for_sign_in",
                                              "Sign in to download the qualified Exo runtime pack.")
                    : foundation::localize_detail(status->detail_code, status->detail_params, status->detail);
  return line;
}

}  // namespace quelby::packs
