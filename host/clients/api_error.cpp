/*
 * Turns refused HTTP answers into values callers can act on. read_api_error takes a whole answer:
 * it has parse_api_error fill status, text and the body's code, then adds the code from the
 * headers, so the two codes stay in separate fields. api_error_message and take_turns_refusal read
 * a body on their own and give nothing when it holds no usable text or is another kind of refusal.
 * No state is kept between calls.
 */
#include "host/clients/api_error.hpp"

#include <algorithm>

#include "host/clients/json_text.hpp"
#include "host/foundation/account_language.hpp"
#include "host/foundation/unicode.hpp"

namespace quelby::clients {

namespace {

bool is_code_text(std::string_view text) {
  // The empty check comes first because front() needs a character. "cell_busy" passes; "9x" and
  // "Cell" fail on their first character.
  if (text.empty() || text.size() > 64 || text.front() < 'a' || text.front() > 'z') return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::optional<std::string> trimmed_string(const nlohmann::json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  std::string text = trim_text(value->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

ApiError parse_api_error(std::uint16_t status, const nlohmann::json& body, std::string_view label) {
  ApiError error;
  error.status = status;
  const nlohmann::json* detail = json_member(body, "detail");
  if (detail && detail->is_string()) {
    error.detail = detail->get<std::string>();
  } else if (detail && detail->is_object()) {
    const nlohmann::json* code = json_member(*detail, "code");
    if (code && code->is_string()) error.detail_code = code->get<std::string>();
    const nlohmann::json* explanation = json_member(*detail, "message");
    // "reason" is tried when "message" is missing, not when it has the wrong type:
    // {"code":"x","message":5,"reason":"r"} gives the detail "x".
    if (!explanation) explanation = json_member(*detail, "reason");
    if (explanation && explanation->is_string())
      error.detail = explanation->get<std::string>();
    else if (error.detail_code)
      error.detail = *error.detail_code;
    else
      error.detail = compact_json(*detail);
  } else {
    // With the label "diagnostics", status 409 and the body {} this reads "diagnostics returned
    // 409".
    error.detail = std::string(label) + " returned " + std::to_string(status);
  }
  error.detail_localized = trimmed_string(json_member(body, "detail_localized"));
  return error;
}

ApiError read_api_error(const HttpAnswer& answer, std::string_view label) {
  ApiError error = parse_api_error(answer.status, json_or_null(answer.body), label);
  error.header_code = error_code_header(answer.headers);
  return error;
}

std::optional<std::string> error_code_header(const HeaderPairs& headers) {
  for (const auto& [name, value] : headers) {
    if (!ascii_iequals(name, "X-K2K-Error-Code")) continue;
    bool text = std::all_of(value.begin(), value.end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return u == '\t' || (u >= 0x20 && u <= 0x7e);
    });
    // The first header of this name settles the result: when its value fails here or below, a
    // later one is not tried.
    if (!text) return std::nullopt;
    std::string trimmed = trim_text(value);
    if (!is_code_text(trimmed)) return std::nullopt;
    return trimmed;
  }
  return std::nullopt;
}

std::optional<std::string> api_error_message(const nlohmann::json& body) {
  if (auto text = trimmed_string(json_member(body, "detail_localized"))) return text;
  const nlohmann::json* detail = json_member(body, "detail");
  if (auto text = trimmed_string(detail)) return text;
  if (detail && detail->is_object())
    if (auto text = trimmed_string(json_member(*detail, "message"))) return text;
  return std::nullopt;
}

std::string language_error_code(const ApiError& error) {
  return foundation::language_error_code(error.status, error.detail_code);
}

std::optional<TakeTurnsRefusal> take_turns_refusal(const nlohmann::json& body) {
  const nlohmann::json* detail = json_member(body, "detail");
  // The refusal may sit in an object detail or at the top level of the body.
  const nlohmann::json& scope = (detail && detail->is_object()) ? *detail : body;
  const nlohmann::json* code = json_member(scope, "code");
  if (!code) code = json_member(scope, "error");
  if (!code || !code->is_string() || *code != "take_turns_agents_do_not_fit") return std::nullopt;
  TakeTurnsRefusal refusal;
  if (const nlohmann::json* agents = json_member(scope, "agents"); agents && agents->is_array()) {
    for (const auto& element : *agents) {
      // Blank names and elements that are not strings do not count towards the limit.
      if (refusal.agents.size() >= refusal_max_agents) break;
      if (!element.is_string()) continue;
      std::string name = trim_text(element.get_ref<const std::string&>());
      if (name.empty()) continue;
      refusal.agents.emplace_back(foundation::first_scalars(name, refusal_max_name_chars));
    }
  }
  const nlohmann::json* must_move = json_member(scope, "must_move");
  // A negative or fractional must_move fails this test and falls back to the number of names kept,
  // so the names have to be read first.
  if (must_move && must_move->is_number_unsigned())
    refusal.must_move = must_move->get<std::uint64_t>();
  else
    refusal.must_move = refusal.agents.size();
  // A stated 5000 becomes 1024; a count taken from the names is at most 64 and passes unchanged.
  refusal.must_move = std::min(refusal.must_move, refusal_max_must_move);
  return refusal;
}

}  // namespace quelby::clients
