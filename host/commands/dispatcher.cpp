#include "host/commands/dispatcher.hpp"

#include <exception>
#include <utility>

#include "host/common/company_setup.hpp"
#include "platform/runtime.hpp"

namespace quelby::commands {
namespace {

using nlohmann::json;

// The reader's words for a value it did not expect.
std::string describe_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      return "string " + value.dump();
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "unreadable value";
  }
}

std::string mismatch(const json& value, std::string_view expected) {
  return "invalid type: " + describe_value(value) + ", expected " + std::string(expected);
}

std::string argument_error(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

bool is_optional(ArgKind kind) {
  return kind == ArgKind::optional_text || kind == ArgKind::optional_flag ||
         kind == ArgKind::optional_small_count || kind == ArgKind::optional_json;
}

// Checks one present, non-null value against its kind; the reason on a mismatch.
std::expected<void, std::string> check_kind(ArgKind kind, const json& value) {
  switch (kind) {
    case ArgKind::text:
    case ArgKind::optional_text:
      if (!value.is_string()) return std::unexpected(mismatch(value, "a string"));
      return {};
    case ArgKind::flag:
    case ArgKind::optional_flag:
      if (!value.is_boolean()) return std::unexpected(mismatch(value, "a boolean"));
      return {};
    case ArgKind::optional_small_count:
      if (value.is_number_unsigned() || value.is_number_integer()) {
        if (value.is_number_integer() && value.get<std::int64_t>() < 0) {
          return std::unexpected("invalid value: integer `" + value.dump() + "`, expected u8");
        }
        if (value.get<std::uint64_t>() > 255) {
          return std::unexpected("invalid value: integer `" + value.dump() + "`, expected u8");
        }
        return {};
      }
      return std::unexpected(mismatch(value, "u8"));
    case ArgKind::text_list:
      if (!value.is_array()) return std::unexpected(mismatch(value, "a sequence"));
      for (const auto& element : value) {
        if (!element.is_string()) return std::unexpected(mismatch(element, "a string"));
      }
      return {};
    case ArgKind::text_map:
      if (!value.is_object()) return std::unexpected(mismatch(value, "a map"));
      for (const auto& [name, element] : value.items()) {
        if (!element.is_string()) return std::unexpected(mismatch(element, "a string"));
      }
      return {};
    case ArgKind::optional_json:
      return {};
    case ArgKind::host_controls:
      if (!value.is_object() && !value.is_array()) {
        return std::unexpected(mismatch(value, "struct HostControls"));
      }
      return {};
    case ArgKind::app_handle:
    case ArgKind::calling_window:
      return {};
  }
  return {};
}

}  // namespace

// --- Arguments ---------------------------------------------------------------------------------

std::string Arguments::text(std::string_view key) const {
  auto it = values_.find(key);
  return it != values_.end() && it->second.is_string() ? it->second.get<std::string>() : std::string();
}

bool Arguments::flag(std::string_view key) const {
  auto it = values_.find(key);
  return it != values_.end() && it->second.is_boolean() && it->second.get<bool>();
}

std::optional<std::string> Arguments::optional_text(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

std::optional<bool> Arguments::optional_flag(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end() || !it->second.is_boolean()) return std::nullopt;
  return it->second.get<bool>();
}

std::optional<std::uint8_t> Arguments::optional_count(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end() || !it->second.is_number()) return std::nullopt;
  return static_cast<std::uint8_t>(it->second.get<std::uint64_t>());
}

std::vector<std::string> Arguments::text_list(std::string_view key) const {
  std::vector<std::string> out;
  auto it = values_.find(key);
  if (it == values_.end() || !it->second.is_array()) return out;
  for (const auto& element : it->second) out.push_back(element.get<std::string>());
  return out;
}

std::map<std::string, std::string> Arguments::text_map(std::string_view key) const {
  std::map<std::string, std::string> out;
  auto it = values_.find(key);
  if (it == values_.end() || !it->second.is_object()) return out;
  for (const auto& [name, element] : it->second.items()) out[name] = element.get<std::string>();
  return out;
}

