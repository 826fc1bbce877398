// The constant description of the desktop application the shell is given at start: identity,
// the window, the security policies, what is delivered beside the program, the updater's
// settings, the embedded interface and the command access table. Built once, read-only after.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/manifest/command_access.hpp"
#include "host/manifest/web_assets.hpp"
#include "host/manifest/window_definition.hpp"

namespace quelby::manifest {

struct Identity {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
};

struct SemanticVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre_release;
  std::string build_metadata;
  bool operator==(const SemanticVersion&) const = default;
};

// "MAJOR.MINOR.PATCH[-pre][+build]" without leading zeros.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct SecurityPolicies {
  std::string production;
  std::string development;
};

// Only the build reads these: where the interface's output lies and its dev server.
struct BuildLocations {
  std::string frontend_dist;
  std::string dev_url;
};

struct BundleLists {
  std::vector<std::string> icons;
  std::vector<std::string> external_binaries;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  // Base64 of the minisign public-key file.
  std::string pubkey;
};

struct ApplicationConfig {
  Identity identity;
  std::vector<WindowDefinition> windows;
  SecurityPolicies security;
  BuildLocations build;
  BundleLists bundle;
  UpdaterSettings updater;
};

struct ApplicationContext {
  ApplicationConfig config;
  PackageInfo package_info;
  WebAssetTable web_assets;
  CommandAccessTable command_access;

  // The window definition with `label`, none when the configuration has no such window.
  const WindowDefinition* window(std::string_view label) const;
};

// The only window the configuration defines.
WindowDefinition main_window_definition();

// Assembles the context around the embedded assets. Allocates only: reads no file, variable or
// registry value. The permission tables make it large; callers build it on a roomy stack.
ApplicationContext build_application_context(WebAssetTable assets);

// The bare key line of the updater's public key (the second line of the key file), which the
// program's own signature checks carry; empty when the built-in setting is not a key file.
std::string updater_public_key_line();

}  // namespace quelby::manifest
