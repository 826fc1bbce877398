#include "host/packs/exo_runtime.hpp"

#include "host/packs/pack_install.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/common/small_helpers.hpp"
#include "host/foundation/json_record.hpp"
#include "host/packs/runtime_pack.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/unicode.hpp"
#include "platform/bounded_log.hpp"
#include "platform/clock.hpp"
#include "platform/hex.hpp"
#include "platform/known_folders.hpp"
#include "platform/proc_tables.hpp"
#include "platform/process.hpp"
#include "quelby/build_settings.hpp"

namespace quelby::packs {

namespace fs = std::filesystem;
using records::exo_runtime::PackageManifest;

namespace {

std::string errno_text(int error) { return std::system_category().message(error); }

std::expected<std::string, std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("read " + path.string() + ": " + errno_text(errno ? errno : ENOENT));
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("read " + path.string() + ": " + errno_text(errno));
  return out;
}

// A runtime folder that an installation put here: a real folder (never a link) named as a
// release, holding the runtime's manifest.
bool is_installed_runtime_folder(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  if (name.starts_with('.') || name.ends_with(".removing") || !is_release_name(name)) return false;
  std::error_code ec;
  if (entry.symlink_status(ec).type() != fs::file_type::directory) return false;
  return fs::symlink_status(entry.path() / exo_manifest_name, ec).type() == fs::file_type::regular;
}

// The mount points of this process's view of the files, their octal escapes undone; none when
// the table cannot be read whole (within its cap and limit): a mount in what was not read would be
// walked into.
std::optional<std::vector<std::string>> mount_points() {
  const platform::ProcTableText table = platform::read_proc_table("/proc/self/mountinfo", platform::proc_look_deadline());
  if (!table.whole) return std::nullopt;
  std::vector<std::string> points;
  platform::for_each_table_line(table, [&](std::string_view line) {
    std::istringstream fields{std::string(line)};
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) return;
    // The table writes a space, tab, line end or backslash in a name as "\" and three octal digits.
    auto octal = [&](std::size_t at) { return at < point.size() && point[at] >= '0' && point[at] <= '7'; };
    std::string plain;
    for (std::size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
        plain += static_cast<char>(((point[i + 1] - '0') << 6) | ((point[i + 2] - '0') << 3) | (point[i + 3] - '0'));
        i += 3;
      } else {
        plain += point[i];
      }
    }
    points.push_back(std::move(plain));
  });
  return points;
}

// Whether a mount lies at `folder` or anywhere below it: what a mount shows (the owner's storage,
// a bind or FUSE mount set there) is not the release's, and a deletion of the release would walk
// into it. Taken for true when it cannot be told.
bool holds_a_mount(const fs::path& folder, const std::optional<std::vector<std::string>>& points) {
  if (!points) return true;
  std::error_code ec;
  const std::string real = fs::canonical(folder, ec).string();
  if (ec || real.empty()) return true;
  return std::ranges::any_of(*points, [&](const std::string& point) {
    return point == real || (point.size() > real.size() && point.starts_with(real) && point[real.size()] == '/');
  });
}

}  // namespace

std::vector<std::string> remove_earlier_exo_releases(const fs::path& folder) {
  const std::string wanted(exo_wanted_release);
  const std::string rollback = wanted + ".previous";
  // Removals of earlier runs that were cut short go first: under the removal name nothing is kept.
  common::finish_removals_in(folder);
  std::vector<fs::path> earlier;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == wanted || name == rollback || !is_installed_runtime_folder(*it)) continue;
    earlier.push_back(it->path());
  }
  const auto points = earlier.empty() ? std::nullopt : mount_points();
  std::vector<fs::path> unmounted;
  for (const fs::path& runtime : earlier) {
    if (holds_a_mount(runtime, points)) {
      std::cerr << "earlier exo runtime " << platform::outside_text(foundation::utf8_lossy(runtime.filename().native()))
                << " not removed yet: a mount lies in it, or the mounts cannot be read" << std::endl;
      continue;
    }
    unmounted.push_back(runtime);
  }
  // Through a rename aside: a release half removed is never read, nor put back, as a runtime. All
  // at once, so that the folder is flushed once for all of them, not once a release.
  const auto failures = common::remove_kept_paths(unmounted);
  std::vector<std::string> removed;
  for (std::size_t i = 0; i < unmounted.size(); ++i) {
    if (failures[i]) {
      std::cerr << "earlier exo runtime "
                << platform::outside_text(foundation::utf8_lossy(unmounted[i].filename().native()))
                << " not removed yet: " << platform::outside_text(*failures[i]) << std::endl;
      continue;
    }
    removed.push_back(unmounted[i].filename().string());
  }
  return removed;
}

std::expected<fs::path, std::string> exo_folder() {
  auto home = platform::user_home_dir();
  if (!home || !foundation::is_valid_utf8(home->string())) return std::unexpected(std::string("no $HOME"));
  return *home / ".k2k" / "llama" / "engines" / "exo";
}

std::expected<std::string, std::string> exo_file_sha256(const fs::path& path) { return file_sha256(path); }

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

std::expected<std::string, std::string> install_exo_runtime(const fs::path& folder, const fs::path& archive,
                                                            const PackageManifest& package) {
  PackInstallTexts texts{"create " + folder.string(),  "clear stale exo staging directory",
                         "create exo staging directory", "extract exo runtime pack",
                         "clear previous exo rollback",  "stage previous exo runtime",
                         "activate exo runtime"};
  auto installed = install_pack_runtime(
      folder, exo_wanted_release, archive,
      [&](const fs::path& staging) { return verify_exo_runtime(staging, package.runtime_sha256); }, texts);
  if (!installed) return std::unexpected(installed.error());
  // Only once the wanted release is in place and verified: until then an earlier one may be the
  // only runtime there is.
  (void)remove_earlier_exo_releases(folder);
  return "installed signed exo/MLX runtime " + std::string(exo_wanted_release);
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
  stamp_status(status, detail, unix_seconds_now());
  // The status only reports; a failed write leaves the earlier one and is said where it is seen.
  const std::string text = foundation::write_json_text(status, foundation::JsonLayout::pretty);
  if (auto written = write_status_file(folder, exo_status_name, text); !written)
    std::cerr << "couldn't write the exo runtime status: " << platform::outside_text(written.error().text())
              << std::endl;
}

records::RuntimePackStatus exo_pack_status() {
  std::optional<records::exo_runtime::RuntimeStatus> stored;
  if (auto folder = exo_folder()) {
    if (auto text = read_whole(*folder / exo_status_name)) {
      if (auto status = records::exo_runtime::parse_exo_runtime_status(*text)) stored = std::move(*status);
    }
  }
  return pack_status_line(foundation::native_text("native.exo.name", "Exo private inference"), exo_wanted_release,
                          stored, "native.exo.waiting_for_sign_in",
                          "Sign in to download the qualified Exo runtime pack.");
}

}  // namespace quelby::packs
