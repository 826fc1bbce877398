// Answers the application's own origin from the embedded asset table: the file's bytes with
// its content type, a page with the production policy (and the asset table's script hashes),
// and a plain 404 for anything else.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/manifest/web_assets.hpp"

namespace quelby::shell {

// The scheme and host of the application's own pages, e.g. "quelby://localhost/index.html".
inline constexpr std::string_view app_scheme = "quelby";
inline constexpr std::string_view app_origin = "quelby://localhost";

struct AssetResponse {
  int status = 200;
  std::string reason = "OK";
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<uint8_t> body;

  // The value of header `name` (exact case), empty when absent.
  std::string header(std::string_view name) const;
};

// Content type for a path by its extension; "application/octet-stream" when unknown.
std::string content_type_for(std::string_view path);

// Whether `url` is a page of the application's own origin.
bool is_app_url(std::string_view url);

// The answer for a request of `path` (the URL's path: leading '/', no query). `policy` is the
// page policy before hashes are added.
AssetResponse serve_asset(const manifest::WebAssetTable& table, std::string_view path,
                          std::string_view policy);

}  // namespace quelby::shell