std::optional<json> Arguments::optional_json(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

records::HostControls Arguments::controls(std::string_view key) const {
  auto it = controls_.find(key);
  return it != controls_.end() ? it->second : records::HostSettings::defaults();
}

// --- decoding ----------------------------------------------------------------------------------

std::expected<Arguments, std::string> decode_arguments(const CommandRow& row, const Payload& payload) {
  Arguments out;
  json object = json::object();
  if (!payload.raw_bytes) {
    // A body that is not a JSON object names no key: every required parameter is then missing.
    json parsed = json::parse(payload.json, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) object = std::move(parsed);
  }
  for (const Param& param : row.params) {
    if (param.kind == ArgKind::app_handle || param.kind == ArgKind::calling_window) continue;
    if (payload.raw_bytes) {
      return std::unexpected(argument_error(
          param.key, row.name,
          "command " + std::string(row.name) + " expected a value for key " + std::string(param.key) +
              " but the IPC call used a bytes payload"));
    }
    auto it = object.find(std::string(param.key));
    bool absent = it == object.end();
    if (is_optional(param.kind) && (absent || it->is_null())) continue;
    if (absent) {
      return std::unexpected(argument_error(
          param.key, row.name,
          "command " + std::string(row.name) + " missing required key " + std::string(param.key)));
    }
    if (auto checked = check_kind(param.kind, *it); !checked) {
      return std::unexpected(argument_error(param.key, row.name, checked.error()));
    }
    if (param.kind == ArgKind::host_controls) {
      auto controls = records::host_controls_from_value(*it);
      if (!controls) return std::unexpected(argument_error(param.key, row.name, controls.error()));
      out.set_controls(param.key, std::move(*controls));
    }
    out.set(param.key, *it);
  }
  return out;
}

std::string removal_refusal() { return common::being_removed_error(); }

// --- the dispatcher ----------------------------------------------------------------------------

TaskStarter runtime_task_starter() {
  return [](std::function<void()> task) {
    // The future is dropped at once: the dispatcher keeps no record of its tasks.
    (void)platform::Runtime::global().spawn(std::move(task));
  };
}

Dispatcher::Dispatcher(common::AppHandle& app, BodyTable bodies, TaskStarter start, std::shared_ptr<const void> keeps)
    : shared_(std::make_shared<const Shared>(Shared{app, std::move(bodies), std::move(keeps)})),
      start_(std::move(start)) {}

void Dispatcher::run(const Shared& shared, const CommandRow& row, Invocation& invocation) {
  auto answer = [&](bool ok, std::string payload) {
    if (auto channel = std::exchange(invocation.answer, nullptr)) channel(ok, std::move(payload));
  };
  auto args = decode_arguments(row, invocation.payload);
  if (!args) return answer(false, args.error());
  if (row.removal == Removal::refused && common::app_removing().load()) {
    return answer(false, removal_refusal());
  }
  auto body = shared.bodies.find(row.name);
  if (body == shared.bodies.end() || !body->second) {
    return answer(false, "command " + std::string(row.name) + " has no body");
  }
  CommandCall call{row, std::move(*args), shared.app, invocation.window_label};
  Answer result;
  try {
    result = body->second(call);
  } catch (const std::exception& e) {
    // A body must never leave its call unanswered.
    result = std::unexpected(std::string("command ") + std::string(row.name) + " failed: " + e.what());
  }
  result ? answer(true, std::move(*result)) : answer(false, std::move(result.error()));
}

bool Dispatcher::invoke_handler(Invocation invocation) {
  const CommandRow* row = find_command(invocation.command);
  if (!row) return false;
  if (row->mode == Mode::synchronous) {
    run(*shared_, *row, invocation);
    return true;
  }
  start_([shared = shared_, row, invocation = std::move(invocation)]() mutable {
    run(*shared, *row, invocation);
  });
  return true;
}

}  // namespace quelby::commands
