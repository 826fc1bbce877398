/*
 * Keeps windows, trays, emitted events, dialogs and scripted answers in memory under one recursive
 * mutex, so a test can drive application code and then read what it did. Calls that can be made to
 * fail first consume a failure planned with fail_next, then look up the label or id, then change
 * the record. Dialogs take their answers from queues filled beforehand. Driving methods such as
 * invoke and request_close copy the registered handler under the lock and call it after release,
 * so a handler may wait for another thread that uses the shell. Handlers must be registered, and
 * answers queued, before the action that needs them.
 */
#include "testing/recording_shell.hpp"

#include <condition_variable>
#include <memory>

namespace quelby::testing {

using shell::Status;
using Lock = std::lock_guard<std::recursive_mutex>;

// Callers hold mutex_ already, as this reads and changes failures_ without locking. An empty
// Status means success, so callers return early on !failed. A planned failure is used up by the
// call that meets it: after fail_next("emit", "x") the first emit returns "x" and the next one
// goes through.
Status RecordingShell::take_failure(const std::string& operation) {
  auto it = failures_.find(operation);
  if (it == failures_.end()) return {};
  // Moved out before the erase, which destroys the stored string.
  std::string error = std::move(it->second);
  failures_.erase(it);
  return std::unexpected(error);
}

// The planned failure is taken before the duplicate check, so it is used up even when the label
// exists already. A new window starts with the visibility its definition asks for and zeroed
// counters.
Status RecordingShell::create_window(const manifest::WindowDefinition& definition) {
  Lock lock(mutex_);
  if (auto failed = take_failure("create_window"); !failed) return failed;
  if (windows_.count(definition.label)) return std::unexpected("window " + definition.label + " exists");
  windows_[definition.label] = WindowState{definition, definition.visible, 0};
  return {};
}

bool RecordingShell::has_window(const std::string& label) const {
  Lock lock(mutex_);
  return windows_.count(label) > 0;
}

Status RecordingShell::show_window(const std::string& label) {
  Lock lock(mutex_);
  if (auto failed = take_failure("show_window"); !failed) return failed;
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected("window " + label + " not found");
  it->second.visible = true;
  return {};
}

Status RecordingShell::hide_window(const std::string& label) {
  Lock lock(mutex_);
  if (auto failed = take_failure("hide_window"); !failed) return failed;
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected("window " + label + " not found");
  it->second.visible = false;
  return {};
}

// Only counts the request: a hidden window stays hidden, and a test compares focus_count before
// and after.
Status RecordingShell::focus_window(const std::string& label) {
  Lock lock(mutex_);
  if (auto failed = take_failure("focus_window"); !failed) return failed;
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected("window " + label + " not found");
  ++it->second.focus_count;
  return {};
}

// Takes no planned failure, so fail_next has no effect here; the only error is an unknown label.
std::expected<bool, std::string> RecordingShell::is_window_visible(const std::string& label) const {
  Lock lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected("window " + label + " not found");
  return it->second.visible;
}

void RecordingShell::set_close_request_handler(shell::CloseRequestHandler handler) {
  Lock lock(mutex_);
  close_handler_ = std::move(handler);
}

void RecordingShell::set_invoke_handler(shell::InvokeHandler handler) {
  Lock lock(mutex_);
  invoke_handler_ = std::move(handler);
}

Status RecordingShell::emit(const std::string& event, const shell::JsonText& payload) {
  Lock lock(mutex_);
  if (auto failed = take_failure("emit"); !failed) return failed;
  events_.push_back({"", event, payload});
  return {};
}

// Shares the "emit" failure key with emit, so one planned failure hits whichever of the two is
// called first. An event for an unknown window is refused and leaves no record.
Status RecordingShell::emit_to(const std::string& label, const std::string& event,
                               const shell::JsonText& payload) {
  Lock lock(mutex_);
  if (auto failed = take_failure("emit"); !failed) return failed;
  if (!windows_.count(label)) return std::unexpected("window " + label + " not found");
  events_.push_back({label, event, payload});
  return {};
}

void RecordingShell::set_second_instance_handler(shell::SecondInstanceHandler handler) {
  Lock lock(mutex_);
  second_instance_handler_ = std::move(handler);
}

Status RecordingShell::open_url(const std::string& url) {
  Lock lock(mutex_);
  if (auto failed = take_failure("open_url"); !failed) return failed;
  opened_urls_.push_back(url);
  return {};
}

std::expected<std::string, std::string> RecordingShell::window_title(const std::string& label) const {
  Lock lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected("window " + label + " not found");
  return it->second.definition.title;
}

Status RecordingShell::start_dragging(const std::string& label) {
  Lock lock(mutex_);
  if (auto failed = take_failure("start_dragging"); !failed) return failed;
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected("window " + label + " not found");
  ++it->second.drag_count;
  return {};
}

// Uses the same queue as open_files but hands over one path: a queued {a, b} gives a, and b is
// dropped with its entry. The dialog is recorded as a message dialog so that dialogs() shows all
// kinds in the order they were asked.
void RecordingShell::save_file(shell::SaveFileDialog dialog,
                               std::function<void(std::optional<std::filesystem::path>)> done) {
  std::optional<std::filesystem::path> answer;
  {
    Lock lock(mutex_);
    dialogs_.push_back({dialog.title, dialog.suggested_name, shell::MessageKind::Info, "Save", "Cancel"});
    if (!file_answers_.empty()) {
      // An entry with no files stands for a cancelled dialog: it is still popped, and the answer
      // stays nullopt.
      if (!file_answers_.front().empty()) answer = file_answers_.front().front();
      file_answers_.pop_front();
    }
  }
  // Called with the lock released, as in the other dialogs, so the callback can wait on another
  // thread that needs the shell. It runs before save_file returns.
  if (done) done(std::move(answer));
}

void RecordingShell::show_message(shell::MessageDialog dialog, std::function<void()> done) {
  {
    Lock lock(mutex_);
    dialogs_.push_back(std::move(dialog));
  }
  if (done) done();
}

// Each call uses up one queued answer, oldest first; with the queue empty the answer is false, as
// if the person declined.
void RecordingShell::confirm(shell::MessageDialog dialog, std::function<void(bool)> done) {
  bool answer = false;
  {
    Lock lock(mutex_);
    dialogs_.push_back(std::move(dialog));
    if (!confirm_answers_.empty()) {
      answer = confirm_answers_.front();
      confirm_answers_.pop_front();
    }
  }
  if (done) done(answer);
}

// Hands over the whole queued entry. An empty queue and a queued empty list look the same to the
// callback: an empty vector.
void RecordingShell::open_files(shell::OpenFileDialog dialog,
                                std::function<void(std::vector<std::filesystem::path>)> done) {
  std::vector<std::filesystem::path> answer;
  {
    Lock lock(mutex_);
    dialogs_.push_back({dialog.title, {}, shell::MessageKind::Info, "Open", "Cancel"});
    if (!file_answers_.empty()) {
      answer = std::move(file_answers_.front());
      file_answers_.pop_front();
    }
  }
  if (done) done(std::move(answer));
}

Status RecordingShell::create_tray(shell::TraySpec spec, shell::MenuHandler handler) {
  Lock lock(mutex_);
  if (auto failed = take_failure("create_tray"); !failed) return failed;
  if (trays_.count(spec.id)) return std::unexpected("tray " + spec.id + " exists");
  // The count of menu builds starts at 1 for the menu given here, and set_tray_menu adds one per
  // successful call, so creating a tray and replacing its menu twice gives 3.
  trays_[spec.id] = TrayState{std::move(spec.icon), std::move(spec.tooltip), std::move(spec.menu),
                              1, std::move(handler)};
  return {};
}

bool RecordingShell::has_tray(const std::string& id) const {
  Lock lock(mutex_);
  return trays_.count(id) > 0;
}

Status RecordingShell::set_tray_icon(const std::string& id, shell::TrayIcon icon) {
  Lock lock(mutex_);
  if (auto failed = take_failure("set_tray_icon"); !failed) return failed;
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::unexpected("tray " + id + " not found");
  it->second.icon = std::move(icon);
  return {};
}

Status RecordingShell::set_tray_tooltip(const std::string& id, const std::string& tooltip) {
  Lock lock(mutex_);
  if (auto failed = take_failure("set_tray_tooltip"); !failed) return failed;
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::unexpected("tray " + id + " not found");
  it->second.tooltip = tooltip;
  return {};
}

Status RecordingShell::set_tray_menu(const std::string& id, std::vector<shell::TrayMenuItem> menu) {
  Lock lock(mutex_);
  if (auto failed = take_failure("set_tray_menu"); !failed) return failed;
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::unexpected("tray " + id + " not found");
  it->second.menu = std::move(menu);
  ++it->second.menu_builds;
  return {};
}

void RecordingShell::run_on_main(std::function<void()> task) {
  if (task) task();
}

// Runs the start callback and returns at once instead of looping. The result is the code that exit
// or restart left by then, or 0 when neither was called; a later exit shows only through
// exit_code().
int RecordingShell::run(std::function<void()> started) {
  if (started) started();
  Lock lock(mutex_);
  return exit_code_.value_or(0);
}

void RecordingShell::exit(int code) {
  Lock lock(mutex_);
  exit_code_ = code;
}

// Also sets the exit code to 0, so a test tells a restart from a plain exit(0) by the restarts()
// count.
void RecordingShell::restart() {
  Lock lock(mutex_);
  exit_code_ = 0;
  ++restarts_;
}

std::optional<std::uint64_t> RecordingShell::native_window_handle(const std::string& label) const {
  Lock lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  // The number is 0x1000 plus the label's place in the map's sorted order: with windows "about"
  // and "main", "main" gets 0x1001. It shifts when a window with an earlier label is added or
  // removed.
  return 0x1000 + std::distance(windows_.begin(), it);
}

std::optional<RecordingShell::Answer> RecordingShell::invoke(const std::string& label,
                                                             const std::string& command,
                                                             const shell::JsonText& args,
                                                             bool from_app_content) {
  // Shared with the responder, which the handler may keep after this call returns; a local
  // variable would then be written after its end. Nullopt means the handler had not answered by
  // the time it returned.
  auto answer = std::make_shared<std::optional<Answer>>();
  shell::InvokeHandler handler;
  {
    Lock lock(mutex_);
    handler = invoke_handler_;
  }
  shell::Responder responder([answer](bool ok, std::string payload) {
    *answer = Answer{ok, std::move(payload)};
  });
  if (!handler) {
    // With no handler set, the command is rejected through the same responder, so the caller gets
    // an Answer with an error instead of nullopt.
    responder.reject("Command " + command + " not found");
  } else {
    handler(shell::InvokeRequest{label, command, args, from_app_content}, std::move(responder));
  }
  return *answer;
}

std::optional<RecordingShell::Answer> RecordingShell::invoke_and_wait(const std::string& label,
                                                                      const std::string& command,
                                                                      const shell::JsonText& args,
                                                                      std::chrono::milliseconds limit) {
  struct Waiting {
    std::mutex mutex;
    std::condition_variable given;
    std::optional<Answer> answer;
  };
  // Shared ownership keeps the mutex and condition alive for an answer that arrives after the
  // limit has passed and this call has returned.
  auto waiting = std::make_shared<Waiting>();
  shell::InvokeHandler handler;
  {
    Lock lock(mutex_);
    handler = invoke_handler_;
  }
  shell::Responder responder([waiting](bool ok, std::string payload) {
    std::lock_guard lock(waiting->mutex);
    waiting->answer = Answer{ok, std::move(payload)};
    waiting->given.notify_all();
  });
  if (!handler) {
    responder.reject("Command " + command + " not found");
  } else {
    handler(shell::InvokeRequest{label, command, args, true}, std::move(responder));
  }
  // Locked only after the handler returns: a handler that answers on this thread locks the same
  // non-recursive mutex in the responder and would otherwise deadlock.
  std::unique_lock lock(waiting->mutex);
  // The predicate is tested before sleeping, so an answer given during the handler call is not
  // missed, and a spurious wakeup does not end the wait.
  waiting->given.wait_for(lock, limit, [&] { return waiting->answer.has_value(); });
  return waiting->answer;
}

// False covers both a window that was closed and a label that does not exist; has_window
// beforehand tells them apart.
bool RecordingShell::request_close(const std::string& label) {
  shell::CloseRequestHandler handler;
  {
    Lock lock(mutex_);
    if (!windows_.count(label)) return false;
    handler = close_handler_;
  }
  // Without a handler nothing prevents the close. The window still exists while the handler runs,
  // so the handler can query or hide it.
  bool prevented = handler && handler(label);
  if (!prevented) {
    Lock lock(mutex_);
    // Erased by label, not by an iterator kept from before, since the handler may have changed
    // windows_ meanwhile.
    windows_.erase(label);
  }
  return prevented;
}

void RecordingShell::second_start(std::vector<std::string> args, std::string working_folder) {
  shell::SecondInstanceHandler handler;
  {
    Lock lock(mutex_);
    handler = second_instance_handler_;
  }
  if (handler) handler(std::move(args), std::move(working_folder));
}

Status RecordingShell::choose_tray_item(const std::string& tray_id, const std::string& item_id) {
  shell::MenuHandler handler;
  {
    Lock lock(mutex_);
    auto it = trays_.find(tray_id);
    if (it == trays_.end()) return std::unexpected("tray " + tray_id + " not found");
    bool found = false;
    for (auto& item : it->second.menu) {
      if (item.id != item_id) continue;
      found = true;
      // A check item flips as it does on screen before the handler runs.
      if (item.kind == shell::TrayMenuItem::Kind::Check) item.checked = !item.checked;
    }
    if (!found) return std::unexpected("menu item " + item_id + " not found");
    // Copied so that it can run after the loop and the lock are done: a handler that calls
    // set_tray_menu replaces the very vector walked above.
    handler = it->second.handler;
  }
  if (handler) handler(item_id);
  return {};
}

void RecordingShell::queue_confirm_answer(bool accepted) {
  Lock lock(mutex_);
  confirm_answers_.push_back(accepted);
}

// Entries are used in order by whichever of open_files and save_file asks next, so queue them in
// the order the dialogs will open.
void RecordingShell::queue_file_answer(std::vector<std::filesystem::path> files) {
  Lock lock(mutex_);
  file_answers_.push_back(std::move(files));
}

// Holds one failure per operation name: planning a second before the first is used replaces its
// error. The name must match the string the method passes to take_failure, or nothing fails.
void RecordingShell::fail_next(const std::string& operation, std::string error) {
  Lock lock(mutex_);
  failures_[operation] = std::move(error);
}

// Returns a copy, a snapshot that later calls do not change; ask again after each action.
std::optional<RecordingShell::WindowState> RecordingShell::window(const std::string& label) const {
  Lock lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::optional<RecordingShell::TrayState> RecordingShell::tray(const std::string& id) const {
  Lock lock(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}

std::vector<RecordingShell::EmittedEvent> RecordingShell::events() const {
  Lock lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingShell::opened_urls() const {
  Lock lock(mutex_);
  return opened_urls_;
}

std::vector<shell::MessageDialog> RecordingShell::dialogs() const {
  Lock lock(mutex_);
  return dialogs_;
}

// Nullopt until exit or restart is called, which run's result of 0 cannot show.
std::optional<int> RecordingShell::exit_code() const {
  Lock lock(mutex_);
  return exit_code_;
}

int RecordingShell::restarts() const {
  Lock lock(mutex_);
  return restarts_;
}

}  // namespace quelby::testing
