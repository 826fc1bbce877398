// Window sharing on the host: the desktop permissions the host daemon reports and requests, turned
// into one record with a message for the owner, and the sidecar programs delivered beside the
// host's executable with the digests of the exact files the host runs with.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/foundation/login_item.hpp"
#include "host/records/answers.hpp"

namespace quelby::care {

// One parsed answer of the host daemon as the record the interface shows.
records::PanestreamPermission permission_from_answer(const nlohmann::json& answer);
// `kind`: none for the status, "all", "screen", "accessibility" or "watch".
std::expected<records::PanestreamPermission, std::string> request_desktop_permission(
    const std::optional<std::string>& kind);
// The command's answer: the record's JSON text or the error text.
std::expected<std::string, std::string> panestream_command(const std::optional<std::string>& kind);

}  // namespace quelby::care
