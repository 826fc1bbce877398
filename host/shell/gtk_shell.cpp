#include "host/shell/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <unistd.h>

#include "host/foundation/messages.hpp"
#include "host/shell/asset_server.hpp"
#include "host/shell/command_router.hpp"
#include "host/shell/opener.hpp"
#include "host/shell/owner_input.hpp"
#include "platform/known_folders.hpp"
#include "platform/glib_log.hpp"
#include "platform/environment.hpp"
#include "platform/outside_text.hpp"
#include "platform/toolkit_loop.hpp"
#include "platform/x11_connection.hpp"
#include "platform/x11_reply_bound.hpp"
#include "platform/fixed_mode_folders.hpp"
#include "quelby/build_settings.hpp"

// From the X11 backend of GDK (gdk/gdkx.h), declared here alone.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace quelby::shell {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* message_channel = "quelby";

// The calls of one page that may wait for their answers at once. The engine hands the shell a
// page's calls above drawing, and script can make them faster than the shell answers them (a
// sanitized shell, a loaded machine): with no bound their backlog never empties, a question the
// shell raises meanwhile is never drawn, and the calls and their answers pile up without end. A
// page that keeps this many waiting is told so at once for the next, which then never reaches the
// shell. The web interface keeps a few dozen waiting at most.
constexpr std::size_t most_calls_waiting = 64;

// What the shell keeps waiting for one page: the bridge's own bound, with room for the calls of
// the page before it that the engine hands over after the new one began. Only script that posts
// past the bridge brings more, and those are dropped unread: answering each would be the flood.
constexpr std::size_t most_calls_kept = 2 * most_calls_waiting;

// Injected into every page before its own scripts: the page's side of commands and events.
// It runs as the shell's script, outside the page's policy, so the policy needs no exception.
std::string bridge_script() {
  return R"JS((function () {
  if (window.__QUELBY__) return;
  var pending = new Map();
  var listeners = new Map();
  var nextId = 1;
  // This page's own mark, sent with each call and given back with its answer: a page loaded after
  // it numbers its calls from 1 again, and an answer to a call of this page that reaches the page
  // after it (the shell had not yet seen this page go when it answered) settles nothing there.
  var page = (function () {
    try {
      var words = new Uint32Array(4);
      crypto.getRandomValues(words);
      return Array.prototype.map.call(words, function (w) { return w.toString(16); }).join("-");
    } catch (e) {
      return String(Math.random()).slice(2) + "-" + String(Date.now());
    }
  })();
  var mostWaiting = )JS" +
         std::to_string(most_calls_waiting) + R"JS(;
  function post(message) {
    window.webkit.messageHandlers.quelby.postMessage(JSON.stringify(message));
  }
  Object.defineProperty(window, "__QUELBY__", {
    value: Object.freeze({
      invoke: function (command, args) {
        return new Promise(function (resolve, reject) {
          if (pending.size >= mostWaiting) {
            reject("too many calls are waiting for their answers (at most " + mostWaiting + "): " +
                   String(command) + " was not made");
            return;
          }
          var id = nextId++;
          pending.set(id, { resolve: resolve, reject: reject });
          try {
            post({ page: page, id: id, cmd: String(command), args: args === undefined ? {} : args });
          } catch (e) {
            pending.delete(id);
            reject(String(e));
          }
        });
      },
      listen: function (event, callback) {
        var set = listeners.get(event);
        if (!set) { set = new Set(); listeners.set(event, set); }
        set.add(callback);
        return function () { set.delete(callback); };
      },
      __settle: function (from, id, ok, value) {
        if (from !== page) return;
        var entry = pending.get(id);
        if (!entry) return;
        pending.delete(id);
        if (ok) entry.resolve(value); else entry.reject(value);
      },
      __dispatch: function (event, payload) {
        var set = listeners.get(event);
        if (!set) return;
        set.forEach(function (callback) {
          try { callback(payload); } catch (e) { console.error(e); }
        });
      }
    })
  });
})();)JS";
}

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkShell::Impl* shell = nullptr;
  // The page's loads after its web process ended, counted from the first of a short span.
  int reloads = 0;
  gint64 first_reload_at = 0;
  // The page now shown, by a number no other page of any window had, and its calls not yet
  // answered: the answer to a call of a page gone no longer counts against the one after it.
  std::uint64_t page = 0;
  std::size_t calls_waiting = 0;
  // The document of the page the window now begins to load, until it is asked for: the old page
  // is still shown then, and may keep all it may keep waiting, but the new one must load.
  std::optional<std::string> document_awaited;
};

// An address without its fragment: the document it names, as the engine asks the scheme for it.
std::string document_of(std::string_view uri) { return std::string(uri.substr(0, uri.find('#'))); }

// A number for each page shown, unique in the process.
std::uint64_t next_page_number() {
  static std::uint64_t last = 0;
  return ++last;
}

struct Tray {
  std::string id;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  MenuHandler handler;
  std::vector<TrayMenuItem> items;
  std::map<std::string, GtkWidget*> item_widgets;
  std::string tooltip;
  fs::path image_file;
  unsigned serial = 0;
};

std::string js_string(std::string_view text) { return json(std::string(text)).dump(); }

