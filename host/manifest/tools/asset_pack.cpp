// Build step: turns the interface's output folder into the program's embedded asset table, a
// C++ source with one brotli stream per file, the script hashes and the page list.
//   quelby_asset_pack <dist folder> <output .cpp>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "host/manifest/web_assets.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int window_bits = 22;

bool read_file(const fs::path& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool compress(const std::vector<uint8_t>& data, std::vector<uint8_t>& out) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, window_bits, BROTLI_MODE_GENERIC, data.size(),
                             data.data(), &size, out.data())) {
    return false;
  }
  out.resize(size);
  return true;
}

std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: quelby_asset_pack <dist folder> <output .cpp>\n");
    return 64;
  }
  const fs::path dist = argv[1];
  std::vector<std::string> paths;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) {
      paths.push_back("/" + fs::relative(it->path(), dist).generic_string());
    }
  }
  if (ec) {
    std::fprintf(stderr, "cannot read %s: %s\n", dist.c_str(), ec.message().c_str());
    return 1;
  }
  std::sort(paths.begin(), paths.end());

  std::ostringstream src;
  src << "// Generated from the interface's build output; do not edit.\n"
         "#include \"host/manifest/web_assets.hpp\"\n\n"
         "namespace quelby::manifest {\nnamespace {\n";
  std::vector<std::string> script_hashes, pages;
  for (size_t i = 0; i < paths.size(); ++i) {
    std::vector<uint8_t> data, packed;
    if (!read_file(dist / paths[i].substr(1), data) || !compress(data, packed)) {
      std::fprintf(stderr, "cannot pack %s\n", paths[i].c_str());
      return 1;
    }
    if (paths[i].ends_with(".js")) script_hashes.push_back(quelby::manifest::script_hash_source(data));
    if (paths[i].ends_with(".html")) pages.push_back(paths[i]);
    src << "const uint8_t asset_" << i << "[] = {";
    for (size_t b = 0; b < packed.size(); ++b) {
      src << (b % 24 == 0 ? "\n    " : "") << static_cast<unsigned>(packed[b]) << ',';
    }
    src << "\n};\n";
  }
  src << "}  // namespace\n\nWebAssetTable embedded_web_assets() {\n  WebAssetTable table;\n";
  for (size_t i = 0; i < paths.size(); ++i) {
    src << "  table.assets.push_back({\"" << escape(paths[i]) << "\", asset_" << i << "});\n";
  }
  for (const auto& hash : script_hashes) src << "  table.script_hashes.push_back(\"" << hash << "\");\n";
  for (const auto& page : pages) src << "  table.page_hashes[\"" << escape(page) << "\"];\n";
  src << "  return table;\n}\n\n}  // namespace quelby::manifest\n";

  // Rewrite only on change, so an unchanged interface does not recompile the table.
  const fs::path output = argv[2];
  std::string text = src.str();
  std::ifstream old(output, std::ios::binary);
  std::string previous((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  if (previous == text) return 0;
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << text;
  return out ? 0 : 1;
}
