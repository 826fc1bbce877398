// The web interface compiled into the program: every file of the interface's build output as
// one brotli stream, with the script hashes its pages are delivered with.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelby::manifest {

struct WebAsset {
  std::string_view path;  // "/index.html": forward slashes, leading '/'
  std::span<const uint8_t> compressed;
};

struct WebAssetTable {
  // Sorted by path, so lookups are exact binary searches.
  std::vector<WebAsset> assets;
  // "'sha256-<base64>'" of every script file among the assets.
  std::vector<std::string> script_hashes;
  // Further script sources per page; every page has an entry.
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes;

  // The compressed bytes of exactly `path` (case and leading '/' matter).
  std::optional<std::span<const uint8_t>> find(std::string_view path) const;
  // Total of the compressed sizes.
  size_t compressed_size() const;
};

// Decompresses one asset; a broken stream is an internal failure.
std::expected<std::vector<uint8_t>, std::string> decompress_asset(
    std::span<const uint8_t> compressed);

// "'sha256-<base64 of the SHA-256 of data>'", the form a policy's script-src carries.
std::string script_hash_source(std::span<const uint8_t> data);

// The table generated from the interface's build output when the program was built.
WebAssetTable embedded_web_assets();

}  // namespace quelby::manifest