// Validates JSON text from the backend before it becomes part of a script.
std::optional<std::string> safe_json(const std::string& text) {
  auto value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

struct GtkShell::Impl {
  std::shared_ptr<const manifest::ApplicationContext> context;
  std::thread::id main_thread;
  std::unique_ptr<InstanceGuard> guard;
  fs::path tray_folder;
  std::map<std::string, std::unique_ptr<Window>> windows;
  std::map<std::string, std::unique_ptr<Tray>> trays;
  // The message dialogs on screen, with their texts, until they are answered.
  std::vector<std::pair<GtkWidget*, std::string>> dialogs;
  // The confirmation on screen, if any: one at a time, and none for a moment after a Cancel.
  GtkWidget* confirmation = nullptr;
  // The item the owner last took in a list of the toolkit's (the popup a page's list of choices
  // opens in), with their own mouse or keyboard, until it is taken.
  struct ListChoice {
    std::string label;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<ListChoice> owner_list_choice;
  // The watch on rows taken in the toolkit's popup lists, once the first window exists.
  gulong list_release_hook = 0;
  gulong list_key_hook = 0;
  // Set while the test hook answers the dialogs as their buttons would.
  bool answering_by_hook = false;
  std::chrono::steady_clock::time_point asking_paused_until{};
  InvokeHandler invoke_handler;
  CloseRequestHandler close_handler;
  SecondInstanceHandler second_instance_handler;
  GtkShell* owner = nullptr;
  int exit_code = 0;
  bool restart_requested = false;
  bool loop_running = false;

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  // Held by this shell alone: a command's answer that arrives on another thread once the shell is
  // gone finds it expired on the main thread (where the shell goes) and is dropped.
  std::shared_ptr<Impl*> alive = std::make_shared<Impl*>(this);

  // Runs `task` on the main thread: at once when called there, else queued to its loop. A call from
  // another thread is never run where it is made, also before the loop runs (glib's invoke would
  // then take the free context and run it on the calling thread: toolkit calls off the main thread,
  // and an exit asked before the loop started was lost, so the loop never ended).
  void post(std::function<void()> task) const {
    if (on_main()) {
      task();
      return;
    }
    queue_on_main(std::move(task));
  }
  // Queued just below drawing: the page's script can keep commands, and so their answers, coming
  // without pause, and a question's face is drawn before they are served.
  static void queue_on_main(std::function<void()> task) {
    auto* boxed = new std::function<void()>(std::move(task));
    g_idle_add_full(
        platform::toolkit_priority_below_drawing(),
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // Runs `f` on the main thread and returns its result to the calling thread.
  template <typename F>
  auto sync(F f) -> decltype(f()) {
    if (on_main()) return f();
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    auto shared = std::make_shared<decltype(task)>(std::move(task));
    post([shared] { (*shared)(); });
    return result.get();
  }

  Window* find_window(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  Tray* find_tray(const std::string& id) {
    auto it = trays.find(id);
    return it == trays.end() ? nullptr : it->second.get();
  }

  void run_script(Window& w, const std::string& script) {
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  // A page's work (a call of its bridge, an asset it fetched) comes in above drawing, as fast as
  // its script makes it. Past most_calls_kept waiting for the page now shown, more costs the loop
  // nothing but its refusal; below that, each piece takes room until its answer is given.
  static bool room_for_more(const Window& w) { return w.calls_waiting < most_calls_kept; }
  static bool take_room(Window& w) {
    if (!room_for_more(w)) return false;
    ++w.calls_waiting;
    return true;
  }

  // Gives the answer to a piece of a page's work, from any thread, below drawing also when given
  // at once on the loop: the page makes its next piece as soon as an answer frees room for it, and
  // an answer given at once would bring the next before the loop had ever drawn. Queued, the
  // page's work stops at the bound until the loop has drawn and then answered it. `answer` gets
  // the window while the page that asked is still the one shown there, its room freed; nullptr
  // when that page, its window or the shell has gone: a page loaded after it numbers its own
  // calls from 1 again, and must never take an answer meant for another.
  static void answer_below_drawing(std::weak_ptr<Impl*> shell, std::string label, std::uint64_t page,
                                   std::function<void(Window*)> answer) {
    queue_on_main([shell = std::move(shell), label = std::move(label), page, answer = std::move(answer)] {
      Window* w = nullptr;
      if (auto impl = shell.lock()) w = (*impl)->find_window(label);
      if (w != nullptr && w->page != page) w = nullptr;
      if (w != nullptr && w->calls_waiting > 0) --w->calls_waiting;
      answer(w);
    });
  }

  void settle(Window& w, const std::string& from, int64_t id, bool ok, const std::string& payload) {
    std::string value;
    if (ok) {
      auto checked = safe_json(payload);
      if (!checked) {
        ok = false;
        value = js_string("command answered with invalid JSON");
      } else {
        value = *checked;
      }
    } else {
      value = js_string(payload);
    }
    run_script(w, "window.__QUELBY__ && window.__QUELBY__.__settle(" + js_string(from) + "," + std::to_string(id) +
                      "," + (ok ? "true" : "false") + "," + value + ");");
  }

  // The mark a page's bridge sends with each call, given back with its answer; the bridge makes it
  // of a few dozen hexadecimal digits and dashes.
  static bool is_page_mark(const json& mark) {
    if (!mark.is_string()) return false;
    const auto& text = mark.get_ref<const std::string&>();
    return !text.empty() && text.size() <= 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '-'; });
  }

  void on_page_message(Window& w, const std::string& text) {
    // Before any reading: past the bound a call costs the loop nothing more.
    if (!room_for_more(w)) return;
    auto message = json::parse(text, nullptr, false);
    if (!message.is_object()) return;
    auto from_it = message.find("page");
    auto id_it = message.find("id");
    auto cmd_it = message.find("cmd");
    if (from_it == message.end() || !is_page_mark(*from_it) || id_it == message.end() ||
        !id_it->is_number_integer() || cmd_it == message.end() || !cmd_it->is_string()) {
      return;
    }
    int64_t id = id_it->get<int64_t>();
    InvokeRequest request;
    request.window_label = w.label;
    request.command = cmd_it->get<std::string>();
    auto args = message.find("args");
    request.args = args == message.end() ? "{}" : args->dump();
    const char* uri = webkit_web_view_get_uri(w.view);
    request.from_app_content = uri != nullptr && is_app_url(uri);

    take_room(w);
    Responder responder([shell = std::weak_ptr<Impl*>(alive), label = w.label, page = w.page,
                         from = from_it->get<std::string>(), id](bool ok, std::string payload) {
      answer_below_drawing(shell, label, page, [from, id, ok, payload = std::move(payload)](Window* shown) {
        if (shown != nullptr) shown->shell->settle(*shown, from, id, ok, payload);
      });
    });
    route_command(*owner, *context, request, std::move(responder), invoke_handler);
  }

  Status emit_to_window(Window& w, const std::string& event, const JsonText& payload) {
    auto checked = safe_json(payload);
    if (!checked) return std::unexpected("event payload is not JSON");
    run_script(w, "window.__QUELBY__ && window.__QUELBY__.__dispatch(" + js_string(event) + "," +
                      *checked + ");");
    return {};
  }
};

namespace {

GtkShell::Impl* scheme_owner = nullptr;

void refuse_asset(WebKitURISchemeRequest* request, const char* why) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, why);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void answer_asset(WebKitURISchemeRequest* request, const manifest::ApplicationContext& context) {
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  AssetResponse answer = serve_asset(context.web_assets, raw_path ? raw_path : "/", context.config.security.production);
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                        answer.reason.c_str());
  std::string mime = answer.content_type.substr(0, answer.content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A page's assets are its work as its bridge calls are: a page fetching them without pause would
// otherwise keep the loop answering them (each read out of the compressed table) above drawing.
// Each takes room of the page that asked and is answered below drawing; past the bound, or once
// that page has gone, it is refused.
void serve_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  GtkShell::Impl* shell = scheme_owner;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  Window* w = nullptr;
  if (shell != nullptr) {
    for (auto& [label, window] : shell->windows)
      if (window->view == view) w = window.get();
  }
  if (w == nullptr) return refuse_asset(request, "no window of the shell asked for this");
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (w->document_awaited && uri != nullptr && document_of(uri) == *w->document_awaited) {
    // The document of the page beginning: its room is taken past the bound, once, so that a page
    // before it keeping the shell busy cannot keep its window from loading.
    w->document_awaited.reset();
    ++w->calls_waiting;
  } else if (!GtkShell::Impl::take_room(*w)) {
    return refuse_asset(request, "the page is waiting for too much at once");
  }
  // Held until answered, or until the queue lets go of it unanswered as the loop ends.
  std::shared_ptr<WebKitURISchemeRequest> held(
      static_cast<WebKitURISchemeRequest*>(g_object_ref(request)),
      [](WebKitURISchemeRequest* r) { g_object_unref(r); });
  GtkShell::Impl::answer_below_drawing(shell->alive, w->label, w->page, [held](Window* shown) {
    if (shown != nullptr)
      answer_asset(held.get(), *shown->shell->context);
    else
      refuse_asset(held.get(), "the page that asked for this has gone");
  });
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                       gpointer data) {
  auto* w = static_cast<Window*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  w->shell->on_page_message(*w, message);
}

// Room for the window manager's frame (title bar and borders) beside the client area.
constexpr int window_frame_allowance = 48;

// The height a window's client area may take on the screen it opens on: the work area (the screen
// less panels and docks) less the frame, so a window sized for a large screen still fits, title bar
// and bottom edge included, on an 800-pixel-high one. None when the display names no monitor.
std::optional<int> work_area_client_height() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.height <= window_frame_allowance) return std::nullopt;
  return area.height - window_frame_allowance;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const auto& handler = w->shell->close_handler;
  // true keeps the window: the handler decided to hide it instead.
  return handler && handler(w->label) ? TRUE : FALSE;
}

// A web process that ends under the page (the renderer crashed, or the system ended it for its
// memory) leaves a window without a page, an empty frame that answers nothing. The page is loaded
// again and the cause said on standard error; a page that keeps ending its process is loaded at
// most a few times a minute, so a crash at every load does not spin.
constexpr int reloads_per_span = 3;
constexpr gint64 reload_span_us = 60 * G_USEC_PER_SEC;

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto* w = static_cast<Window*>(data);
  // Its page has gone with its process: what it left waiting is answered to no page after it.
  w->page = next_page_number();
  w->calls_waiting = 0;
  const gint64 now = g_get_monotonic_time();
  if (w->reloads == 0 || now - w->first_reload_at > reload_span_us) {
    w->reloads = 0;
    w->first_reload_at = now;
  }
  const char* cause = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "was ended for its memory";
  if (++w->reloads > reloads_per_span) {
    g_printerr("the web process of window %s %s again; its page is not loaded again\n",
               platform::outside_text(w->label).c_str(), cause);
    return;
  }
  g_printerr("the web process of window %s %s; its page is loaded again\n", platform::outside_text(w->label).c_str(),
             cause);
  webkit_web_view_reload(view);
}

void on_window_destroyed(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto* shell = w->shell;
  std::string label = w->label;
  // Deleting the record frees `w`; nothing may touch it afterwards.
  shell->post([shell, label] { shell->windows.erase(label); });
}

// Links that leave the application go to the desktop's browser, never into the window.
// A page that begins (also the same one loaded again) starts with no calls waiting: its bridge
// counts from none. Its document is awaited from the load's start, and again at each redirect,
// until it is asked for or the load ends.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) {
    const char* uri = webkit_web_view_get_uri(view);
    if (uri != nullptr && is_app_url(uri))
      w->document_awaited = document_of(uri);
    else
      w->document_awaited.reset();
    return;
  }
  w->document_awaited.reset();
  if (event != WEBKIT_LOAD_COMMITTED) return;
  w->page = next_page_number();
  w->calls_waiting = 0;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* w = static_cast<Window*>(data);
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_url(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (webkit_navigation_action_is_user_gesture(action)) {
    [[maybe_unused]] auto opened = open_url_with_system(w->shell->context->command_access, target);
  }
  return TRUE;
}

