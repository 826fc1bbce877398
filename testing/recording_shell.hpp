// A shell that records what the code asked of it instead of drawing anything: windows and
// their visibility, emitted events, opened URLs, dialogs (answered from a script), the tray's
// model. Tests drive it like a person would: send a command, pick a menu item, close a window.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/shell/app_shell.hpp"

namespace quelby::testing {

class RecordingShell : public shell::AppShell {
 public:
  struct WindowState {
    manifest::WindowDefinition definition;
    bool visible = false;
    int focus_count = 0;
    int drag_count = 0;
  };
  struct EmittedEvent {
    std::string target;  // empty for every window
    std::string event;
    shell::JsonText payload;
  };
  struct TrayState {
    shell::TrayIcon icon;
    std::string tooltip;
    std::vector<shell::TrayMenuItem> menu;
    int menu_builds = 1;
    shell::MenuHandler handler;
  };
  struct Answer {
    bool ok = false;
    std::string payload;
  };

  shell::Status create_window(const manifest::WindowDefinition& definition) override;
  bool has_window(const std::string& label) const override;
  shell::Status show_window(const std::string& label) override;
  shell::Status hide_window(const std::string& label) override;
  shell::Status focus_window(const std::string& label) override;
  std::expected<bool, std::string> is_window_visible(const std::string& label) const override;
  std::expected<std::string, std::string> window_title(const std::string& label) const override;
  shell::Status start_dragging(const std::string& label) override;
  void set_close_request_handler(shell::CloseRequestHandler handler) override;
  void set_invoke_handler(shell::InvokeHandler handler) override;
  shell::Status emit(const std::string& event, const shell::JsonText& payload) override;
  shell::Status emit_to(const std::string& label, const std::string& event,
                        const shell::JsonText& payload) override;
  void set_second_instance_handler(shell::SecondInstanceHandler handler) override;
  shell::Status open_url(const std::string& url) override;
  void show_message(shell::MessageDialog dialog, std::function<void()> done) override;
  void confirm(shell::MessageDialog dialog, std::function<void(bool)> done) override;
  void open_files(shell::OpenFileDialog dialog,
                  std::function<void(std::vector<std::filesystem::path>)> done) override;
  // Answered from the queued file answers (the first file; none when the queue is empty).
  void save_file(shell::SaveFileDialog dialog,
                 std::function<void(std::optional<std::filesystem::path>)> done) override;
  shell::Status create_tray(shell::TraySpec spec, shell::MenuHandler handler) override;
  bool has_tray(const std::string& id) const override;
  shell::Status set_tray_icon(const std::string& id, shell::TrayIcon icon) override;
  shell::Status set_tray_tooltip(const std::string& id, const std::string& tooltip) override;
  shell::Status set_tray_menu(const std::string& id, std::vector<shell::TrayMenuItem> menu) override;
  // Runs tasks at once on the calling thread: tests have no separate main loop.
  void run_on_main(std::function<void()> task) override;
  int run(std::function<void()> started) override;
  void exit(int code) override;
  void restart() override;
  // A made-up handle for every window that exists.
  std::optional<std::uint64_t> native_window_handle(const std::string& label) const override;

  // --- driving the fake ---
  // Sends a command as a page in window `label` would; returns the answer once given.
  std::optional<Answer> invoke(const std::string& label, const std::string& command,
                               const shell::JsonText& args = "{}", bool from_app_content = true);
  // The same for a command answered later from another thread (an asynchronous one): waits for
  // the answer up to `limit`; none when none came.
  std::optional<Answer> invoke_and_wait(const std::string& label, const std::string& command,
                                        const shell::JsonText& args, std::chrono::milliseconds limit);
  // Asks a window to close; returns true when it stayed open (the handler prevented it).
  bool request_close(const std::string& label);
  void second_start(std::vector<std::string> args, std::string working_folder);
  // Chooses a tray menu item; error when the tray or item does not exist.
  shell::Status choose_tray_item(const std::string& tray_id, const std::string& item_id);
  // Answers for the next confirmations (true = accepted) and file pickers; default: cancel.
  void queue_confirm_answer(bool accepted);
  void queue_file_answer(std::vector<std::filesystem::path> files);
  // A call that should fail from now on, e.g. "show_window" or "set_tray_icon".
  void fail_next(const std::string& operation, std::string error);

  // --- what was recorded ---
  std::optional<WindowState> window(const std::string& label) const;
  std::optional<TrayState> tray(const std::string& id) const;
  std::vector<EmittedEvent> events() const;
  std::vector<std::string> opened_urls() const;
  std::vector<shell::MessageDialog> dialogs() const;
  std::optional<int> exit_code() const;
  int restarts() const;

 private:
  shell::Status take_failure(const std::string& operation);

  mutable std::recursive_mutex mutex_;
  std::map<std::string, WindowState> windows_;
  std::map<std::string, TrayState> trays_;
  std::vector<EmittedEvent> events_;
  std::vector<std::string> opened_urls_;
  std::vector<shell::MessageDialog> dialogs_;
  std::deque<bool> confirm_answers_;
  std::deque<std::vector<std::filesystem::path>> file_answers_;
  std::map<std::string, std::string> failures_;
  shell::CloseRequestHandler close_handler_;
  shell::InvokeHandler invoke_handler_;
  shell::SecondInstanceHandler second_instance_handler_;
  std::optional<int> exit_code_;
  int restarts_ = 0;
};

}  // namespace quelby::testing
