#include "publisher/x11_files.hpp"
#include "platform/environment.hpp"
#include "platform/pause.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "host/foundation/unicode.hpp"
#include "publisher/publisher_log.hpp"
#include "publisher/x11_dial.hpp"
#include "publisher/x11_source.hpp"
#include "publisher/x11_tools.hpp"
#include "platform/x11_connection.hpp"
#include "platform/fixed_mode_folders.hpp"
#include "platform/deadline.hpp"

namespace quelby::publisher {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- URI lists ----

std::string uri_list(const std::vector<fs::path>& paths) {
  std::string out;
  for (const auto& path : paths) {
    out += "file://";
    out += boost::urls::encode(path.string(), boost::urls::pchars + '/');
    out += "\r\n";
  }
  return out;
}

namespace {

std::string_view trim_white(std::string_view text) {
  constexpr std::string_view white = " \t\r\n\v\f";
  auto first = text.find_first_not_of(white);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(white) - first + 1);
}

// The path without "." and ".." steps and without a trailing "/".
fs::path clean_absolute(const std::string& path) {
  std::string cleaned = fs::path(path).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned;
}

}  // namespace

std::vector<fs::path> parse_uri_list(std::string_view text) {
  std::vector<fs::path> paths;
  while (!text.empty()) {
    auto newline = text.find('\n');
    auto line = trim_white(text.substr(0, newline));
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (line.empty() || line.front() == '#') continue;
    auto url = boost::urls::parse_uri(line);
    if (!url || url->scheme_id() != boost::urls::scheme::file) continue;
    const std::string host = url->host();
    if (!host.empty() && host != "localhost") continue;
    const std::string path = url->path();
    // A NUL could never name a file: such a line names nothing.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) continue;
    paths.push_back(clean_absolute(path));
  }
  return paths;
}

// ---- Desktop fallback ----

std::string numbered_name(std::string_view name, std::uint64_t number) {
  auto dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  return std::string(stem) + " " + std::to_string(number) + std::string(extension);
}

std::expected<fs::path, std::string> desktop_dir() {
  // The publisher's own environment: no display is needed to name a folder.
  if (auto output = run_tool("xdg-user-dir", {"DESKTOP"}, platform::environment_value("DISPLAY").value_or(""))) {
    std::string folder = *output;
    while (!folder.empty() && (folder.back() == '\n' || folder.back() == '\r')) folder.pop_back();
    if (!folder.empty() && folder.front() == '/') return fs::path(folder);
  }
  const auto home = platform::environment_value("HOME");
  if (!home || !home->starts_with('/')) return std::unexpected(std::string("desktop folder: no home folder"));
  return fs::path(*home) / "Desktop";
}