GdkPixbuf* pixbuf_from_icon(const TrayIcon& icon) {
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                static_cast<int>(icon.width),
                                                static_cast<int>(icon.height),
                                                static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

Status check_icon(const TrayIcon& icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4) {
    return std::unexpected("tray icon is not " + std::to_string(icon.width) + "x" +
                           std::to_string(icon.height) + " RGBA");
  }
  return {};
}

// The status notifier host reads the image from a file; a new name per change makes it reload.
Status write_tray_image(Tray& tray, const fs::path& folder, const TrayIcon& icon) {
  if (auto ok = check_icon(icon); !ok) return ok;
  // Closed to others whatever the umask: the notifier host reads what the tray names from here.
  if (auto ec = platform::create_folders_with_mode(folder, 0700))
    return std::unexpected("cannot create " + folder.string() + ": " + ec.message());
  fs::path file = folder / ("tray-" + tray.id + "-" + std::to_string(tray.serial++ % 2) + ".png");
  GdkPixbuf* pixbuf = pixbuf_from_icon(icon);
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected("cannot write tray image: " + text);
  }
  tray.image_file = file;
  return {};
}

struct MenuActivation {
  Tray* tray;
  std::string item_id;
};

void build_tray_menu(Tray& tray) {
  if (tray.menu != nullptr) gtk_widget_destroy(tray.menu);
  tray.item_widgets.clear();
  tray.menu = gtk_menu_new();
  for (const auto& item : tray.items) {
    GtkWidget* widget;
    if (item.kind == TrayMenuItem::Kind::Check) {
      widget = gtk_check_menu_item_new_with_label(item.text.c_str());
      // Set before connecting: setting the state activates the item.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
    } else {
      widget = gtk_menu_item_new_with_label(item.text.c_str());
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    g_signal_connect_data(
        widget, "activate",
        G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* activation = static_cast<MenuActivation*>(data);
          if (activation->tray->handler) activation->tray->handler(activation->item_id);
        }),
        new MenuActivation{&tray, item.id},
        [](gpointer data, GClosure*) { delete static_cast<MenuActivation*>(data); },
        GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(tray.menu), widget);
    tray.item_widgets[item.id] = widget;
  }
  gtk_widget_show_all(tray.menu);
  app_indicator_set_menu(tray.indicator, GTK_MENU(tray.menu));
}

void set_direction_deep(GtkWidget* widget, GtkTextDirection direction) {
  gtk_widget_set_direction(widget, direction);
  if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(
        GTK_CONTAINER(widget),
        +[](GtkWidget* child, gpointer data) {
          set_direction_deep(child, static_cast<GtkTextDirection>(GPOINTER_TO_INT(data)));
        },
        GINT_TO_POINTER(direction));
  }
}

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Warning: return GTK_MESSAGE_WARNING;
    case MessageKind::Error: return GTK_MESSAGE_ERROR;
    case MessageKind::Info: break;
  }
  return GTK_MESSAGE_INFO;
}

}  // namespace

namespace {

// The text of a row of a popup list (its first column, where the toolkit's list of a page's
// choices keeps the choice's name).
std::optional<std::string> row_text(GtkTreeView* view, GtkTreePath* path) {
  GtkTreeModel* model = gtk_tree_view_get_model(view);
  GtkTreeIter iter;
  if (model == nullptr || path == nullptr || gtk_tree_model_get_n_columns(model) < 1 ||
      gtk_tree_model_get_column_type(model, 0) != G_TYPE_STRING || !gtk_tree_model_get_iter(model, &iter, path))
    return std::nullopt;
  gchar* text = nullptr;
  gtk_tree_model_get(model, &iter, 0, &text, -1);
  if (text == nullptr) return std::nullopt;
  std::string out = text;
  g_free(text);
  return out;
}

// Seen before the list handles the event: a key that takes the row under the list's cursor, or
// the release of the button over a row, made with the window system's own devices, in a list of
// a popup window.
gboolean note_list_choice(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
  if (count < 2) return TRUE;
  auto* widget = GTK_WIDGET(g_value_get_object(&values[0]));
  auto* event = static_cast<GdkEvent*>(g_value_get_boxed(&values[1]));
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  const bool popup = GTK_IS_WINDOW(top) && gtk_window_get_window_type(GTK_WINDOW(top)) == GTK_WINDOW_POPUP;
  if (!GTK_IS_TREE_VIEW(widget) || !popup || event == nullptr || !is_owner_device_input(event)) return TRUE;
  auto* view = GTK_TREE_VIEW(widget);
  GtkTreePath* path = nullptr;
  if (event->type == GDK_KEY_PRESS) {
    const guint key = event->key.keyval;
    if (key != GDK_KEY_Return && key != GDK_KEY_KP_Enter && key != GDK_KEY_ISO_Enter && key != GDK_KEY_space &&
        key != GDK_KEY_KP_Space)
      return TRUE;
    gtk_tree_view_get_cursor(view, &path, nullptr);
  } else if (event->type == GDK_BUTTON_RELEASE) {
    gint x = static_cast<gint>(event->button.x), y = static_cast<gint>(event->button.y);
    if (event->button.window != gtk_tree_view_get_bin_window(view))
      gtk_tree_view_convert_widget_to_bin_window_coords(view, x, y, &x, &y);
    if (!gtk_tree_view_get_path_at_pos(view, x, y, &path, nullptr, nullptr, nullptr)) path = nullptr;
  }
  auto text = row_text(view, path);
  if (path != nullptr) gtk_tree_path_free(path);
  if (text) {
    static_cast<GtkShell::Impl*>(data)->owner_list_choice =
        GtkShell::Impl::ListChoice{*text, std::chrono::steady_clock::now()};
  }
  return TRUE;
}

}  // namespace

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

