/*
 * Makes the current provenance record from the bundled one, and tells whether a text mentions the
 * daemon folders. The writer is a chain of early returns: find the sources, the data home and the
 * digests, then read, parse and check the bundled record. Creating the target's folder is its
 * first change on disk, so a refusal before that leaves an earlier record as it was.
 */
#include "host/common/host_provenance.hpp"
#include "host/common/own_paths.hpp"

#include <sys/stat.h>

#include <system_error>

#include "host/common/launch_agent.hpp"
#include "host/common/small_helpers.hpp"
#include "host/foundation/unicode.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"

namespace quelby::common {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view build_provenance_file = "_host_runtime_manifest.json";
constexpr std::string_view current_provenance_file = "host-app-runtime-manifest.json";
constexpr std::size_t provenance_read_cap = 1 << 20;
constexpr std::uint8_t current_schema = 2;
constexpr std::size_t expected_sidecars = 2;

bool blank(std::string_view text) { return foundation::trim_unicode_white_space(text).empty(); }

}  // namespace

std::optional<fs::path> packaged_daemon_source_dir(const std::optional<fs::path>& resource_dir) {
  if (!resource_dir) return std::nullopt;
  fs::path packaged = *resource_dir / "daemon-src";
  struct stat st{};
  // lstat looks at the entry itself, so a link whose target is gone still counts; any failure of
  // the call answers none.
  if (::lstat((packaged / "pyproject.toml").c_str(), &st) != 0) return std::nullopt;
  return packaged;
}

std::optional<fs::path> packaged_daemon_source_dir(const AppHandle& app) {
  return packaged_daemon_source_dir(app.resource_dir());
}

std::expected<std::optional<records::HostRuntimeManifest>, std::string> write_current_host_provenance(
    const AppHandle& app, const SidecarDigests& sidecar_digests) {
  auto sources = packaged_daemon_source_dir(app);
  // Tested before the home lookup, so an application without sources succeeds even where no home
  // folder is known.
  if (!sources) return std::optional<records::HostRuntimeManifest>{};
  auto data = user_data_dir();
  if (!data) return std::unexpected("no $HOME");
  // An error here is reported ahead of any trouble with the bundled record, which has not been
  // read yet.
  auto digests = sidecar_digests();
  if (!digests) return std::unexpected(digests.error());

  auto text = platform::read_file_capped(*sources / agent_package_folder / build_provenance_file, provenance_read_cap);
  if (!text) return std::unexpected("read bundled Host provenance: " + text.error().text());
  auto manifest = records::parse_host_runtime_manifest(*text);
  if (!manifest) return std::unexpected("parse bundled Host provenance: " + manifest.error());
  if (blank(manifest->host_app_version) || blank(manifest->host_app_commit) || blank(manifest->daemon_source_commit)) {
    return std::unexpected("bundled Host provenance is incomplete");
  }
  // Only the number of entries is checked, not their names.
  if (digests->size() != expected_sidecars) {
    return std::unexpected("active Host sidecar provenance is incomplete (expected 2, found " +
                           std::to_string(digests->size()) + ")");
  }
  // Schema and digests are replaced whole: a bundled schema 1 with {"old":"00"} becomes schema 2
  // with just the installed digests.
  manifest->schema = current_schema;
  manifest->sidecar_sha256 = std::move(*digests);

  fs::path target = *data / current_provenance_file;
  if (!target.has_parent_path()) return std::unexpected("current Host provenance has no parent directory");
  std::error_code ec = common::create_folders_with_mode(target.parent_path(), 0755);
  if (ec) {
    return std::unexpected("create current Host provenance directory: " +
                           platform::os_error_from_errno(ec.value()).text());
  }
  std::string json = with_line_feed(records::host_runtime_manifest_to_json(*manifest));
  if (auto written = platform::write_file_atomic(target, json); !written) {
    return std::unexpected("write current Host provenance: " + written.error().text());
  }
  return std::optional(std::move(*manifest));
}

// Compares bytes, so case counts and no path is normalised. The folders are searched for in their
// lossy UTF-8 form, which a text must share to match a root holding invalid bytes.
bool is_inside_daemon_dirs(std::string_view text, const fs::path& root) {
  std::string daemon = foundation::utf8_lossy((root / "daemon").native());
  std::string releases = foundation::utf8_lossy((root / "daemon-releases").native());
  return text.find(daemon) != std::string_view::npos || text.find(releases) != std::string_view::npos;
}

}  // namespace quelby::common
