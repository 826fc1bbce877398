// The host configuration (`host_daemon.json`): the host's registration with the coordinator and the
// owner's host settings. The host daemon keeps the machine-wide copy; this file reads and, in two
// narrow cases, rewrites the per-user copy under <home>/.k2k. Every call reads the file afresh.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quelby/build_settings.hpp"

namespace quelby::service {

// Keys sorted by byte order, values as read.
using ConfigObject = nlohmann::json::object_t;

inline constexpr std::string_view host_id_prefix = "host_";
inline constexpr std::string_view host_api_key_prefix = quelby::build::host_key_prefix;
// A configuration is a few kilobytes; anything far larger is not one.
inline constexpr std::size_t max_config_file_bytes = 4u << 20;

// <home>/.k2k/<name>; a relative .k2k/<name> when there is no usable home folder.
std::filesystem::path per_user_config_path(std::string_view file_name);
std::filesystem::path host_daemon_config_path();

// The file's top-level object, or an empty map for a missing, unreadable, malformed or non-object
// file. Never fails.
ConfigObject read_config_object(const std::filesystem::path& path);
// Replaces the file whole through a new temporary sibling (pretty JSON, sorted keys), after making
// the folder private to the signed-in account.
std::expected<void, std::string> write_config_object(const std::filesystem::path& path,
                                                     const ConfigObject& config);

std::string effective_host_profile();
// A host id as the host takes it from the coordinator, the host daemon or its configuration: one
// word of 1 to 128 letters, digits, "_" and "-". Anything else (a line break would forge a line of
// a report or a log) is not taken as one.
inline constexpr std::size_t max_host_id_bytes = 128;
bool is_host_id(std::string_view id);
// The configured host id when it is one (see is_host_id).
std::optional<std::string> configured_host_id();
// The host API key, only when it has the key's form and the file is private to this account:
// a key that others could have planted or read is neither trusted nor sent.
std::optional<std::string> configured_api_key();
std::optional<std::int64_t> configured_cell_customer_id();

// The same answers on an already read object (no privacy test for the key).
std::string effective_host_profile(const ConfigObject& config);
std::optional<std::string> configured_host_id(const ConfigObject& config);
std::optional<std::string> api_key_of(const ConfigObject& config);
std::optional<std::int64_t> configured_cell_customer_id(const ConfigObject& config);

// Empties host_id and api_key of an existing per-user file, keeping every other key.
std::expected<void, std::string> forget_host_registration();
// Points an existing per-user file that names the old coordinator address at the new one.
// Answers whether the file was changed.
std::expected<bool, std::string> migrate_coordinator_url(std::string_view old_address,
                                                         std::string_view new_address);

}  // namespace quelby::service
