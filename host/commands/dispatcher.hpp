// The road of every application command from the page: exact lookup by name in the command table,
// decoding of the JSON arguments by kind, the removal refusal, and exactly one answer — given on
// the calling (event-loop) thread for synchronous commands, from a task on the runtime otherwise.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/common/app_handle.hpp"
#include "host/records/host_controls.hpp"

namespace quelby::commands {

enum class Mode { synchronous, asynchronous };

enum class ArgKind {
  text,
  flag,
  optional_text,
  optional_flag,
  optional_small_count,
  text_list,
  text_map,
  optional_json,
  host_controls,
  app_handle,      // supplied by the shell, reads no key
  calling_window,  // supplied by the shell, reads no key
};

// The feature that owns a command's body.
enum class Owner {
  commands,
  preferences,
  shell,
  enrollment,
  cell,
  voice,
  updates,
  agents,
  it_care,
  computers,
  diagnostics,
  uninstall,
};

// What a command does while the system is being removed: run as usual, be refused by the
// dispatcher after its arguments were decoded, or make the same refusal itself inside its body.
enum class Removal { runs, refused, body_checks };

struct Param {
  std::string_view key;
  ArgKind kind;
};

struct CommandRow {
  std::string_view name;
  Mode mode;
  std::vector<Param> params;
  Removal removal;
  Owner owner;
  bool refuses_during_removal() const { return removal != Removal::runs; }
};

// All commands the page may invoke, sorted by name.
const std::vector<CommandRow>& command_table();
// Exact, byte-for-byte lookup; none for any other name.
const CommandRow* find_command(std::string_view name);

// The decoded arguments of one call, by key. Optional kinds that were absent or null are absent.
class Arguments {
 public:
  void set(std::string_view key, nlohmann::json value) { values_[std::string(key)] = std::move(value); }
  void set_controls(std::string_view key, records::HostControls controls) {
    controls_[std::string(key)] = std::move(controls);
  }
  bool has(std::string_view key) const { return values_.contains(std::string(key)); }

  std::string text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  std::optional<bool> optional_flag(std::string_view key) const;
  std::optional<std::uint8_t> optional_count(std::string_view key) const;
  std::vector<std::string> text_list(std::string_view key) const;
  std::map<std::string, std::string> text_map(std::string_view key) const;
  std::optional<nlohmann::json> optional_json(std::string_view key) const;
  records::HostControls controls(std::string_view key) const;

 private:
  std::map<std::string, nlohmann::json, std::less<>> values_;
  std::map<std::string, records::HostControls, std::less<>> controls_;
};

// The payload of a call: JSON text, or raw bytes (which no keyed parameter accepts).
struct Payload {
  std::string json = "{}";
  bool raw_bytes = false;
};

// Decodes the parameters in table order; the first failure gives the full error text
// "invalid args `<key>` for command `<name>`: <reason>".
std::expected<Arguments, std::string> decode_arguments(const CommandRow& row, const Payload& payload);

// The removal refusal: the localized being-removed text tagged "removing".
std::string removal_refusal();

// What a body answers: JSON text on success, the error text otherwise.
using Answer = std::expected<std::string, std::string>;

// Everything a body is given for one call.
struct CommandCall {
  const CommandRow& row;
  Arguments args;
  // The application handle, for commands that take one.
  common::AppHandle& app;
  // The label of the window whose page invoked.
  std::string window_label;
};

using Body = std::function<Answer(CommandCall&)>;
using BodyTable = std::map<std::string, Body, std::less<>>;

// Receives (ok, payload) once: JSON text, or the error text.
using AnswerChannel = std::function<void(bool ok, std::string payload)>;

struct Invocation {
  std::string command;
  Payload payload;
  std::string window_label;
  AnswerChannel answer;
};

// Runs an asynchronous command's task; by default on the process-wide runtime's task pool.
using TaskStarter = std::function<void(std::function<void()> task)>;
TaskStarter runtime_task_starter();

class Dispatcher {
 public:
  // `keeps` is held as long as any task of this dispatcher runs (the owner of `app`, say).
  Dispatcher(common::AppHandle& app, BodyTable bodies, TaskStarter start = runtime_task_starter(),
             std::shared_ptr<const void> keeps = nullptr);

  // True when the name is a command: the invocation then belongs to it and is answered exactly
  // once. False for any other name; the invocation is left unanswered for the caller.
  bool invoke_handler(Invocation invocation);

 private:
  struct Shared {
    common::AppHandle& app;
    BodyTable bodies;
    std::shared_ptr<const void> keeps;
  };
  static void run(const Shared& shared, const CommandRow& row, Invocation& invocation);
  std::shared_ptr<const Shared> shared_;
  TaskStarter start_;
};

}  // namespace quelby::commands
