#include "panestream-helper/line_protocol.hpp"

#include <nlohmann/json.hpp>

#include "host/foundation/unicode.hpp"

namespace quelby::panestream {
namespace {

struct TooDeep {};

// Line text that is one JSON value, or none. The parser itself allows only space, tab, carriage
// return and line feed after the value; the callback stops at the nesting limit before the parser
// builds anything deeper.
std::optional<nlohmann::json> parse_one_value(std::string_view text) {
  auto limit_depth = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth >= command_nesting_limit) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    auto value = nlohmann::json::parse(text, limit_depth, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const TooDeep&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

LineKind parse_command_line(std::string_view bytes, nlohmann::json& object, std::string& name) {
  const std::string text = foundation::utf8_lossy(bytes);
  const std::string_view trimmed = foundation::trim_unicode_white_space(text);
  if (trimmed.empty()) return LineKind::empty;
  auto value = parse_one_value(trimmed);
  if (!value || !value->is_object()) return LineKind::bad_request;
  auto cmd = value->find("cmd");
  if (cmd == value->end() || !cmd->is_string()) return LineKind::bad_request;
  name = cmd->get<std::string>();
  object = std::move(*value);
  return LineKind::command;
}

std::optional<std::string> serialize_line(const nlohmann::json& value) {
  try {
    std::string line = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line.push_back('\n');
    return line;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace quelby::panestream