namespace {

std::string errno_text(int error) { return std::strerror(error); }

// Makes the folder and its missing parents, each new one exactly 0755 whatever the umask.
std::expected<void, std::string> make_folders(const fs::path& folder) {
  if (auto made = platform::create_folders_with_mode(folder, 0755)) {
    return std::unexpected("create " + folder.string() + ": " + made.message());
  }
  return {};
}

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

MoveOutcome move_into(const fs::path& folder, const std::vector<fs::path>& paths) {
  MoveOutcome outcome;
  if (auto made = make_folders(folder); !made) {
    outcome.error = made.error();
    return outcome;
  }
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    outcome.error = "open " + folder.string() + ": " + errno_text(errno);
    return outcome;
  }
  struct CloseDir {
    int fd;
    ~CloseDir() { ::close(fd); }
  } close_dir{dir};
  for (const auto& path : paths) {
    const std::string name = path.filename().string();
    if (!plain_name(name)) {
      outcome.error = "move " + path.string() + ": not a file name";
      return outcome;
    }
    // Each candidate is taken by the rename itself, which never replaces what is there: a name
    // that turns up between a check and the move cannot be overwritten.
    auto try_name = [&](const std::string& candidate) {
      return ::renameat2(AT_FDCWD, path.c_str(), dir, candidate.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    };
    int error = try_name(name);
    for (std::uint64_t number = 2; error == EEXIST && number <= 9999; ++number) error = try_name(numbered_name(name, number));
    if (error == EEXIST) {
      auto now = std::chrono::system_clock::now().time_since_epoch();
      error = try_name(numbered_name(name, static_cast<std::uint64_t>(
                                                std::chrono::duration_cast<std::chrono::nanoseconds>(now).count())));
    }
    if (error != 0) {
      outcome.error = "move " + path.string() + " into " + folder.string() + ": " + errno_text(error);
      return outcome;
    }
    ++outcome.moved;
  }
  return outcome;
}

// ---- XDND ----

namespace {

enum Atom : std::size_t {
  aware,
  proxy,
  enter,
  position,
  status,
  leave,
  drop,
  finished,
  selection,
  type_list,
  action_copy,
  uri_list_type,
  targets,
  stamp,
  atom_count
};
constexpr std::array<const char*, atom_count> atom_names = {
    "XdndAware",       "XdndProxy",     "XdndEnter",      "XdndPosition", "XdndStatus",
    "XdndLeave",       "XdndDrop",      "XdndFinished",   "XdndSelection", "XdndTypeList",
    "XdndActionCopy",  "text/uri-list", "TARGETS",        "_QUELBY_STAMP"};
using DropAtoms = std::array<xcb_atom_t, atom_count>;

constexpr int protocol_version = 5;

std::string x_error(const char* what, const xcb_generic_error_t* error) {
  return std::string(what) + ": X error " + std::to_string(error ? error->error_code : 0);
}

// One X connection, closed on every way out.
class Connection {
 public:
  static std::expected<Connection, std::string> open(const std::string& display) {
    int screen_number = 0;
    xcb_connection_t* conn = platform::connect_x11(display.c_str(), &screen_number);
    if (xcb_connection_has_error(conn)) {
      xcb_disconnect(conn);
      return std::unexpected("connect to display " + display + ": failed");
    }
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screen_number && roots.rem > 0; ++i) xcb_screen_next(&roots);
    if (roots.rem == 0) {
      xcb_disconnect(conn);
      return std::unexpected("connect to display " + display + ": no such screen");
    }
    return Connection(conn, roots.data->root);
  }
  Connection(Connection&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)), root_(other.root_), atoms_(other.atoms_) {}
  Connection& operator=(Connection&&) = delete;
  ~Connection() {
    if (conn_) xcb_disconnect(conn_);
  }

  xcb_connection_t* get() const { return conn_; }
  xcb_window_t root() const { return root_; }
  xcb_atom_t atom(Atom which) const { return atoms_[which]; }

