// What the host's code needs of the desktop shell: windows by label, named commands from the
// page with exactly one answer each, events to the page, the opener, native dialogs, a tray
// icon with its menu, the second-start hand-over and the main loop. Toolkit-free, so features
// can be tested against a recording fake.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/manifest/window_definition.hpp"

namespace quelby::shell {

// JSON text as it travels between page and backend.
using JsonText = std::string;

// One named command from a page.
struct InvokeRequest {
  std::string window_label;
  std::string command;
  JsonText args = "{}";
  // True when the calling page was served from the application's own assets.
  bool from_app_content = true;
};

// The one answer of one command: the first resolve or reject wins, later calls are ignored, and
// a responder dropped without an answer rejects, so a page's call never hangs. Callable from
// any thread; the shell delivers the answer on its main thread.
class Responder {
 public:
  // Receives (ok, payload): ok with JSON text, or a rejection with the error text.
  using Deliver = std::function<void(bool ok, std::string payload)>;

  Responder() = default;
  explicit Responder(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

  void resolve(JsonText json) const { settle(true, std::move(json)); }
  void reject(std::string error) const { settle(false, std::move(error)); }
  bool answered() const { return !state_ || state_->answered.load(); }

 private:
  struct State {
    explicit State(Deliver d) : deliver(std::move(d)) {}
    ~State() {
      if (!answered.exchange(true) && deliver) deliver(false, "command ended without an answer");
    }
    Deliver deliver;
    std::atomic<bool> answered{false};
  };
  void settle(bool ok, std::string payload) const {
    if (state_ && !state_->answered.exchange(true) && state_->deliver) {
      state_->deliver(ok, std::move(payload));
    }
  }
  std::shared_ptr<State> state_;
};

// Receives every application command (names without "plugin:") from the application's own
// content; built-in commands are answered by the shell itself.
using InvokeHandler = std::function<void(const InvokeRequest&, Responder)>;

// Called on the main thread when a window is asked to close; return true to keep it open.
using CloseRequestHandler = std::function<bool(const std::string& label)>;

// Called on the main thread of the running instance with a second start's full argument list
// (program path first) and working folder.
using SecondInstanceHandler =
    std::function<void(std::vector<std::string> args, std::string working_folder)>;

enum class MessageKind { Info, Warning, Error };

struct MessageDialog {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  // For confirmations: the texts of the two buttons.
  std::string ok_label = "OK";
  std::string cancel_label = "Cancel";
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct OpenFileDialog {
  std::string title;
  bool directory = false;
  bool multiple = false;
  std::vector<FileFilter> filters;
  std::optional<std::filesystem::path> start_folder;
};

struct SaveFileDialog {
  std::string title;
  std::vector<FileFilter> filters;
  std::optional<std::filesystem::path> start_folder;
  // The file name offered at first.
  std::string suggested_name;
};

// A tray image: rows top to bottom, 8-bit RGBA.
struct TrayIcon {
  static constexpr uint32_t side = 36;
  uint32_t width = side;
  uint32_t height = side;
  std::vector<uint8_t> rgba;
  bool operator==(const TrayIcon&) const = default;
};

struct TrayMenuItem {
  enum class Kind { Plain, Check };
  std::string id;
  std::string text;
  Kind kind = Kind::Plain;
  bool checked = false;
  bool enabled = true;
  // "CmdOrCtrl+Q" style. Kept in the model; status-notifier menus cannot show accelerators.
  std::string accelerator;
  bool operator==(const TrayMenuItem&) const = default;
};

struct TraySpec {
  std::string id;
  TrayIcon icon;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
};

// Called on the main thread with the id of the chosen menu item.
using MenuHandler = std::function<void(const std::string& item_id)>;

using Status = std::expected<void, std::string>;

class AppShell {
 public:
  virtual ~AppShell() = default;

  // Windows, by label. A window is created hidden unless its definition says visible.
  virtual Status create_window(const manifest::WindowDefinition& definition) = 0;
  virtual bool has_window(const std::string& label) const = 0;
  virtual Status show_window(const std::string& label) = 0;
  virtual Status hide_window(const std::string& label) = 0;
  virtual Status focus_window(const std::string& label) = 0;
  virtual std::expected<bool, std::string> is_window_visible(const std::string& label) const = 0;
  virtual std::expected<std::string, std::string> window_title(const std::string& label) const = 0;
  // Lets the user move the window with the pointer, as a press on its title bar would.
  virtual Status start_dragging(const std::string& label) = 0;
  virtual void set_close_request_handler(CloseRequestHandler handler) = 0;

  // Commands from pages and events to them ("<area>://<event>" with a JSON payload).
  virtual void set_invoke_handler(InvokeHandler handler) = 0;
  virtual Status emit(const std::string& event, const JsonText& payload) = 0;
  virtual Status emit_to(const std::string& label, const std::string& event,
                         const JsonText& payload) = 0;

  virtual void set_second_instance_handler(SecondInstanceHandler handler) = 0;

  // Hands a URL to the system's default handler, within the opener's allowed schemes.
  virtual Status open_url(const std::string& url) = 0;

  // Native dialogs; they return at once and answer on the main thread.
  virtual void show_message(MessageDialog dialog, std::function<void()> done) = 0;
  virtual void confirm(MessageDialog dialog, std::function<void(bool accepted)> done) = 0;
  virtual void open_files(OpenFileDialog dialog,
                          std::function<void(std::vector<std::filesystem::path>)> done) = 0;
  // Answers with the chosen file, none when the user cancelled.
  virtual void save_file(SaveFileDialog dialog,
                         std::function<void(std::optional<std::filesystem::path>)> done) = 0;

  // Tray icons, by id.
  virtual Status create_tray(TraySpec spec, MenuHandler handler) = 0;
  virtual bool has_tray(const std::string& id) const = 0;
  virtual Status set_tray_icon(const std::string& id, TrayIcon icon) = 0;
  virtual Status set_tray_tooltip(const std::string& id, const std::string& tooltip) = 0;
  virtual Status set_tray_menu(const std::string& id, std::vector<TrayMenuItem> menu) = 0;

  // The main loop. Every call above may come from any thread: off the main thread it is
  // carried to the main thread and waits for its result there, so do not make such calls
  // from a thread the main thread itself is waiting for.
  virtual void run_on_main(std::function<void()> task) = 0;
  // Runs the loop on the calling (main) thread; `started` runs first inside the loop.
  // Returns the code given to exit().
  virtual int run(std::function<void()> started) = 0;
  virtual void exit(int code) = 0;
  // Ends the loop like exit(0) and has the desktop application started anew once it has ended.
  virtual void restart() { exit(0); }
  // The window system's handle of a window (an X11 window id here); none when the window does not
  // exist or has no handle yet.
  virtual std::optional<std::uint64_t> native_window_handle(const std::string& label) const {
    (void)label;
    return std::nullopt;
  }
  // The text of the item the owner last took, with the window system's own mouse or keyboard (not
  // input a program made), in a list the toolkit shows over a window (the popup of a page's list of
  // choices), when that was within span and `wanted` takes it; taken then, so it serves once. A
  // shell that cannot tell answers none.
  virtual std::optional<std::string> take_owner_list_choice(const std::function<bool(const std::string&)>& wanted,
                                                            std::chrono::milliseconds span) {
    (void)wanted;
    (void)span;
    return std::nullopt;
  }
};

}  // namespace quelby::shell
