// The provenance of the running installation ("current Host provenance"): the build-time record
// shipped with the daemon sources, with the digests of the helper programs actually installed
// beside the host, written to ".k2k/host-app-runtime-manifest.json". The comparison with what the
// restarted daemon reports is `records::same_runtime_manifest`.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "host/common/app_handle.hpp"
#include "host/records/provenance.hpp"

namespace quelby::common {

// "daemon-src" in the resource folder, when it holds "pyproject.toml" (any kind of entry).
std::optional<std::filesystem::path> packaged_daemon_source_dir(const std::optional<std::filesystem::path>& resource_dir);
std::optional<std::filesystem::path> packaged_daemon_source_dir(const AppHandle& app);

// The digests of the installed helper programs, by name, or why they cannot be given.
using SidecarDigests = std::function<std::expected<std::map<std::string, std::string>, std::string>()>;

// The record written; none when the application carries no daemon sources (nothing is written);
// or the failure text.
std::expected<std::optional<records::HostRuntimeManifest>, std::string> write_current_host_provenance(
    const AppHandle& app, const SidecarDigests& sidecar_digests);

// True when the text mentions the folder "daemon" or "daemon-releases" in the root.
bool is_inside_daemon_dirs(std::string_view text, const std::filesystem::path& root);

}  // namespace quelby::common