  std::expected<void, std::string> intern_atoms() {
    std::array<xcb_intern_atom_cookie_t, atom_count> cookies;
    for (std::size_t i = 0; i < atom_count; ++i) {
      cookies[i] = xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(atom_names[i])), atom_names[i]);
    }
    std::optional<std::string> failed;
    for (std::size_t i = 0; i < atom_count; ++i) {
      xcb_generic_error_t* error = nullptr;
      auto* reply = xcb_intern_atom_reply(conn_, cookies[i], &error);
      if (reply) atoms_[i] = reply->atom;
      else if (!failed) failed = x_error((std::string("intern atom ") + atom_names[i]).c_str(), error);
      std::free(reply);
      std::free(error);
    }
    if (failed) return std::unexpected(*failed);
    return {};
  }

  std::expected<void, std::string> check(xcb_void_cookie_t cookie, const char* what) {
    if (auto* error = xcb_request_check(conn_, cookie)) {
      auto text = x_error(what, error);
      std::free(error);
      return std::unexpected(text);
    }
    return {};
  }

  // A property's bytes (GetProperty without delete, any type, up to `units` four-byte units);
  // none when the window lacks it or the request fails.
  struct Property {
    std::uint8_t format = 0;
    xcb_atom_t type = XCB_ATOM_NONE;
    std::string bytes;
    bool whole = true;  // false when the property holds more than was read
    std::uint32_t first_value() const {
      std::uint32_t value = 0;
      std::memcpy(&value, bytes.data(), sizeof value);
      return value;
    }
  };
  std::expected<std::optional<Property>, std::string> property(xcb_window_t window, xcb_atom_t atom,
                                                               std::uint32_t units = 16, bool remove = false) {
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, remove ? 1 : 0, window, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, units), &error);
    if (!reply) {
      auto text = x_error("read property", error);
      std::free(error);
      return std::unexpected(text);
    }
    std::optional<Property> out;
    const int length = xcb_get_property_value_length(reply);
    if (reply->format != 0 && length > 0) {
      out = Property{reply->format, reply->type,
                     std::string(static_cast<const char*>(xcb_get_property_value(reply)), static_cast<std::size_t>(length)),
                     reply->bytes_after == 0};
    }
    std::free(reply);
    return out;
  }
  std::optional<Property> window_property(xcb_window_t window, xcb_atom_t atom) {
    auto read = property(window, atom);
    return read ? *read : std::nullopt;
  }

  // A 1 x 1 input-only window off the screen, destroyed with this object's `destroy_window`.
  std::expected<xcb_window_t, std::string> make_window(bool watch_properties) {
    xcb_window_t window = xcb_generate_id(conn_);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    auto made = check(xcb_create_window_checked(conn_, XCB_COPY_FROM_PARENT, window, root_, -10, -10, 1, 1, 0,
                                                XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                                                watch_properties ? XCB_CW_EVENT_MASK : 0,
                                                watch_properties ? &mask : nullptr),
                      "create window");
    if (!made) return std::unexpected(made.error());
    return window;
  }

  // The next event, waiting at most until the deadline; none at the deadline or when the
  // connection broke.
  xcb_generic_event_t* next_event(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (auto* event = xcb_poll_for_event(conn_)) return event;
      if (xcb_connection_has_error(conn_)) return nullptr;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd pfd{xcb_get_file_descriptor(conn_), POLLIN, 0};
      (void)::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 50)) + 1);
    }
  }

 private:
  Connection(xcb_connection_t* conn, xcb_window_t root) : conn_(conn), root_(root) {}
  xcb_connection_t* conn_;
  xcb_window_t root_;
  DropAtoms atoms_{};
};

struct DestroyWindow {
  xcb_connection_t* conn;
  xcb_window_t window;
  ~DestroyWindow() {
    xcb_destroy_window(conn, window);
    xcb_flush(conn);
  }
};

struct Target {
  xcb_window_t window = 0;     // the window that takes the drop
  xcb_window_t messages = 0;   // where the messages go (the window or its proxy)
  std::uint32_t version = 0;
};

// The first drop-aware window on the way down from the root to the point; none when there is
// none or it speaks too old a protocol.
std::optional<Target> find_target(Connection& x, int px, int py) {
  constexpr int max_depth = 32;
  xcb_window_t current = x.root();
  for (int depth = 0; depth < max_depth; ++depth) {
    auto* reply = xcb_translate_coordinates_reply(
        x.get(),
        xcb_translate_coordinates(x.get(), x.root(), current, static_cast<std::int16_t>(px),
                                  static_cast<std::int16_t>(py)),
        nullptr);
    if (!reply) return std::nullopt;
    const xcb_window_t child = reply->child;
    std::free(reply);
    if (child == XCB_WINDOW_NONE) return std::nullopt;
    auto aware = x.window_property(child, x.atom(Atom::aware));
    if (aware && aware->bytes.size() >= 4) {
      Target target{child, child, std::min<std::uint32_t>(aware->first_value(), protocol_version)};
      if (auto proxy = x.window_property(child, x.atom(Atom::proxy)); proxy && proxy->bytes.size() >= 4) {
        const xcb_window_t named = proxy->first_value();
        // A proxy counts only when it names itself: a stale property must not divert the drop.
        auto own = x.window_property(named, x.atom(Atom::proxy));
        if (own && own->bytes.size() >= 4 && own->first_value() == named) target.messages = named;
      }
      if (target.version < 3) return std::nullopt;
      return target;
    }
    current = child;
  }
  return std::nullopt;
}