GtkShell::~GtkShell() {
  if (scheme_owner == impl_.get()) scheme_owner = nullptr;
  if (impl_->list_release_hook != 0) {
    g_signal_remove_emission_hook(g_signal_lookup("button-release-event", GTK_TYPE_WIDGET), impl_->list_release_hook);
  }
  if (impl_->list_key_hook != 0) {
    g_signal_remove_emission_hook(g_signal_lookup("key-press-event", GTK_TYPE_WIDGET), impl_->list_key_hook);
  }
  impl_->guard.reset();
  for (auto& [id, tray] : impl_->trays) {
    if (tray->indicator) g_object_unref(tray->indicator);
  }
  for (auto& [label, w] : impl_->windows) {
    g_signal_handlers_disconnect_by_data(w->window, w.get());
    gtk_widget_destroy(w->window);
  }
}

Status GtkShell::create_window(const manifest::WindowDefinition& d) {
  return impl_->sync([this, d]() -> Status {
    if (impl_->windows.count(d.label)) return std::unexpected("window " + d.label + " exists");
    auto w = std::make_unique<Window>();
    w->label = d.label;
    w->shell = impl_.get();
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(w->window);
    gtk_window_set_title(window, d.title.c_str());
    const std::optional<int> room = work_area_client_height();
    const auto fitted = [&room](unsigned height) {
      return room ? std::min(static_cast<int>(height), *room) : static_cast<int>(height);
    };
    gtk_window_set_default_size(window, static_cast<int>(d.inner_size.width), fitted(d.inner_size.height));
    if (d.min_inner_size || d.max_inner_size) {
      GdkGeometry hints{};
      int mask = 0;
      if (d.min_inner_size) {
        hints.min_width = static_cast<int>(d.min_inner_size->width);
        hints.min_height = fitted(d.min_inner_size->height);
        mask |= GDK_HINT_MIN_SIZE;
      }
      if (d.max_inner_size) {
        hints.max_width = static_cast<int>(d.max_inner_size->width);
        hints.max_height = static_cast<int>(d.max_inner_size->height);
        mask |= GDK_HINT_MAX_SIZE;
      }
      gtk_window_set_geometry_hints(window, nullptr, &hints, GdkWindowHints(mask));
    }
    if (d.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(window, d.resizable);
    gtk_window_set_decorated(window, d.decorations);
    gtk_window_set_deletable(window, d.closable);
    gtk_window_set_keep_above(window, d.always_on_top);
    gtk_window_set_keep_below(window, d.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(window, d.skip_taskbar);
    gtk_window_set_accept_focus(window, d.focusable);
    gtk_window_set_focus_on_map(window, d.focused);
    if (d.maximized) gtk_window_maximize(window);
    if (d.fullscreen) gtk_window_fullscreen(window);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, (std::string("script-message-received::") + message_channel).c_str(),
                     G_CALLBACK(on_script_message), w.get());
    webkit_user_content_manager_register_script_message_handler(content, message_channel);
    WebKitUserScript* bridge = webkit_user_script_new(
        bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);

    w->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_javascript(settings, !d.scripts_disabled);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());
    w->page = next_page_number();
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
    // A list of choices in the page (the language list) opens in a popup window of the toolkit's,
    // over the page and out of its reach, each choice a row of a list there under the name the
    // page gave it: the row the owner takes there with their own mouse or keyboard is what they
    // chose, whatever script in the page then says. A press in the page itself proves nothing
    // about what script does next. The shell's own dialogs are no popups.
    if (impl_->list_release_hook == 0) {
      impl_->list_release_hook = g_signal_add_emission_hook(g_signal_lookup("button-release-event", GTK_TYPE_WIDGET), 0,
                                                            note_list_choice, impl_.get(), nullptr);
      impl_->list_key_hook = g_signal_add_emission_hook(g_signal_lookup("key-press-event", GTK_TYPE_WIDGET), 0,
                                                        note_list_choice, impl_.get(), nullptr);
    }
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete_event), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_window_destroyed), w.get());
    std::string uri = std::string(app_origin) + "/" + d.page;
    webkit_web_view_load_uri(w->view, uri.c_str());
    if (d.visible) gtk_window_present(window);
    impl_->windows[d.label] = std::move(w);
    return {};
  });
}

bool GtkShell::has_window(const std::string& label) const {
  return impl_->sync([this, &label] { return impl_->windows.count(label) > 0; });
}

Status GtkShell::show_window(const std::string& label) {
  return impl_->sync([this, &label]() -> Status {
    Window* w = impl_->find_window(label);
    if (!w) return std::unexpected("window " + label + " not found");
    gtk_widget_show(w->window);
    gtk_window_present(GTK_WINDOW(w->window));
    return {};
  });
}

Status GtkShell::hide_window(const std::string& label) {
  return impl_->sync([this, &label]() -> Status {
    Window* w = impl_->find_window(label);
    if (!w) return std::unexpected("window " + label + " not found");
    gtk_widget_hide(w->window);
    return {};
  });
}

Status GtkShell::focus_window(const std::string& label) {
  return impl_->sync([this, &label]() -> Status {
    Window* w = impl_->find_window(label);
    if (!w) return std::unexpected("window " + label + " not found");
    gtk_window_present(GTK_WINDOW(w->window));
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
    return {};
  });
}

std::expected<bool, std::string> GtkShell::is_window_visible(const std::string& label) const {
  return impl_->sync([this, &label]() -> std::expected<bool, std::string> {
    Window* w = impl_->find_window(label);
    if (!w) return std::unexpected("window " + label + " not found");
    return gtk_widget_get_visible(w->window) == TRUE;
  });
}

std::expected<std::string, std::string> GtkShell::window_title(const std::string& label) const {
  return impl_->sync([this, &label]() -> std::expected<std::string, std::string> {
    Window* w = impl_->find_window(label);
    if (!w) return std::unexpected("window " + label + " not found");
    const char* title = gtk_window_get_title(GTK_WINDOW(w->window));
    return std::string(title ? title : "");
  });
}

Status GtkShell::start_dragging(const std::string& label) {
  return impl_->sync([this, &label]() -> Status {
    Window* w = impl_->find_window(label);
    if (!w) return std::unexpected("window " + label + " not found");
    // The page's press has already been handled by the web view; the move starts from where
    // the pointer is now, with the primary button, as the window manager expects.
    GdkWindow* gdk_window = gtk_widget_get_window(w->window);
    if (gdk_window == nullptr) return std::unexpected("window " + label + " is not shown");
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return std::unexpected("no pointer to drag window " + label + " with");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
    return {};
  });
}

void GtkShell::set_close_request_handler(CloseRequestHandler handler) {
  impl_->sync([this, &handler] { impl_->close_handler = std::move(handler); });
}

void GtkShell::set_invoke_handler(InvokeHandler handler) {
  impl_->sync([this, &handler] { impl_->invoke_handler = std::move(handler); });
}

Status GtkShell::emit(const std::string& event, const JsonText& payload) {
  return impl_->sync([this, &event, &payload]() -> Status {
    for (auto& [label, w] : impl_->windows) {
      if (auto ok = impl_->emit_to_window(*w, event, payload); !ok) return ok;
    }
    return {};
  });
}

