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
  // Read with the same depth bound as every other answer: a value nested beyond it is no answer.
  auto value = read_whole_json(body);
  return value ? std::move(*value) : nlohmann::json();
}

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string trim_text(std::string_view text) { return std::string(foundation::trim_unicode_white_space(text)); }

namespace {

// Far deeper than any answer this program reads. Printing, copying or comparing a value walks it by
// recursion, so a deeper one is refused while it is read instead of ending the program later.
constexpr int max_json_depth = 256;

struct NestedTooDeep {};

std::string line_column(std::string_view text, std::size_t byte) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

std::expected<nlohmann::json, std::string> read_whole_json(std::string_view text) {
  try {
    return nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (depth > max_json_depth) throw NestedTooDeep{};
      return true;
    });
  } catch (const NestedTooDeep&) {
    return std::unexpected("nested deeper than " + std::to_string(max_json_depth) + " levels");
  } catch (const nlohmann::json::parse_error& error) {
    // The library's own text quotes what it last read; only its kind and place are kept.
    std::string what = error.what();
    std::size_t at = error.byte == 0 ? 0 : error.byte - 1;
    std::string kind = "expected value";
    // "unexpected end of input" is a value cut short, "…; expected end of input" text after one.
    if (what.find("; expected end of input") != std::string::npos) {
      kind = "trailing characters";
    } else if (at >= text.size()) {
      kind = "EOF while parsing a value";
    }
    return std::unexpected(kind + " at " + line_column(text, at + 1));
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(std::string("invalid JSON"));
  }
}

}  // namespace quelby::clients
