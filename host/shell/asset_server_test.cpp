/*
 * Runs the asset server against the real embedded web assets, not a made-up table, so these tests
 * also depend on what the web build put in. They cover a page with its policy, other files without
 * one, paths that must not resolve, and the test for the application's own origin.
 */
#include "host/shell/asset_server.hpp"

#include <gtest/gtest.h>

#include "host/manifest/content_security_policy.hpp"

namespace quelby::shell {
namespace {

TEST(AssetServer, PageCarriesProductionPolicyWithScriptHashes) {
  const auto table = manifest::embedded_web_assets();
  AssetResponse page = serve_asset(table, "/index.html", manifest::production_csp);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  // The expected policy is built from the table's shared hashes alone, so a hash of the page's own
  // that altered the policy would show up as a mismatch.
  EXPECT_EQ(page.header("Content-Security-Policy"),
            manifest::policy_with_script_sources(manifest::production_csp, table.script_hashes));
  // Stops the test before the next check reads element 0 of an empty list.
  ASSERT_FALSE(table.script_hashes.empty());
  EXPECT_NE(page.header("Content-Security-Policy").find("script-src 'self' " + table.script_hashes[0]),
            std::string::npos);
  // 15 is the length of "<!doctype html>"; matching it shows the body was unpacked.
  EXPECT_EQ(std::string(page.body.begin(), page.body.end()).substr(0, 15), "<!doctype html>");
}

TEST(AssetServer, FilesGetTheirTypesAndNoPolicy) {
  const auto table = manifest::embedded_web_assets();
  struct Case {
    std::string path;
    const char* type;
  };
  // The bundler tags the names under /assets/; find them by their ending.
  auto built = [&](std::string_view ending) {
    for (const auto& asset : table.assets) {
      if (asset.path.starts_with("/assets/") && asset.path.ends_with(ending)) return std::string(asset.path);
    }
    // A file that was not built yields a path that cannot be found, so the loop below fails with a
    // 404 naming the ending.
    return std::string("/assets/missing") + std::string(ending);
  };
  for (const auto& c : {Case{"/quelby-appearance.js", "text/javascript; charset=utf-8"},
                        Case{built(".css"), "text/css; charset=utf-8"},
                        Case{built(".woff2"), "font/woff2"},
                        Case{"/quelby-mark.svg", "image/svg+xml"},
                        Case{"/quelby-touch-icon.png", "image/png"}}) {
    AssetResponse file = serve_asset(table, c.path, manifest::production_csp);
    EXPECT_EQ(file.status, 200) << c.path;
    EXPECT_EQ(file.content_type, c.type) << c.path;
    EXPECT_EQ(file.header("Content-Security-Policy"), "") << c.path;
    EXPECT_FALSE(file.body.empty()) << c.path;
  }
}

TEST(AssetServer, UnknownPathIsNotFound) {
  const auto table = manifest::embedded_web_assets();
  // Lookup is by exact name: case counts, and ".." is not resolved, even though "/index.html"
  // itself exists.
  for (const char* path : {"/missing.js", "/INDEX.HTML", "/assets/../index.html"}) {
    AssetResponse missing = serve_asset(table, path, manifest::production_csp);
    EXPECT_EQ(missing.status, 404) << path;
    EXPECT_EQ(missing.reason, "Not Found");
    EXPECT_EQ(std::string(missing.body.begin(), missing.body.end()),
              std::string("404 not found: ") + path);
  }
}

TEST(AssetServer, AppOrigin) {
  EXPECT_TRUE(is_app_url("quelby://localhost/index.html"));
  EXPECT_TRUE(is_app_url("quelby://localhost"));
  // Shares the whole origin as a prefix, but the next character is a dot, so it is a different
  // host.
  EXPECT_FALSE(is_app_url("quelby://localhost.evil.example/index.html"));
  EXPECT_FALSE(is_app_url("https://localhost/index.html"));
}

}  // namespace
}  // namespace quelby::shell
