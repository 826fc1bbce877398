#include "panestream-helper/arguments.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "host/foundation/unicode.hpp"

namespace quelby::panestream {
namespace {

using Limits = std::numeric_limits<std::int64_t>;

const nlohmann::json* member(const nlohmann::json& command, std::string_view key) {
  if (!command.is_object()) return nullptr;
  auto it = command.find(key);
  return it == command.end() ? nullptr : &*it;
}

std::int64_t saturate(double value) {
  const double truncated = std::trunc(value);
  // 2^63 is exact as a double; anything at or above it saturates.
  if (truncated >= 9223372036854775808.0) return Limits::max();
  if (truncated <= -9223372036854775808.0) return Limits::min();
  return static_cast<std::int64_t>(truncated);
}

}  // namespace

std::optional<std::int64_t> read_integer(const nlohmann::json& command, std::string_view key) {
  const auto* value = member(command, key);
  if (value == nullptr) return std::nullopt;
  switch (value->type()) {
    case nlohmann::json::value_t::boolean:
      return value->get<bool>() ? 1 : 0;
    case nlohmann::json::value_t::number_integer:
      return value->get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      const auto unsigned_value = value->get<std::uint64_t>();
      if (unsigned_value > static_cast<std::uint64_t>(Limits::max())) return Limits::max();
      return static_cast<std::int64_t>(unsigned_value);
    }
    case nlohmann::json::value_t::number_float: {
      const double number = value->get<double>();
      if (!std::isfinite(number)) return std::nullopt;
      return saturate(number);
    }
    default:
      return std::nullopt;
  }
}

std::optional<double> read_number(const nlohmann::json& command, std::string_view key) {
  const auto* value = member(command, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
  if (value->is_number()) return value->get<double>();
  return std::nullopt;
}

std::optional<std::uint32_t> read_required_id(const nlohmann::json& command, std::string_view key) {
  auto integer = read_integer(command, key);
  if (!integer) return std::nullopt;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(*integer));
}

std::uint32_t read_optional_id(const nlohmann::json& command, std::string_view key) {
  return read_required_id(command, key).value_or(0);
}

std::int64_t read_count(const nlohmann::json& command, std::string_view key, std::int64_t fallback) {
  return read_integer(command, key).value_or(fallback);
}

bool read_flag(const nlohmann::json& command, std::string_view key) {
  const auto* value = member(command, key);
  if (value == nullptr) return false;
  switch (value->type()) {
    case nlohmann::json::value_t::boolean:
      return value->get<bool>();
    case nlohmann::json::value_t::number_integer:
      return value->get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned:
      return value->get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float:
      return value->get<double>() != 0.0;
    default:
      return false;
  }
}

std::string read_text(const nlohmann::json& command, std::string_view key, std::size_t limit) {
  const auto* value = member(command, key);
  std::string text;
  if (value == nullptr || value->is_null()) {
    return text;
  } else if (value->is_string()) {
    text = value->get<std::string>();
  } else {
    text = value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::erase(text, '\0');
  return std::string(foundation::first_scalars(text, limit));
}

}  // namespace quelby::panestream
