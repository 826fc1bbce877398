/*
 * Builds the context once from the embedded assets and compares its parts with literal values, so
 * a changed build constant or default has to be changed here as well. The updater key is checked
 * at two levels: the extracted key line, then the whole decoded file with the identifier inside
 * the key. The last tests leave the shared context aside and exercise version parsing and the
 * joining of script sources into a policy.
 */
#include "host/manifest/application_context.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>

#include "host/manifest/content_security_policy.hpp"

namespace quelby::manifest {
namespace {

// Built on first use and then shared by the tests; it is const, so no test can disturb what
// another one reads.
const ApplicationContext& context() {
  static const ApplicationContext built = build_application_context(embedded_web_assets());
  return built;
}

TEST(ApplicationContext, IdentityAndPackageInformation) {
  const auto& id = context().config.identity;
  EXPECT_EQ(id.product_name, "Quelby Host");
  EXPECT_EQ(id.main_binary_name, "Quelby Host");
  EXPECT_EQ(id.version, "0.2.557");
  EXPECT_EQ(id.identifier, "com.tarnholt.k2k.host");
  EXPECT_EQ(id.identifier.size(), 21u);

  const auto& pkg = context().package_info;
  EXPECT_EQ(pkg.name, "Quelby Host");
  EXPECT_EQ(pkg.version, (SemanticVersion{0, 2, 557, "", ""}));
  EXPECT_EQ(pkg.authors, "Tarnholt");
  EXPECT_EQ(pkg.description,
            "Quelby Host \xE2\x80\x94 run Quelby agents securely on macOS or Linux");
  // The size counts bytes: the dash takes three in UTF-8, so the 58 characters make 60.
  EXPECT_EQ(pkg.description.size(), 60u);
  EXPECT_EQ(pkg.package_name, "k2k-host-app");
}

TEST(ApplicationContext, OneHiddenMainWindow) {
  ASSERT_EQ(context().config.windows.size(), 1u);
  const WindowDefinition* w = context().window("main");
  // An assertion that ends the test here keeps the lines below from reading through a null
  // pointer.
  ASSERT_NE(w, nullptr);
  // The command grants name this label too, but a grant does not define a window, so the lookup
  // finds none.
  EXPECT_EQ(context().window("apprentice"), nullptr);
  EXPECT_EQ(w->page, "index.html");
  EXPECT_EQ(w->title, "Quelby Host");
  EXPECT_EQ(w->inner_size, (LogicalSize{520, 760}));
  EXPECT_EQ(w->min_inner_size, (LogicalSize{460, 640}));
  EXPECT_FALSE(w->max_inner_size.has_value());
  EXPECT_TRUE(w->create_at_start);
  EXPECT_FALSE(w->visible);
  EXPECT_FALSE(w->centered);
  // main_window_definition sets none of the fields checked from here on, so these lines pin the
  // defaults of WindowDefinition itself.
  EXPECT_TRUE(w->resizable && w->maximizable && w->minimizable && w->closable);
  EXPECT_TRUE(w->decorations && w->shadow && w->focused && w->focusable && w->drag_drop);
  EXPECT_TRUE(w->link_previews && w->general_autofill);
  EXPECT_FALSE(w->overlay_scrollbars || w->fullscreen || w->maximized || w->transparent);
  EXPECT_FALSE(w->always_on_top || w->always_on_bottom || w->all_workspaces);
  EXPECT_FALSE(w->content_protected || w->skip_taskbar || w->without_redirection_bitmap);
  EXPECT_FALSE(w->hidden_title || w->accept_first_mouse || w->app_bound_domains_only ||
               w->input_accessory_view_disabled);
  EXPECT_FALSE(w->incognito || w->zoom_hotkeys || w->browser_extensions || w->https_scheme ||
               w->scripts_disabled);
}

TEST(ApplicationContext, SecurityPoliciesAndBuildLocations) {
  const auto& security = context().config.security;
  EXPECT_EQ(security.production,
            "default-src 'self'; base-uri 'none'; object-src 'none'; frame-ancestors 'none'; "
            "form-action 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src "
            "'self' data:; img-src 'self' asset: http://asset.localhost data: blob:; media-src "
            "'self' asset: http://asset.localhost blob:; connect-src 'self' ipc: "
            "http://ipc.localhost https: wss:; frame-src 'none'; worker-src 'self' blob:");
  EXPECT_EQ(security.production.size(), 387u);
  EXPECT_EQ(security.development,
            "default-src 'self'; base-uri 'none'; object-src 'none'; frame-ancestors 'none'; "
            "form-action 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src "
            "'self' data:; img-src 'self' asset: http://asset.localhost data: blob:; media-src "
            "'self' asset: http://asset.localhost blob:; connect-src 'self' ipc: "
            "http://ipc.localhost http://localhost:* ws://localhost:* https: wss:; frame-src "
            "'none'; worker-src 'self' blob:");
  // The development policy is 36 characters longer: the two localhost sources in connect-src, of
  // 18 and 16 characters, each with a space.
  EXPECT_EQ(security.development.size(), 423u);
  EXPECT_EQ(context().config.build.frontend_dist, "../dist");
  EXPECT_EQ(context().config.build.dev_url, "http://localhost:1421/");
}

TEST(ApplicationContext, DeliveredHelpersIconsAndUpdater) {
  const auto& bundle = context().config.bundle;
  EXPECT_EQ(bundle.external_binaries,
            (std::vector<std::string>{"binaries/quelby-consent-prompt",
                                      "binaries/quelby-it-helper", "binaries/desk-publisher",
                                      "binaries/panestream-helper"}));
  EXPECT_EQ(bundle.icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                      "icons/128x128@2x.png", "icons/icon.icns",
                                      "icons/icon.ico"}));
  const auto& updater = context().config.updater;
  ASSERT_EQ(updater.endpoints.size(), 1u);
  EXPECT_EQ(updater.endpoints[0], "https://api.quelby.example/app-updates/k2k-host/manifest");
  EXPECT_EQ(updater.pubkey.size(), 152u);

