/*
 * Fills the application context from the build's constants, the policies, the command access table
 * and the web assets handed in. The build's version text is used twice: as it stands in the
 * identity, and parsed into numbers for the package information, where a failed parse ends the
 * process. Apart from that assembly, the updater's key setting is decoded on request to pull out
 * its bare key line, and there a bad setting gives an empty string instead of ending the process.
 */
#include "host/manifest/application_context.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <cstdlib>
#include <cstdio>

#include "host/manifest/content_security_policy.hpp"
#include "platform/bounded_log.hpp"
#include "quelby/build_settings.hpp"

namespace quelby::manifest {
namespace {

constexpr std::string_view description =
    "Quelby Host \xE2\x80\x94 run Quelby agents securely on macOS or Linux";
constexpr std::string_view frontend_dist = "../dist";
constexpr std::string_view dev_url = "http://localhost:1421/";

// Takes decimal digits only: from_chars accepts neither a sign nor leading space for an unsigned
// type, and reports a value beyond 64 bits as an error. "0" passes, while "01" and the empty
// string are refused before parsing.
std::expected<uint64_t, std::string> parse_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) {
    return std::unexpected("invalid version number `" + std::string(text) + "`");
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first non-digit, so "2x" would read as 2 without the check
  // that the whole text was used.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected("invalid version number `" + std::string(text) + "`");
  }
  return value;
}

// A constant of the build that does not parse is a broken build, not a run-time condition.
[[noreturn]] void broken_build(const std::string& what) {
  std::fprintf(stderr, "broken build: %s\n", platform::outside_text(what).c_str());
  std::abort();
}

}  // namespace

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  SemanticVersion out;
  std::string_view core = text;
  // The build metadata must come off before the pre-release, because it may hold a hyphen itself:
  // "1.0.0+a-b" has metadata "a-b" and no pre-release.
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    out.build_metadata = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (out.build_metadata.empty()) return std::unexpected("empty build metadata");
  }
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    out.pre_release = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (out.pre_release.empty()) return std::unexpected("empty pre-release");
  }
  uint64_t* parts[] = {&out.major, &out.minor, &out.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = core.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) {
      return std::unexpected("version `" + std::string(text) + "` is not MAJOR.MINOR.PATCH");
    }
    auto number = parse_number(core.substr(0, dot));
    if (!number) return std::unexpected(number.error());
    *parts[i] = *number;
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  return out;
}

// The pointer leads into this context's own window list, so it must not outlive the context or a
// change to that list.
const WindowDefinition* ApplicationContext::window(std::string_view label) const {
  for (const auto& w : config.windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

WindowDefinition main_window_definition() {
  WindowDefinition w;
  w.label = "main";
  w.create_at_start = true;
  w.page = "index.html";
  w.title = std::string(build::product_name);
  w.inner_size = {520, 760};
  w.min_inner_size = LogicalSize{460, 640};
  w.visible = false;  // shown only by code, never by creating it
  return w;
}

ApplicationContext build_application_context(WebAssetTable assets) {
  ApplicationContext context;
  ApplicationConfig& config = context.config;
  config.identity = {std::string(build::product_name), std::string(build::product_name),
                     std::string(build::version), std::string(build::app_identifier)};
  config.windows.push_back(main_window_definition());
  config.security = {std::string(production_csp), std::string(development_csp)};
  config.build = {std::string(frontend_dist), std::string(dev_url)};
  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};
  config.bundle.external_binaries = {"binaries/quelby-consent-prompt",
                                     "binaries/quelby-it-helper", "binaries/desk-publisher",
                                     "binaries/panestream-helper"};
  config.updater = {{std::string(build::updater_endpoint)}, std::string(build::updater_pubkey)};

  auto version = parse_semantic_version(build::version);
  // broken_build does not return, so the version can be dereferenced below without another check.
  if (!version) broken_build(version.error());
  context.package_info = {std::string(build::product_name), *version, std::string(build::maker),
                          std::string(description), std::string(build::package_name)};
  context.command_access = build_command_access_table();
  context.web_assets = std::move(assets);
  return context;
}

std::string updater_public_key_line() {
  const std::string_view encoded = build::updater_pubkey;
  if (encoded.empty() || encoded.size() % 4 != 0) return {};
  // Four base64 characters carry three bytes, so a setting of 152 characters needs a buffer of
  // 114.
  std::string decoded(encoded.size() / 4 * 3, '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                               reinterpret_cast<const unsigned char*>(encoded.data()),
                               static_cast<int>(encoded.size()));
  if (length < 0) return {};
  // EVP_DecodeBlock keeps the padding bytes as zeros; drop them.
  size_t padding = encoded.ends_with("==") ? 2 : encoded.ends_with("=") ? 1 : 0;
  decoded.resize(static_cast<size_t>(length) - padding);
  size_t first_end = decoded.find('\n');
  if (first_end == std::string::npos) return {};
  size_t second_end = decoded.find('\n', first_end + 1);
  // The key line must end in a newline of its own; a second line that just runs out counts as no
  // key file.
  if (second_end == std::string::npos) return {};
  return decoded.substr(first_end + 1, second_end - first_end - 1);
}

}  // namespace quelby::manifest
