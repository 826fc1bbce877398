// The desktop shell on GTK 3, WebKitGTK and Ayatana AppIndicator. The toolkit stays inside
// gtk_shell.cpp; this header only names what the entry and tests need.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/manifest/application_context.hpp"
#include "host/shell/app_shell.hpp"
#include "host/shell/single_instance.hpp"

namespace quelby::shell {

struct GtkShellOptions {
  std::shared_ptr<const manifest::ApplicationContext> context;
  // This start's arguments (program path first) and working folder, for the hand-over.
  std::vector<std::string> args;
  std::string working_folder;
  std::filesystem::path instance_socket = default_instance_socket_path();
  // Where the tray's images are written for the status notifier host to read.
  std::filesystem::path tray_image_folder;
};

class GtkShell final : public AppShell {
 public:
  struct Impl;
  explicit GtkShell(std::unique_ptr<Impl> impl);
  ~GtkShell() override;

  Status create_window(const manifest::WindowDefinition& definition) override;
  bool has_window(const std::string& label) const override;
  Status show_window(const std::string& label) override;
  Status hide_window(const std::string& label) override;
  Status focus_window(const std::string& label) override;
  std::expected<bool, std::string> is_window_visible(const std::string& label) const override;
  std::expected<std::string, std::string> window_title(const std::string& label) const override;
  Status start_dragging(const std::string& label) override;
  void set_close_request_handler(CloseRequestHandler handler) override;
  void set_invoke_handler(InvokeHandler handler) override;
  Status emit(const std::string& event, const JsonText& payload) override;
  Status emit_to(const std::string& label, const std::string& event,
                 const JsonText& payload) override;
  void set_second_instance_handler(SecondInstanceHandler handler) override;
  Status open_url(const std::string& url) override;
  void show_message(MessageDialog dialog, std::function<void()> done) override;
  void confirm(MessageDialog dialog, std::function<void(bool)> done) override;
  void open_files(OpenFileDialog dialog,
                  std::function<void(std::vector<std::filesystem::path>)> done) override;
  void save_file(SaveFileDialog dialog,
                 std::function<void(std::optional<std::filesystem::path>)> done) override;
  Status create_tray(TraySpec spec, MenuHandler handler) override;
  bool has_tray(const std::string& id) const override;
  Status set_tray_icon(const std::string& id, TrayIcon icon) override;
  Status set_tray_tooltip(const std::string& id, const std::string& tooltip) override;
  Status set_tray_menu(const std::string& id, std::vector<TrayMenuItem> menu) override;
  void run_on_main(std::function<void()> task) override;
  int run(std::function<void()> started) override;
  void exit(int code) override;
  void restart() override;
  std::optional<std::uint64_t> native_window_handle(const std::string& label) const override;
  std::optional<std::string> take_owner_list_choice(const std::function<bool(const std::string&)>& wanted,
                                                    std::chrono::milliseconds span) override;
  // Set once restart() has ended the loop: the caller starts the desktop application anew.
  bool restart_requested() const;

  // Beyond the interface, for diagnostics and tests; main thread only, answers on it.
  // Runs `script` in the window's page; the answer is the value as JSON text.
  void evaluate_script(const std::string& label, const std::string& script,
                       std::function<void(std::expected<std::string, std::string>)> done);
  // Writes the visible part of the window's page as PNG.
  void snapshot_png(const std::string& label, const std::filesystem::path& file,
                    std::function<void(Status)> done);
  // Asks the window to close as the window manager would.
  Status request_close(const std::string& label);
  // Chooses a tray menu item as a click would.
  Status activate_tray_item(const std::string& tray_id, const std::string& item_id);
  // The messages of the dialogs on screen that nobody answered yet.
  std::vector<std::string> shown_dialog_messages() const;
  // Answers every such dialog as its own button (accepted) or its close button would. For the
  // walks that drive the page by script; a test of the consent itself closes them only.
  Status answer_dialogs(bool accepted);
  // The screen point of the middle of the newest dialog's Continue (accepted) or Cancel button.
  std::optional<std::pair<int, int>> dialog_button_point(bool accepted) const;
  // Whether the newest dialog's Continue answers a click now: a confirmation's is armed only once
  // it has stood on the screen, unmoved and in front, for the arming delay.
  bool dialog_continue_armed() const;
  // What the newest dialog says below its message (why the owner's input cannot reach it, say),
  // empty when it says nothing more.
  std::string dialog_notice() const;
  // The image file the tray currently shows, empty when there is no such tray.
  std::filesystem::path tray_image_file(const std::string& tray_id) const;

 private:
  std::unique_ptr<Impl> impl_;
};

struct GtkShellStart {
  // Empty when this start was handed to the running instance and should end.
  std::unique_ptr<GtkShell> shell;
  bool handed_over = false;
};

// The failure of a start on a machine with no display to open.
inline constexpr std::string_view kNoDisplayError = "cannot open the display";

// Initialises GTK on the calling thread (which becomes the main thread), claims the single
// instance or hands this start over, and registers the application's own URI scheme.
std::expected<GtkShellStart, std::string> start_gtk_shell(GtkShellOptions options);

}  // namespace quelby::shell