std::expected<void, std::string> send_message(Connection& x, const Target& target, Atom type,
                                              std::array<std::uint32_t, 5> data) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = target.window;
  event.type = x.atom(type);
  std::copy(data.begin(), data.end(), event.data.data32);
  return x.check(xcb_send_event_checked(x.get(), 0, target.messages, XCB_EVENT_MASK_NO_EVENT,
                                        reinterpret_cast<const char*>(&event)),
                 atom_names[type]);
}

// The server's time, from a property change on our window; CurrentTime when none comes.
xcb_timestamp_t server_time(Connection& x, xcb_window_t window, std::chrono::milliseconds limit) {
  xcb_change_property(x.get(), XCB_PROP_MODE_APPEND, window, x.atom(Atom::stamp), XCB_ATOM_STRING, 8, 0, nullptr);
  xcb_flush(x.get());
  const auto deadline = platform::deadline_after(limit);
  while (auto* event = x.next_event(deadline)) {
    const auto type = event->response_type & 0x7F;
    std::optional<xcb_timestamp_t> time;
    if (type == 0) time = XCB_CURRENT_TIME;
    if (type == XCB_PROPERTY_NOTIFY) {
      auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
      if (notify->window == window) time = notify->time;
    }
    std::free(event);
    if (time) return *time;
  }
  return XCB_CURRENT_TIME;
}

// Hands the offered list to a window that asks for it while we wait.
void answer_request(Connection& x, const xcb_selection_request_event_t& request, const std::string& offered) {
  xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
  std::expected<void, std::string> changed = std::unexpected(std::string("unsupported target"));
  if (request.target == x.atom(Atom::targets)) {
    const std::array<xcb_atom_t, 2> offer = {x.atom(Atom::targets), x.atom(Atom::uri_list_type)};
    changed = x.check(xcb_change_property_checked(x.get(), XCB_PROP_MODE_REPLACE, request.requestor, property,
                                                  XCB_ATOM_ATOM, 32, offer.size(), offer.data()),
                      "answer TARGETS");
  } else if (request.target == x.atom(Atom::uri_list_type) &&
             offered.size() / 4 + 8 < xcb_get_maximum_request_length(x.get())) {
    // A list too long for one request would make the library close the connection.
    changed = x.check(xcb_change_property_checked(x.get(), XCB_PROP_MODE_REPLACE, request.requestor, property,
                                                  x.atom(Atom::uri_list_type), 8,
                                                  static_cast<std::uint32_t>(offered.size()), offered.data()),
                      "answer text/uri-list");
  }
  if (!changed) property = XCB_ATOM_NONE;
  const auto notify = selection_notify(request, property);
  xcb_send_event(x.get(), 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
  xcb_flush(x.get());
}

// Waits for the target's message of this type, serving the offered list meanwhile: its data, or
// none at the deadline or on an X error.
std::optional<std::array<std::uint32_t, 5>> await_message(Connection& x, const Target& target, Atom type,
                                                          const std::string& offered,
                                                          std::chrono::milliseconds limit) {
  const auto deadline = platform::deadline_after(limit);
  while (auto* event = x.next_event(deadline)) {
    std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> owned(event, &std::free);
    const auto kind = event->response_type & 0x7F;
    if (kind == 0) return std::nullopt;
    if (kind == XCB_SELECTION_REQUEST) {
      auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event);
      if (request->selection == x.atom(Atom::selection)) answer_request(x, *request, offered);
      continue;
    }
    if (kind != XCB_CLIENT_MESSAGE) continue;
    auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
    if (message->format != 32 || message->type != x.atom(type) || message->data.data32[0] != target.window) continue;
    std::array<std::uint32_t, 5> data;
    std::copy(message->data.data32, message->data.data32 + 5, data.begin());
    return data;
  }
  return std::nullopt;
}

