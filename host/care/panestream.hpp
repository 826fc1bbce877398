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

// ---- sidecars ----------------------------------------------------------------------------------

inline constexpr std::size_t sidecar_read_bytes = 1u << 20;
// The sidecar names, in the order they are checked.
inline constexpr std::string_view sidecar_names[] = {"panestream-helper", "desk-publisher"};
// Sidecar name -> SHA-256 (64 lowercase hexadecimal digits) of the file beside the executable
// whose maker's signature was proved; the digest is made through the same open file the check
// read, so it is of the checked bytes. Fails with the first sidecar's failure text.
std::expected<std::map<std::string, std::string>, std::string> sidecar_digests(
    const foundation::ExePathSource& exe_path = foundation::current_exe_path);

}  // namespace quelby::care