  // The program's own checks carry the same key as its bare key line.
  std::string line = updater_public_key_line();
  EXPECT_EQ(line.size(), 56u);
  // A key starts with the bytes "Ed", whose first twelve bits come out as "RW" in base64.
  EXPECT_TRUE(line.starts_with("RW")) << line;
}

// Failed decoding gives an empty string, which the size assertions of the caller then catch. The
// padding is taken from the encoded text, since the decoder's length includes the zero bytes that
// stand for it.
std::string base64_decoded(std::string_view encoded) {
  std::string out(encoded.size() / 4 * 3, '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                               reinterpret_cast<const unsigned char*>(encoded.data()),
                               static_cast<int>(encoded.size()));
  if (length < 0) return {};
  size_t padding = encoded.ends_with("==") ? 2 : encoded.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(length) - padding);
  return out;
}

// The updater reads the whole key file, so its shape matters, not only the key line: two lines
// of 56 characters, the comment naming the key's identifier as it stands in the key line.
TEST(ApplicationContext, UpdaterKeyFileShape) {
  const std::string file = base64_decoded(context().config.updater.pubkey);
  // Two lines of 56 characters with a newline each make 114 bytes. The size has to be settled
  // first, because the fixed offsets below rely on it.
  ASSERT_EQ(file.size(), 114u);
  ASSERT_EQ(file[56], '\n');
  ASSERT_EQ(file[113], '\n');
  const std::string comment = file.substr(0, 56);
  const std::string key_line = file.substr(57, 56);
  EXPECT_EQ(key_line, updater_public_key_line());
  constexpr std::string_view prefix = "untrusted comment: minisign public key: ";
  ASSERT_TRUE(comment.starts_with(prefix)) << comment;

  const std::string key = base64_decoded(key_line);
  // The key line decodes to 2 bytes of algorithm, 8 of key identifier and 32 of public key.
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  uint64_t key_id = 0;
  // The identifier is stored lowest byte first, so the loop starts at the last of its eight bytes
  // and shifts each earlier one in below. The cast to unsigned char keeps a byte of 0x80 or more
  // from being sign-extended over the bits already gathered.
  for (int i = 7; i >= 0; --i) key_id = key_id << 8 | static_cast<unsigned char>(key[2 + i]);
  char hex[17];
  // Padding to 16 digits matters: an identifier with a leading zero digit would otherwise print
  // short and miss the comment, whose 40-character prefix leaves exactly 16.
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(key_id));
  EXPECT_EQ(comment.substr(prefix.size()), hex);
}

TEST(ApplicationContext, CarriesTheAssetsItWasGiven) {
  EXPECT_TRUE(context().web_assets.find("/index.html").has_value());
  EXPECT_EQ(context().web_assets.assets.size(), embedded_web_assets().assets.size());
  // The grants list 102 permissions, but the opener's default URLs become a scope entry and not a
  // command, which leaves 101.
  EXPECT_EQ(context().command_access.allowed_commands.size(), 101u);
}

TEST(SemanticVersion, ParsesAndRefuses) {
  // The dots in "rc.1" and "build.7" do not count as version parts, because both suffixes are cut
  // off before the numbers are split.
  EXPECT_EQ(parse_semantic_version("1.20.3-rc.1+build.7"),
            (SemanticVersion{1, 20, 3, "rc.1", "build.7"}));
  // Between them these cover too few and too many parts, a leading zero, a non-digit, a hyphen
  // with nothing after it and an empty middle number.
  for (std::string_view bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1..3"}) {
    EXPECT_FALSE(parse_semantic_version(bad).has_value()) << bad;
  }
}

TEST(ContentSecurityPolicy, ScriptSourcesJoinScriptSrc) {
  std::vector<std::string> hashes = {"'sha256-a='", "'sha256-b='"};
  std::string policy = policy_with_script_sources(production_csp, hashes);
  // The new sources must land at the end of script-src, ahead of the semicolon that opens
  // style-src.
  EXPECT_NE(policy.find("; script-src 'self' 'sha256-a=' 'sha256-b='; style-src"),
            std::string::npos)
      << policy;
  // Each source is 11 characters with its quotes and brings one space, so two add 24.
  EXPECT_EQ(policy.size(), production_csp.size() + 24);
  EXPECT_EQ(policy_with_script_sources(production_csp, {}), production_csp);
  // A policy without script-src gains one that begins with 'self', so the page's own scripts stay
  // allowed beside the hashes.
  EXPECT_EQ(policy_with_script_sources("default-src 'self'", hashes),
            "default-src 'self'; script-src 'self' 'sha256-a=' 'sha256-b='");
}

}  // namespace
}  // namespace quelby::manifest