Status GtkShell::emit_to(const std::string& label, const std::string& event,
                         const JsonText& payload) {
  return impl_->sync([this, &label, &event, &payload]() -> Status {
    Window* w = impl_->find_window(label);
    if (!w) return std::unexpected("window " + label + " not found");
    return impl_->emit_to_window(*w, event, payload);
  });
}

void GtkShell::set_second_instance_handler(SecondInstanceHandler handler) {
  impl_->sync([this, &handler] { impl_->second_instance_handler = std::move(handler); });
}

Status GtkShell::open_url(const std::string& url) {
  return open_url_with_system(impl_->context->command_access, url);
}

void GtkShell::show_message(MessageDialog dialog, std::function<void()> done) {
  confirm(std::move(dialog), [done = std::move(done)](bool) {
    if (done) done();
  });
}

namespace {

// How long a confirmation's Continue stays unusable after the dialog's face is drawn or the dialog
// changes: longer than any double-click, so that the second click of one the page asked on never
// answers it.
constexpr guint confirmation_arming_ms = 1000;
// After a Cancel, the page's next question waits this long before it is asked at all.
constexpr auto asking_pause_after_cancel = std::chrono::seconds(2);

// Continue of a confirmation, usable only once the dialog's face has been drawn and the dialog has
// stood still, drawn and focused, for the arming delay. A dialog that is shown is not yet drawn:
// until the toolkit has drawn it the owner sees nothing there, or what stood there before (the
// page, which knows where its own buttons are), and a click meant for that must not answer.
struct Arming {
  GtkWidget* dialog = nullptr;
  guint timer = 0;
  // The dialog's face has been drawn since it was last shown or last came into full view.
  bool drawn = false;
  // The server says no other window covers any of the dialog and none of it is off the screen.
  // Another program can keep a window of its own over a drawn question (drawing there what the
  // page showed, or a button where Continue is) and take it away as the owner's pointer comes
  // near, or move the question off the screen and back: the toolkit draws the face all the same.
  bool in_full_view = false;
  // A window stands over some of the dialog in the stacking order. Under a compositing manager
  // every window is drawn off the screen and the server reports each as fully in view whatever
  // covers it, so the question also looks itself, as often as it asks for a grab.
  bool covered = false;
  // Another program holds the owner's mouse or keyboard: the owner's clicks and keys go to it,
  // not to the question, which says so on its face and stays unarmed while it lasts.
  InputHeld input_held{};
  guint hold_watch = 0;
  // Another program's drawing over the dialog's place (through the root window, say, over every
  // window), which the toolkit knows nothing of: the owner sees what it drew, not the question.
  std::unique_ptr<DrawingOverWatch> drawing{};
  GdkFrameClock* clock = nullptr;
  gulong before_paint = 0;
  gulong after_paint = 0;
  // While the question stands, its looks (the grabs, the stacking, the drawing) and the toolkit's
  // own drawing wait for the display's answers on the shell's one toolkit thread. Another program
  // holding the server past the bound would keep the owner's question on the screen, neither
  // answerable nor ended, and the shell with it: the shell ends instead, and nothing asked runs.
  std::unique_ptr<platform::X11ReplyBound> display_held{};
};

void free_arming(gpointer data) {
  auto* arming = static_cast<Arming*>(data);
  for (guint* timer : {&arming->timer, &arming->hold_watch}) {
    if (*timer != 0) g_source_remove(*timer);
  }
  if (arming->clock != nullptr) {
    for (gulong handler : {arming->before_paint, arming->after_paint}) {
      if (g_signal_handler_is_connected(arming->clock, handler)) g_signal_handler_disconnect(arming->clock, handler);
    }
    g_object_unref(arming->clock);
  }
  delete arming;
}

// Somewhere around the middle of the parent, by a chance offset: the page knows where its own
// content is and where the pointer was, and must not know where Continue will be.
void place_by_chance(GtkWidget* widget) {
  std::random_device chance;
  std::uniform_int_distribution<int> offset(-90, 90);
  gint x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  gtk_window_move(GTK_WINDOW(widget), std::max(0, x + offset(chance)), std::max(0, y + offset(chance)));
}

gboolean arm_confirmation(gpointer data) {
  auto* arming = static_cast<Arming*>(data);
  arming->timer = 0;
  // A window put over it since the last look keeps it off.
  GdkWindow* window = gtk_widget_get_window(arming->dialog);
  if (window != nullptr && covered_by_another_window(window)) {
    arming->covered = true;
    return G_SOURCE_REMOVE;
  }
  gtk_dialog_set_response_sensitive(GTK_DIALOG(arming->dialog), GTK_RESPONSE_OK, TRUE);
  return G_SOURCE_REMOVE;
}

// The delay starts again, and counts only once the dialog's face is drawn in full view, with the
// owner's mouse and keyboard their own.
void disarm_confirmation(Arming& arming) {
  gtk_dialog_set_response_sensitive(GTK_DIALOG(arming.dialog), GTK_RESPONSE_OK, FALSE);
  if (arming.timer != 0) g_source_remove(arming.timer);
  arming.timer = arming.drawn && arming.in_full_view && !arming.covered && !arming.input_held.any()
                     ? g_timeout_add(confirmation_arming_ms, arm_confirmation, &arming)
                     : 0;
}

// How often a question asks whether another program holds the owner's mouse or keyboard. A grab
// tells the window it takes the pointer from nothing when the pointer lies elsewhere, and a grab of
// the keyboard tells it nothing at all, so the question asks the server.
constexpr guint input_hold_look_ms = 250;

gboolean look_for_input_held(gpointer data);

// Set again only after each look has ended, below drawing: a server slow to answer never makes it
// due at once, again and again, ahead of the question's own drawing.
void watch_input_held(Arming& arming) {
  arming.hold_watch = g_timeout_add_full(platform::toolkit_priority_below_drawing(), input_hold_look_ms,
                                         look_for_input_held, &arming, nullptr);
}

// What the question's face says of `held`, empty when nothing is held. A hold told says the owner's
// input cannot reach the question; another program changing what the look relies on (its hidden
// window) says only that the question cannot be confirmed meanwhile: Cancel still answers.
std::string held_input_notice(const InputHeld& held) {
  if (held.pointer || held.keyboard || held.button || held.key) {
    return foundation::native_text(
        "native.consent.input_held",
        "Another program is holding the mouse or keyboard, so your clicks and keys cannot reach this question.");
  }
  if (held.question_window_changed) {
    return foundation::native_text("native.consent.input_check_interfered",
                                   "Another program is interfering with how this question checks the mouse and "
                                   "keyboard, so it cannot be confirmed while that goes on.");
  }
  return {};
}

gboolean look_for_input_held(gpointer data) {
  auto* arming = static_cast<Arming*>(data);
  arming->hold_watch = 0;
  GdkWindow* window = gtk_widget_get_window(arming->dialog);
  const InputHeld now = window != nullptr && gtk_widget_get_mapped(arming->dialog)
                            ? input_held_by_another_program(window)
                            : InputHeld{};
  if (held_input_notice(now) != held_input_notice(arming->input_held)) {
    // The face says it, and changes: it arms again only once its new face is drawn.
    if (const std::string text = held_input_notice(now); !text.empty()) {
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(arming->dialog), "%s", text.c_str());
    } else {
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(arming->dialog), nullptr);
    }
    arming->drawn = false;
    gtk_widget_queue_draw(arming->dialog);
  }
  arming->input_held = now;
  const bool covered = window != nullptr && gtk_widget_get_mapped(arming->dialog) && covered_by_another_window(window);
  if (covered != arming->covered) {
    arming->covered = covered;
    // Uncovered, it arms only once its face is drawn again where the owner sees it.
    arming->drawn = false;
    gtk_widget_queue_draw(arming->dialog);
    disarm_confirmation(*arming);
  }
  if (now.any()) disarm_confirmation(*arming);
  watch_input_held(*arming);
  return G_SOURCE_REMOVE;
}