// The window's title (at most 64 bytes of it), as valid UTF-8; empty without one.
std::string window_name(Connection& x, xcb_window_t window) {
  for (const char* name : {"_NET_WM_NAME", "WM_NAME"}) {
    auto* reply = xcb_intern_atom_reply(
        x.get(), xcb_intern_atom(x.get(), 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    if (atom == XCB_ATOM_NONE) continue;
    if (auto value = x.window_property(window, atom)) {
      // Another program's bytes go to viewers as text.
      return foundation::utf8_lossy(value->bytes);
    }
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> xdnd_drop(const std::string& display, const std::vector<fs::path>& paths,
                                                  int px, int py, const XdndLimits& limits) {
  auto opened = Connection::open(display);
  if (!opened) return std::unexpected(opened.error());
  Connection& x = *opened;
  if (auto interned = x.intern_atoms(); !interned) return std::unexpected(interned.error());
  auto target = find_target(x, px, py);
  if (!target) return std::unexpected(std::string("no_drop_target"));

  auto made = x.make_window(true);
  if (!made) return std::unexpected(made.error());
  const xcb_window_t source = *made;
  DestroyWindow destroy{x.get(), source};
  const xcb_timestamp_t time = server_time(x, source, limits.stamp);
  if (auto owned = x.check(xcb_set_selection_owner_checked(x.get(), source, x.atom(Atom::selection), time),
                           "own XdndSelection");
      !owned) {
    return std::unexpected(owned.error());
  }

  const std::string offered = uri_list(paths);
  if (auto sent = send_message(x, *target, Atom::enter,
                               {source, target->version << 24, x.atom(Atom::uri_list_type), 0, 0});
      !sent) {
    return std::unexpected(sent.error());
  }
  const std::uint32_t point =
      (static_cast<std::uint32_t>(px & 0xFFFF) << 16) | static_cast<std::uint32_t>(py & 0xFFFF);
  bool accepted = false;
  for (int attempt = 0; attempt < 3 && !accepted; ++attempt) {
    if (auto sent = send_message(x, *target, Atom::position, {source, 0, point, time, x.atom(Atom::action_copy)});
        !sent) {
      return std::unexpected(sent.error());
    }
    auto status = await_message(x, *target, Atom::status, offered, limits.status);
    if (!status) break;
    accepted = ((*status)[1] & 1) != 0;
    if (!accepted) quelby::platform::pause_for(60ms);
  }
  if (!accepted) {
    (void)send_message(x, *target, Atom::leave, {source, 0, 0, 0, 0});
    return std::unexpected(std::string("drop_refused"));
  }
  if (auto sent = send_message(x, *target, Atom::drop, {source, 0, time, 0, 0}); !sent) {
    return std::unexpected(sent.error());
  }
  auto finished = await_message(x, *target, Atom::finished, offered, limits.finish);
  if (!finished) return std::unexpected(std::string("drop target did not finish"));
  // Only the fifth version of the protocol says whether the target took the drop in the end.
  if (target->version == 5 && ((*finished)[1] & 1) == 0) return std::unexpected(std::string("drop_refused"));
  return window_name(x, target->window);
}

std::expected<std::vector<fs::path>, std::string> xdnd_probe(const std::string& display, const XdndLimits& limits) {
  auto opened = Connection::open(display);
  if (!opened) return std::unexpected(opened.error());
  Connection& x = *opened;
  if (auto interned = x.intern_atoms(); !interned) return std::unexpected(interned.error());
  xcb_generic_error_t* error = nullptr;
  auto* owner =
      xcb_get_selection_owner_reply(x.get(), xcb_get_selection_owner(x.get(), x.atom(Atom::selection)), &error);
  if (!owner) {
    auto text = x_error("selection owner", error);
    std::free(error);
    return std::unexpected(text);
  }
  const bool dragging = owner->owner != XCB_WINDOW_NONE;
  std::free(owner);
  if (!dragging) return std::vector<fs::path>{};

  auto made = x.make_window(false);
  if (!made) return std::unexpected(made.error());
  const xcb_window_t window = *made;
  DestroyWindow destroy{x.get(), window};
  xcb_convert_selection(x.get(), window, x.atom(Atom::selection), x.atom(Atom::uri_list_type), x.atom(Atom::stamp),
                        XCB_CURRENT_TIME);
  xcb_flush(x.get());
  const auto deadline = platform::deadline_after(limits.probe);
  while (auto* event = x.next_event(deadline)) {
    std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> owned(event, &std::free);
    const auto kind = event->response_type & 0x7F;
    if (kind == 0) return std::unexpected(x_error("read the drag", reinterpret_cast<xcb_generic_error_t*>(event)));
    if (kind != XCB_SELECTION_NOTIFY) continue;
    auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event);
    if (notify->requestor != window) continue;
    if (notify->property == XCB_ATOM_NONE) return std::vector<fs::path>{};
    constexpr std::uint32_t most_units = 1'048'576;
    auto value = x.property(window, notify->property, most_units, true);
    if (!value) return std::unexpected(value.error());
    // A list cut at the limit could end in a line naming another file than the drag's.
    if (*value && !(*value)->whole) return std::unexpected(std::string("the drag's file list is too long"));
    return *value ? parse_uri_list((*value)->bytes) : std::vector<fs::path>{};
  }
  return std::vector<fs::path>{};
}

// ---- The back end ----

void X11Files::cancel_drag() {
  auto source = source_.lock();
  if (!source) return;
  for (const char* payload : drag_cancel_input) source->send_input(payload);
}

std::expected<std::string, std::string> X11Files::deliver(const std::vector<fs::path>& paths, double nx, double ny) {
  auto source = source_.lock();
  if (!source) return std::unexpected(std::string("x11 source closed"));
  const InputTarget target = source->current_target();
  const std::string& display = source->config().display;
  auto fraction = [](double value) { return std::isfinite(value) ? std::clamp(value, 0.0, 1.0) : 0.0; };
  if (target.window != 0) {
    (void)run_tool("xdotool", {"windowactivate", "--sync", std::to_string(target.window)}, display,
                   source->config().tool_limit);
  }
  // The far edge (1.0) is the last pixel of the area, not the first one past it.
  auto offset = [&](double value, int size) {
    return std::clamp(static_cast<int>(std::trunc(fraction(value) * size)), 0, std::max(size - 1, 0));
  };
  const int px = target.x + offset(nx, target.w);
  const int py = target.y + offset(ny, target.h);
  auto dropped = xdnd_drop(display, paths, px, py, limits_);
  if (dropped || dropped.error() != "no_drop_target") return dropped;
  auto folder = desktop_dir();
  if (!folder) return dropped;
  auto moved = move_into(*folder, paths);
  if (!moved.error.empty()) {
    log_line("files: desktop fallback: " + moved.error);
    return dropped;
  }
  return "Desktop (" + std::to_string(moved.moved) + ")";
}

std::expected<std::vector<fs::path>, std::string> X11Files::probe_drag() {
  auto source = source_.lock();
  if (!source) return std::unexpected(std::string("x11 source closed"));
  return xdnd_probe(source->config().display, limits_);
}

}  // namespace quelby::publisher
