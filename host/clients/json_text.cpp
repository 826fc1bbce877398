#include "host/clients/json_text.hpp"

#include "host/foundation/unicode.hpp"

namespace quelby::clients {

const nlohmann::json* json_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key) {
  const auto* value = json_member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> trimmed_member(const nlohmann::json& object, std::string_view key) {
  auto text = string_member(object, key);
  if (!text) return std::nullopt;
  std::string trimmed = trim_text(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

nlohmann::json json_or_null(std::string_view body) {
  auto value = nlohmann::json::parse(body, nullptr, false);
  return value.is_discarded() ? nlohmann::json() : value;
}

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string trim_text(std::string_view text) { return std::string(foundation::trim_unicode_white_space(text)); }

}  // namespace quelby::clients