// Drawn over by another program: the question draws its face again, and arms only once that is
// drawn and nothing has drawn over it for the arming delay.
void painted_over(void* data) {
  auto* arming = static_cast<Arming*>(data);
  arming->drawn = false;
  gtk_widget_queue_draw(arming->dialog);
  disarm_confirmation(*arming);
}

void note_place(Arming& arming) {
  GdkWindow* window = gtk_widget_get_window(arming.dialog);
  if (window == nullptr || !arming.drawing) return;
  gint x = 0, y = 0;
  gdk_window_get_origin(window, &x, &y);
  arming.drawing->set_place(x, y, gdk_window_get_width(window), gdk_window_get_height(window));
}

// Once the dialog is shown: what the toolkit draws between a frame's start and end is the
// dialog's own.
void watch_drawing_over(Arming& arming) {
  GdkWindow* window = gtk_widget_get_window(arming.dialog);
  if (window == nullptr) return;
  arming.drawing = std::make_unique<DrawingOverWatch>(window, painted_over, &arming);
  note_place(arming);
  arming.clock = gdk_window_get_frame_clock(window);
  if (arming.clock == nullptr) return;
  g_object_ref(arming.clock);
  arming.before_paint = g_signal_connect(arming.clock, "before-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                                           auto* a = static_cast<Arming*>(data);
                                           if (a->drawing) a->drawing->begin_own_paint();
                                         }),
                                         &arming);
  arming.after_paint = g_signal_connect(arming.clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                                          auto* a = static_cast<Arming*>(data);
                                          if (a->drawing) a->drawing->end_own_paint();
                                        }),
                                        &arming);
}

}  // namespace

void GtkShell::confirm(MessageDialog dialog, std::function<void(bool)> done) {
  // A plain message has one button; a confirmation has two (and is told by its cancel text).
  impl_->post([this, dialog = std::move(dialog), done = std::move(done)] {
    const bool confirmation = !dialog.cancel_label.empty() && done;
    if (confirmation) {
      // One question at a time, and a pause after a Cancel: a page cannot bury the owner in
      // questions until one is answered by accident.
      if (impl_->confirmation != nullptr || std::chrono::steady_clock::now() < impl_->asking_paused_until) {
        done(false);
        return;
      }
    }
    Window* parent = impl_->find_window("main");
    GtkWindow* parent_window =
        parent && gtk_widget_get_visible(parent->window) ? GTK_WINDOW(parent->window) : nullptr;
    GtkWidget* widget = gtk_message_dialog_new(
        parent_window, GtkDialogFlags(GTK_DIALOG_DESTROY_WITH_PARENT | (confirmation ? GTK_DIALOG_MODAL : 0)),
        message_type(dialog.kind), GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
    const bool right_to_left = foundation::current_ui_language() == "he";
    if (confirmation) {
      gtk_dialog_add_button(GTK_DIALOG(widget), dialog.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_CANCEL);
      gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER_ON_PARENT);
      impl_->confirmation = widget;
    }
    gtk_dialog_add_button(GTK_DIALOG(widget), dialog.ok_label.c_str(), GTK_RESPONSE_OK);
    impl_->dialogs.emplace_back(widget, dialog.message);
    if (confirmation) {
      auto* arming = new Arming{widget};
      arming->display_held = platform::end_process_when_display_held(
          gdk_display_get_name(gtk_widget_get_display(widget)), "quelby_host", 1);
      g_object_set_data_full(G_OBJECT(widget), "quelby-arming", arming, free_arming);
      g_object_set_data(G_OBJECT(widget), "quelby-shell", impl_.get());
      g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                         auto* self = static_cast<GtkShell::Impl*>(data);
                         if (self->confirmation == w) self->confirmation = nullptr;
                       }),
                       impl_.get());
      disarm_confirmation(*arming);
      // The delay first starts when the toolkit has drawn the dialog's face (its first drawing after
      // being shown; later ones, a button's hover say, change nothing).
      g_signal_connect_after(widget, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
                               auto* a = static_cast<Arming*>(data);
                               if (!a->drawn) {
                                 a->drawn = true;
                                 note_place(*a);
                                 disarm_confirmation(*a);
                               }
                               return FALSE;
                             }),
                             arming);
      // Hidden: the face shown again is drawn again before the delay counts.
      g_signal_connect(widget, "unmap-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* a = static_cast<Arming*>(data);
                         a->drawn = false;
                         a->in_full_view = false;
                         disarm_confirmation(*a);
                         return FALSE;
                       }),
                       arming);
      // Covered (in part or whole) or moved off the screen, then back in full view: disarmed while
      // not in full view, and the face is drawn again in view before the delay counts.
      gtk_widget_add_events(widget, GDK_VISIBILITY_NOTIFY_MASK);
      g_signal_connect(widget, "visibility-notify-event",
                       G_CALLBACK(+[](GtkWidget* w, GdkEventVisibility* event, gpointer data) -> gboolean {
                         auto* a = static_cast<Arming*>(data);
                         a->in_full_view = event->state == GDK_VISIBILITY_UNOBSCURED;
                         a->drawn = false;
                         if (a->in_full_view) gtk_widget_queue_draw(w);
                         disarm_confirmation(*a);
                         return FALSE;
                       }),
                       arming);
      // Shown, moved, resized, or back in front: the delay starts again each time.
      auto restart = +[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        disarm_confirmation(*static_cast<Arming*>(data));
        return FALSE;
      };
      g_signal_connect(widget, "map-event", G_CALLBACK(restart), arming);
      g_signal_connect(widget, "configure-event", G_CALLBACK(restart), arming);
      g_signal_connect(widget, "configure-event",
                       G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* placed, gpointer data) -> gboolean {
                         auto* a = static_cast<Arming*>(data);
                         if (a->drawing) a->drawing->set_place(placed->x, placed->y, placed->width, placed->height);
                         return FALSE;
                       }),
                       arming);
      g_signal_connect(widget, "focus-in-event", G_CALLBACK(restart), arming);
      g_signal_connect(widget, "window-state-event", G_CALLBACK(restart), arming);
      watch_input_held(*arming);
    }
    auto* callback = new std::function<void(bool)>([this, widget, done, confirmation](bool accepted) {
      std::erase_if(impl_->dialogs, [widget](const auto& shown) { return shown.first == widget; });
      if (confirmation) {
        if (!accepted) impl_->asking_paused_until = std::chrono::steady_clock::now() + asking_pause_after_cancel;
      }
      if (done) done(accepted);
    });
    g_signal_connect_data(
        widget, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          // A question's Continue answers only to the owner's own mouse or keyboard: a click a
          // program made (an event it sent, or one through the server's test extension) leaves
          // the question standing. Anything may say no.
          if (response == GTK_RESPONSE_OK && g_object_get_data(G_OBJECT(d), "quelby-arming") != nullptr) {
            auto* self = static_cast<GtkShell::Impl*>(g_object_get_data(G_OBJECT(d), "quelby-shell"));
            GdkEvent* event = gtk_get_current_event();
            const bool by_owner = is_owner_device_input(event);
            if (event != nullptr) gdk_event_free(event);
            if (!by_owner && !(self != nullptr && self->answering_by_hook)) return;
          }
          auto* cb = static_cast<std::function<void(bool)>*>(data);
          auto answer = std::move(*cb);
          *cb = nullptr;
          gtk_widget_destroy(GTK_WIDGET(d));
          if (answer) answer(response == GTK_RESPONSE_OK);
        }),
        callback, [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        GConnectFlags(0));
    // A right-to-left language lays out the whole dialog right to left, its buttons included.
    if (right_to_left) set_direction_deep(widget, GTK_TEXT_DIR_RTL);
    gtk_widget_show_all(widget);
    if (confirmation) {
      place_by_chance(widget);
      watch_drawing_over(*static_cast<Arming*>(g_object_get_data(G_OBJECT(widget), "quelby-arming")));
    }
  });
}

