/*
 * Turns a request path into a complete response from the embedded asset table. `serve_asset` looks
 * the path up, unpacks the bytes, picks a content type by extension, and adds a
 * Content-Security-Policy for paths that the table lists as pages. Failures become short
 * plain-text responses, so the caller gets an answer either way. Nothing here keeps state between
 * requests.
 */
#include "host/shell/asset_server.hpp"

#include <array>

#include "host/manifest/content_security_policy.hpp"

namespace quelby::shell {
namespace {

// Error responses carry no headers beyond the content type; the cache and sniffing headers are
// added only to assets that were found.
AssetResponse plain_text(int status, std::string reason, std::string_view text) {
  AssetResponse response;
  response.status = status;
  response.reason = std::move(reason);
  response.content_type = "text/plain; charset=utf-8";
  response.body.assign(text.begin(), text.end());
  return response;
}

}  // namespace

std::string AssetResponse::header(std::string_view name) const {
  // The first match wins, and an empty result can mean either an absent header or an empty value.
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

std::string content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // Matching is case-sensitive. The order of the table does not matter, since no extension in it
  // is the ending of another: "a.mjs" does not end with ".js".
  for (const auto& [extension, type] : types) {
    if (path.ends_with(extension)) return std::string(type);
  }
  return "application/octet-stream";
}

bool is_app_url(std::string_view url) {
  if (!url.starts_with(app_origin)) return false;
  std::string_view rest = url.substr(app_origin.size());
  // The origin must be followed by a slash or by nothing. Without this test a longer host name
  // that merely begins with "localhost" would pass the prefix check.
  return rest.empty() || rest.front() == '/';
}

AssetResponse serve_asset(const manifest::WebAssetTable& table, std::string_view path,
                          std::string_view policy) {
  // Replaced before the lookup, so the content type and the page hashes below are also those of
  // "/index.html".
  if (path.empty() || path == "/") path = "/index.html";
  auto compressed = table.find(path);
  if (!compressed) return plain_text(404, "Not Found", "404 not found: " + std::string(path));
  auto bytes = manifest::decompress_asset(*compressed);
  if (!bytes) return plain_text(500, "Internal Server Error", bytes.error());

  AssetResponse response;
  response.content_type = content_type_for(path);
  response.body = std::move(*bytes);
  auto page = table.page_hashes.find(path);
  if (page != table.page_hashes.end()) {
    // Copied because the table is shared and constant; the page's own hashes are appended to the
    // copy for this response only.
    std::vector<std::string> sources = table.script_hashes;
    sources.insert(sources.end(), page->second.begin(), page->second.end());
    response.headers.emplace_back("Content-Security-Policy",
                                  manifest::policy_with_script_sources(policy, sources));
  }
  // The pages and scripts change with every build; the view must not serve stale copies.
  response.headers.emplace_back("Cache-Control", "no-store");
  // Browsers then keep to the declared type, so a script whose extension is missing from the type
  // table would be refused.
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return response;
}

}  // namespace quelby::shell
