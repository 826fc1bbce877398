/*
 * Parses JSON under a nesting cap and answers malformed and too deeply nested text with the same
 * discarded value, so callers have one failure to test.
 */
#include "publisher/outside_json.hpp"

#include <nlohmann/json.hpp>

namespace quelby::publisher {

namespace {
struct TooDeep {};
}  // namespace

nlohmann::json parse_outside_json(std::string_view text) {
  auto limit_depth = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    // The outermost container has depth 0, so 64 levels pass and the 65th is refused.
    if ((event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start) &&
        depth >= outside_json_depth) {
      // Returning false would only drop this value and parse on; throwing ends the parse.
      throw TooDeep{};
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text, limit_depth, /*allow_exceptions=*/false);
  } catch (const TooDeep&) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
}

}  // namespace quelby::publisher