namespace {

void add_file_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& filter : filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& extension : filter.extensions) gtk_file_filter_add_pattern(f, ("*." + extension).c_str());
    gtk_file_chooser_add_filter(chooser, f);
  }
}

}  // namespace

void GtkShell::open_files(OpenFileDialog dialog,
                          std::function<void(std::vector<fs::path>)> done) {
  impl_->post([this, dialog = std::move(dialog), done = std::move(done)] {
    Window* parent = impl_->find_window("main");
    GtkFileChooserAction action =
        dialog.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWidget* widget = gtk_file_chooser_dialog_new(
        dialog.title.c_str(), parent ? GTK_WINDOW(parent->window) : nullptr, action, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(widget);
    gtk_file_chooser_set_select_multiple(chooser, dialog.multiple);
    if (dialog.start_folder) gtk_file_chooser_set_current_folder(chooser, dialog.start_folder->c_str());
    add_file_filters(chooser, dialog.filters);
    using Done = std::function<void(std::vector<fs::path>)>;
    g_signal_connect_data(
        widget, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          std::vector<fs::path> chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            for (GSList* it = files; it; it = it->next) {
              chosen.emplace_back(static_cast<char*>(it->data));
              g_free(it->data);
            }
            g_slist_free(files);
          }
          auto* cb = static_cast<Done*>(data);
          auto answer = std::move(*cb);
          *cb = nullptr;
          gtk_widget_destroy(GTK_WIDGET(d));
          if (answer) answer(std::move(chosen));
        }),
        new Done(done), [](gpointer data, GClosure*) { delete static_cast<Done*>(data); },
        GConnectFlags(0));
    gtk_widget_show_all(widget);
  });
}

void GtkShell::save_file(SaveFileDialog dialog, std::function<void(std::optional<fs::path>)> done) {
  impl_->post([this, dialog = std::move(dialog), done = std::move(done)] {
    Window* parent = impl_->find_window("main");
    GtkWidget* widget = gtk_file_chooser_dialog_new(
        dialog.title.c_str(), parent ? GTK_WINDOW(parent->window) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
        "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(widget);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (dialog.start_folder) gtk_file_chooser_set_current_folder(chooser, dialog.start_folder->c_str());
    if (!dialog.suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, dialog.suggested_name.c_str());
    add_file_filters(chooser, dialog.filters);
    using Done = std::function<void(std::optional<fs::path>)>;
    g_signal_connect_data(
        widget, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          std::optional<fs::path> chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              chosen.emplace(file);
              g_free(file);
            }
          }
          auto* cb = static_cast<Done*>(data);
          auto answer = std::move(*cb);
          *cb = nullptr;
          gtk_widget_destroy(GTK_WIDGET(d));
          if (answer) answer(std::move(chosen));
        }),
        new Done(done), [](gpointer data, GClosure*) { delete static_cast<Done*>(data); }, GConnectFlags(0));
    gtk_widget_show_all(widget);
  });
}

