/*
 * Holds the embedded table against the build directory it was made from, then checks exact lookup,
 * the hash text and the failure on a broken stream. The first test walks the files on disk and
 * takes each through find and decompress_asset, so a stale or incomplete table fails there.
 */
#include "host/manifest/web_assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace quelby::manifest {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WebAssets, EveryBuiltFileDecompressesToItsBytes) {
  const WebAssetTable table = embedded_web_assets();
  const fs::path dist = QUELBY_WEB_DIST_DIR;
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (entry.is_regular_file()) files.insert("/" + fs::relative(entry.path(), dist).generic_string());
  }
  ASSERT_FALSE(files.empty());
  // Equal counts, together with the lookup of each file below, also rule out assets that have no
  // file on disk.
  ASSERT_EQ(table.assets.size(), files.size());
  size_t scripts = 0;
  std::set<std::string> expected_hashes;
  for (const auto& path : files) {
    auto compressed = table.find(path);
    ASSERT_TRUE(compressed) << path;
    auto bytes = decompress_asset(*compressed);
    ASSERT_TRUE(bytes) << path << ": " << bytes.error();
    // The leading slash has to go: joining dist with an absolute path would drop dist.
    auto source = read_file(dist / path.substr(1));
    EXPECT_EQ(*bytes, source) << path;
    if (path.ends_with(".js")) {
      ++scripts;
      expected_hashes.insert(script_hash_source(source));
    }
  }
  // The list has one entry per script file, while the set merges scripts of equal content, so the
  // count and the values are compared separately.
  EXPECT_EQ(table.script_hashes.size(), scripts);
  EXPECT_EQ(std::set<std::string>(table.script_hashes.begin(), table.script_hashes.end()),
            expected_hashes);
  for (const auto& hash : table.script_hashes) {
    // 8 characters of "'sha256-", 44 of base64 and the closing quote make 53. A 32-byte digest
    // leaves two bytes after ten groups of three, hence the single '=' of padding.
    EXPECT_EQ(hash.size(), 53u);
    EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("='")) << hash;
  }
  EXPECT_GT(table.compressed_size(), 0u);
}

TEST(WebAssets, PageHashesHaveTheIndexPage) {
  const WebAssetTable table = embedded_web_assets();
  ASSERT_EQ(table.page_hashes.count("/index.html"), 1u);
  // The entry must exist and be empty, which is different from a page that is missing from the
  // map.
  EXPECT_TRUE(table.page_hashes.at("/index.html").empty());
}

TEST(WebAssets, OnlyExactPathsAreFound) {
  const WebAssetTable table = embedded_web_assets();
  for (std::string_view path : {"index.html", "/INDEX.html", "/index.htm", "/", "",
                                "/missing.js", "/assets/", "/../index.html"}) {
    EXPECT_FALSE(table.find(path).has_value()) << path;
  }
}

TEST(WebAssets, ScriptHashOfKnownInput) {
  // SHA-256 of the empty input, a value anyone can check.
  EXPECT_EQ(script_hash_source({}), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

TEST(WebAssets, BrokenStreamIsAnError) {
  const uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00};
  EXPECT_FALSE(decompress_asset(garbage).has_value());
}

}  // namespace
}  // namespace quelby::manifest
