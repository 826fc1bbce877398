// Refused coordinator answers read into one record, and the small readers other failure paths
// need: the error-code header, the owner-facing message of a body, the account-language error
// code and the refusal of a take-turns change. Error codes come only from an object detail's
// "code" and from the header, never from free text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/clients/coordinator.hpp"
#include "host/common/account_messages.hpp"
#include "host/clients/json_text.hpp"
#include "host/clients/poll_guard.hpp"
#include "host/records/host_status.hpp"

namespace quelby::clients {

// One record of a refused answer for the whole program: the account-message mappers read it too.
using ApiError = common::ApiError;

using TakeTurnsRefusal = records::DoNotFit;

inline constexpr std::size_t refusal_max_agents = 64;
inline constexpr std::size_t refusal_max_name_chars = 120;
inline constexpr std::uint64_t refusal_max_must_move = 1024;

ApiError parse_api_error(std::uint16_t status, const nlohmann::json& body, std::string_view label);
ApiError read_api_error(const HttpAnswer& answer, std::string_view label);
std::optional<std::string> error_code_header(const HeaderPairs& headers);
std::optional<std::string> api_error_message(const nlohmann::json& body);
std::string language_error_code(const ApiError& error);
std::optional<TakeTurnsRefusal> take_turns_refusal(const nlohmann::json& body);

}  // namespace quelby::clients