Status GtkShell::create_tray(TraySpec spec, MenuHandler handler) {
  return impl_->sync([this, &spec, &handler]() -> Status {
    if (impl_->trays.count(spec.id)) return std::unexpected("tray " + spec.id + " exists");
    auto tray = std::make_unique<Tray>();
    tray->id = spec.id;
    tray->handler = std::move(handler);
    tray->items = std::move(spec.menu);
    tray->tooltip = spec.tooltip;
    if (auto ok = write_tray_image(*tray, impl_->tray_folder, spec.icon); !ok) return ok;
    std::string indicator_id = std::string(build::app_identifier) + "." + spec.id;
    tray->indicator = app_indicator_new(indicator_id.c_str(), tray->image_file.c_str(),
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (tray->indicator == nullptr) return std::unexpected("cannot create the tray icon");
    app_indicator_set_icon_full(tray->indicator, tray->image_file.c_str(), spec.tooltip.c_str());
    // Status notifier items have no tooltip of their own; hosts show the title instead.
    app_indicator_set_title(tray->indicator, spec.tooltip.c_str());
    build_tray_menu(*tray);
    app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
    impl_->trays[spec.id] = std::move(tray);
    return {};
  });
}

bool GtkShell::has_tray(const std::string& id) const {
  return impl_->sync([this, &id] { return impl_->trays.count(id) > 0; });
}

Status GtkShell::set_tray_icon(const std::string& id, TrayIcon icon) {
  return impl_->sync([this, &id, &icon]() -> Status {
    Tray* tray = impl_->find_tray(id);
    if (!tray) return std::unexpected("tray " + id + " not found");
    if (auto ok = write_tray_image(*tray, impl_->tray_folder, icon); !ok) return ok;
    app_indicator_set_icon_full(tray->indicator, tray->image_file.c_str(), tray->tooltip.c_str());
    return {};
  });
}

Status GtkShell::set_tray_tooltip(const std::string& id, const std::string& tooltip) {
  return impl_->sync([this, &id, &tooltip]() -> Status {
    Tray* tray = impl_->find_tray(id);
    if (!tray) return std::unexpected("tray " + id + " not found");
    tray->tooltip = tooltip;
    app_indicator_set_title(tray->indicator, tooltip.c_str());
    return {};
  });
}

Status GtkShell::set_tray_menu(const std::string& id, std::vector<TrayMenuItem> menu) {
  return impl_->sync([this, &id, &menu]() -> Status {
    Tray* tray = impl_->find_tray(id);
    if (!tray) return std::unexpected("tray " + id + " not found");
    tray->items = std::move(menu);
    build_tray_menu(*tray);
    return {};
  });
}

void GtkShell::run_on_main(std::function<void()> task) { impl_->post(std::move(task)); }

int GtkShell::run(std::function<void()> started) {
  if (started) impl_->post(std::move(started));
  impl_->loop_running = true;
  gtk_main();
  impl_->loop_running = false;
  return impl_->exit_code;
}

void GtkShell::restart() {
  impl_->post([this] {
    impl_->restart_requested = true;
    impl_->exit_code = 0;
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

bool GtkShell::restart_requested() const { return impl_->restart_requested; }

std::optional<std::uint64_t> GtkShell::native_window_handle(const std::string& label) const {
  return impl_->sync([this, &label]() -> std::optional<std::uint64_t> {
    Window* w = impl_->find_window(label);
    if (!w) return std::nullopt;
    GdkWindow* native = gtk_widget_get_window(w->window);
    if (!native) return std::nullopt;
    // The X11 backend's window id; gdkx.h is not included because Xlib's macros clash with ours.
    GType x11_window = g_type_from_name("GdkX11Window");
    if (x11_window == 0 || !G_TYPE_CHECK_INSTANCE_TYPE(native, x11_window)) return std::nullopt;
    return static_cast<std::uint64_t>(gdk_x11_window_get_xid(native));
  });
}

void GtkShell::exit(int code) {
  impl_->post([this, code] {
    impl_->exit_code = code;
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void GtkShell::evaluate_script(const std::string& label, const std::string& script,
                               std::function<void(std::expected<std::string, std::string>)> done) {
  using Done = std::function<void(std::expected<std::string, std::string>)>;
  Window* w = impl_->find_window(label);
  if (!w) {
    done(std::unexpected("window " + label + " not found"));
    return;
  }
  webkit_web_view_evaluate_javascript(
      w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> cb(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string text = error ? error->message : "script failed";
          g_clear_error(&error);
          (*cb)(std::unexpected(text));
          return;
        }
        std::string out = "null";
        if (!jsc_value_is_undefined(value)) {
          gchar* text = jsc_value_to_json(value, 0);
          if (text) out = text;
          g_free(text);
        }
        g_object_unref(value);
        (*cb)(out);
      },
      new Done(std::move(done)));
}

void GtkShell::snapshot_png(const std::string& label, const fs::path& file,
                            std::function<void(Status)> done) {
  struct Request {
    fs::path file;
    std::function<void(Status)> done;
  };
  Window* w = impl_->find_window(label);
  if (!w) {
    done(std::unexpected("window " + label + " not found"));
    return;
  }
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Request> request(static_cast<Request*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
          std::string text = error ? error->message : "snapshot failed";
          g_clear_error(&error);
          request->done(std::unexpected(text));
          return;
        }
        cairo_status_t status = cairo_surface_write_to_png(surface, request->file.c_str());
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) {
          request->done(std::unexpected(std::string("cannot write PNG: ") +
                                        cairo_status_to_string(status)));
          return;
        }
        request->done({});
      },
      new Request{file, std::move(done)});
}

Status GtkShell::request_close(const std::string& label) {
  Window* w = impl_->find_window(label);
  if (!w) return std::unexpected("window " + label + " not found");
  gtk_window_close(GTK_WINDOW(w->window));
  return {};
}

Status GtkShell::activate_tray_item(const std::string& tray_id, const std::string& item_id) {
  Tray* tray = impl_->find_tray(tray_id);
  if (!tray) return std::unexpected("tray " + tray_id + " not found");
  auto it = tray->item_widgets.find(item_id);
  if (it == tray->item_widgets.end()) return std::unexpected("menu item " + item_id + " not found");
  gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
  return {};
}

std::vector<std::string> GtkShell::shown_dialog_messages() const {
  std::vector<std::string> out;
  for (const auto& [widget, message] : impl_->dialogs) out.push_back(message);
  return out;
}

std::optional<std::string> GtkShell::take_owner_list_choice(const std::function<bool(const std::string&)>& wanted,
                                                            std::chrono::milliseconds span) {
  auto& choice = impl_->owner_list_choice;
  if (choice && std::chrono::steady_clock::now() - choice->at > span) choice.reset();
  if (!choice || !wanted(choice->label)) return std::nullopt;
  return std::exchange(choice, std::nullopt)->label;
}

bool GtkShell::dialog_continue_armed() const {
  if (impl_->dialogs.empty()) return false;
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(impl_->dialogs.back().first), GTK_RESPONSE_OK);
  return button != nullptr && gtk_widget_is_sensitive(button);
}

std::string GtkShell::dialog_notice() const {
  if (impl_->dialogs.empty()) return {};
  gchar* text = nullptr;
  g_object_get(impl_->dialogs.back().first, "secondary-text", &text, nullptr);
  std::string notice = text != nullptr ? text : "";
  g_free(text);
  return notice;
}

std::optional<std::pair<int, int>> GtkShell::dialog_button_point(bool accepted) const {
  if (impl_->dialogs.empty()) return std::nullopt;
  GtkWidget* dialog = impl_->dialogs.back().first;
  GtkWidget* button =
      gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), accepted ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
  GdkWindow* window = gtk_widget_get_window(dialog);
  if (button == nullptr || window == nullptr || !gtk_widget_get_mapped(dialog)) return std::nullopt;
  GtkAllocation allocation{};
  gtk_widget_get_allocation(button, &allocation);
  gint wx = 0, wy = 0;
  if (!gtk_widget_translate_coordinates(button, dialog, allocation.width / 2, allocation.height / 2, &wx, &wy))
    return std::nullopt;
  gint ox = 0, oy = 0;
  gdk_window_get_origin(window, &ox, &oy);
  return std::pair{ox + wx, oy + wy};
}

Status GtkShell::answer_dialogs(bool accepted) {
  // As the dialog's own button, or the window manager's close button, would answer.
  const auto shown = impl_->dialogs;
  impl_->answering_by_hook = true;
  for (const auto& [widget, message] : shown)
    gtk_dialog_response(GTK_DIALOG(widget), accepted ? GTK_RESPONSE_OK : GTK_RESPONSE_DELETE_EVENT);
  impl_->answering_by_hook = false;
  return {};
}

fs::path GtkShell::tray_image_file(const std::string& tray_id) const {
  Tray* tray = impl_->find_tray(tray_id);
  return tray ? tray->image_file : fs::path();
}

std::expected<GtkShellStart, std::string> start_gtk_shell(GtkShellOptions options) {
  if (!options.context) return std::unexpected("the shell needs an application context");
  auto outcome = acquire_single_instance(options.instance_socket,
                                         SecondStart{options.args, options.working_folder});
  if (!outcome) return std::unexpected("single-instance check failed: " + outcome.error());
  if (std::holds_alternative<HandedOver>(*outcome)) return GtkShellStart{nullptr, true};

  // The toolkit sends the display's handshake, with this account's cookie, to whoever holds the
  // display's name: a display another account serves is no display for the shell.
  if (!platform::x11_display_is_own(nullptr)) return std::unexpected(std::string(kNoDisplayError));
  // The toolkit reads its variables (and its display's, and GLib's) with getenv as it starts: the
  // environment is held unchanged meanwhile. No thread of the shell's process changes a variable
  // while it starts, so a display that answers the connect and then nothing holds back no one.
  platform::install_glib_log_writer();
  gboolean started = FALSE;
  platform::with_environment_unchanged([&] { started = gtk_init_check(nullptr, nullptr); });
  if (!started) return std::unexpected(std::string(kNoDisplayError));
  // Drawing before another program's events: a flood of them sent to a question's dialog would
  // otherwise keep its face from ever being drawn.
  if (!platform::put_toolkit_events_below_drawing()) {
    static constexpr char line[] =
        "quelby host: the toolkit's source of window events was not found; another program sending a window "
        "events without pause could keep its face from being drawn\n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line, sizeof line - 1);
  }
  if (scheme_owner != nullptr) return std::unexpected("a shell is already running");

  auto impl = std::make_unique<GtkShell::Impl>();
  impl->context = std::move(options.context);
  impl->main_thread = std::this_thread::get_id();
  impl->guard = std::move(std::get<std::unique_ptr<InstanceGuard>>(*outcome));
  impl->tray_folder = options.tray_image_folder.empty()
                          ? platform::known_folder_location(platform::KnownFolder::LocalAppData) /
                                std::string(build::app_identifier) / "tray"
                          : options.tray_image_folder;

  static bool scheme_registered = false;
  if (!scheme_registered) {
    WebKitWebContext* web = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web, std::string(app_scheme).c_str(),
                                           serve_scheme_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                std::string(app_scheme).c_str());
    scheme_registered = true;
  }
  scheme_owner = impl.get();

  GtkShell::Impl* raw = impl.get();
  raw->guard->listen([raw](SecondStart start) {
    raw->post([raw, start = std::move(start)]() mutable {
      if (raw->second_instance_handler) {
        raw->second_instance_handler(std::move(start.args), std::move(start.working_folder));
      }
    });
  });
  return GtkShellStart{std::make_unique<GtkShell>(std::move(impl)), false};
}

}  // namespace quelby::shell
