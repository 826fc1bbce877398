// "input", "input_display", "cancel_paste" and "activate": the input commands are handed to the
// input worker, which answers them later; activation answers at once.
#include <nlohmann/json.hpp>

#include <cmath>

#include "panestream-helper/arguments.hpp"
#include "panestream-helper/commands.hpp"
#include "panestream-helper/enumerate.hpp"
#include "panestream-helper/grant.hpp"
#include "panestream-helper/helper_state.hpp"
#include "panestream-helper/input_actions.hpp"
#include "panestream-helper/output.hpp"
#include "panestream-helper/session_probes.hpp"

namespace quelby::panestream {
namespace {

// Gives false for a missing kind or one that is not a string, so such an event goes down the
// ordinary input path and the worker refuses it there.
bool is_paste(const nlohmann::json& event) {
  auto kind = event.find("kind");
  return event.is_object() && kind != event.end() && kind->is_string() && kind->get<std::string>() == "paste";
}

// A newer paste always stops the one before it.
void send_paste_job(HelperState& state, InputJob job) {
  // Each paste gets its own cancel flag, shared between current_paste and the job, so cancelling
  // an old paste cannot touch a newer one.
  auto cancel = std::make_shared<PasteCancel>();
  {
    // Cancelling the old flag and putting in the new one happen under one lock. A paste still
    // waiting in the queue is stopped too: it ends as "cancelled" before typing its first piece,
    // unless another refusal comes first.
    std::lock_guard lock(state.current_paste->mutex);
    if (state.current_paste->cancel) state.current_paste->cancel->cancelled = true;
    state.current_paste->cancel = cancel;
  }
  job.kind = InputJobKind::paste;
  job.paste_cancel = std::move(cancel);
  state.input.send(std::move(job));
}

// Callers must have checked that "event" exists, because indexing a const JSON object with a
// missing key is undefined. The command is copied since the worker reads it after this call has
// returned.
void queue_input(HelperState& state, const nlohmann::json& command, bool display) {
  InputJob job;
  job.command = command;
  job.display_target = display;
  if (is_paste(command["event"]))
    send_paste_job(state, std::move(job));
  else
    state.input.send(std::move(job));
}

}  // namespace

// An empty result means only that the job was queued; the worker writes the "input" reply once it
// has run.
CommandResult handle_input(HelperState& state, const nlohmann::json& command) {
  if (!command.contains("event") || !command["event"].is_object() || !read_required_id(command, "id"))
    return std::unexpected("input: missing id/event");
  queue_input(state, command, false);
  return {};
}

// Runs on the worker because grant_job uses the same input state as ordinary input, which belongs
// to that thread.
CommandResult handle_grant_input(HelperState& state, const nlohmann::json& command) {
  if (!command.contains("event") || !command["event"].is_object() || !read_required_id(command, "id"))
    return std::unexpected("grant_input: missing id/event");
  InputJob job;
  job.kind = InputJobKind::grant;
  job.command = command;
  state.input.send(std::move(job));
  return {};
}

CommandResult handle_person_idle(HelperState&, const nlohmann::json&) {
  const double idle = person_idle_seconds(*current_injector());
  // JSON has no infinity or NaN, so an idle time that is not finite is written as null.
  write_line({{"type", "person_idle"}, {"seconds", std::isfinite(idle) ? nlohmann::json(idle) : nlohmann::json(nullptr)}});
  return {};
}

// The three clipboard handlers differ only in the name they pass on; the command travels whole and
// its arguments are not read here.
CommandResult handle_clipboard_set(HelperState& state, const nlohmann::json& command) {
  hand_off_clipboard_request(state.clipboard, "clipboard_set", command);
  return {};
}

CommandResult handle_clipboard_read(HelperState& state, const nlohmann::json& command) {
  hand_off_clipboard_request(state.clipboard, "clipboard_read", command);
  return {};
}

CommandResult handle_clipboard_watch(HelperState& state, const nlohmann::json& command) {
  hand_off_clipboard_request(state.clipboard, "clipboard_watch", command);
  return {};
}

// Unlike "input", the id may be missing: the worker reads it as optional when it looks up the
// display.
CommandResult handle_input_display(HelperState& state, const nlohmann::json& command) {
  if (!command.contains("event") || !command["event"].is_object()) return std::unexpected("input_display: missing event");
  queue_input(state, command, true);
  return {};
}

CommandResult handle_cancel_paste(HelperState& state, const nlohmann::json&) {
  std::lock_guard lock(state.current_paste->mutex);
  // The flag stays registered after its paste has ended, so a late cancel sets a flag that no
  // longer has an effect.
  if (state.current_paste->cancel) state.current_paste->cancel->cancelled = true;
  return {};
}

CommandResult handle_activate(HelperState&, const nlohmann::json& command) {
  const auto id = read_required_id(command, "id");
  if (!id) return std::unexpected("activate: missing id");
  // A refusing session or a vanished window is an answer with ok false, not a command error, so
  // these paths return success to the dispatcher.
  if (auto refusal = session_refusal()) {
    write_line({{"type", "activate"}, {"ok", false}, {"error", *refusal}});
    return {};
  }
  Desktop& desktop = *current_desktop();
  if (!is_listable_window_id(desktop, *id)) {
    write_line({{"type", "activate"}, {"ok", false}, {"error", "window_gone"}});
    return {};
  }
  // The returned foreground root is not used, so the ok below says that activation was attempted,
  // not that the window reached the front.
  activate_window(*current_injector(), desktop, handle_from_id(*id));
  write_line({{"type", "activate"}, {"ok", true}});
  return {};
}

}  // namespace quelby::panestream
