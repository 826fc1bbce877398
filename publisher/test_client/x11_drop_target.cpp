// A small X11 client for the file drop tests, in one of two roles.
//
//   x11_drop_target target WIDTH HEIGHT VERSION [proxy|stale-proxy|refuse|finish-refuse|no-finish|inner=V|name=T]...
// A window at (0, 0) that declares drag-and-drop VERSION. It prints "ready ID", then one line per
// message it receives:
//   enter via=self|proxy window=outer|inner version=N type=ATOM | position X Y ACTION | leave |
//   drop | data URI-LIST (CR and LF written as \r and \n) | finished ACCEPTED
// "proxy" lets a second window (of a second connection) take the messages; "stale-proxy" names
// that window without it naming itself; "inner=V" puts a child window declaring V over the whole
// window; "refuse" answers every position with a refusal; "finish-refuse" finishes with l1 = 0.
//
//   x11_drop_target source LINE...
// Owns the drag selection and offers the lines as a URI list; prints "ready ID", then "served
// TARGET" for each request it answers.
//
// Both exit when their standard input ends.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The 0 asks the server to create the atom if it does not exist yet. Each call waits for a reply;
// a failure gives the none atom.
xcb_atom_t intern(xcb_connection_t* conn, const char* name) {
  auto* reply = xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                      nullptr);
  xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

// Gives "?" for an atom the server does not know, including 0.
std::string atom_name(xcb_connection_t* conn, xcb_atom_t atom) {
  auto* reply = xcb_get_atom_name_reply(conn, xcb_get_atom_name(conn, atom), nullptr);
  if (!reply) return "?";
  // The name in the reply has no terminating zero, so its length has to be passed.
  std::string name(xcb_get_atom_name_name(reply), static_cast<std::size_t>(xcb_get_atom_name_name_length(reply)));
  std::free(reply);
  return name;
}

void set_u32(xcb_connection_t* conn, xcb_window_t window, xcb_atom_t property, xcb_atom_t type, std::uint32_t value) {
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, property, type, 32, 1, &value);
}

// With an empty event mask the server delivers the event to the client that created the window,
// whatever events it selected. The last two data words stay 0.
void send_message(xcb_connection_t* conn, xcb_window_t to, xcb_atom_t type, std::uint32_t l0, std::uint32_t l1,
                  std::uint32_t l2) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = to;
  event.type = type;
  event.data.data32[0] = l0;
  event.data.data32[1] = l1;
  event.data.data32[2] = l2;
  xcb_send_event(conn, 0, to, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  xcb_flush(conn);
}

// Keeps each report on one line: a URI followed by CR LF prints with a visible \r\n at its end.
// Backslashes in the text pass unchanged.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Discards every event up to the first exposure. It also returns when the connection fails,
// because the wait then yields null.
void wait_exposed(xcb_connection_t* conn) {
  while (xcb_generic_event_t* event = xcb_wait_for_event(conn)) {
    // The top bit marks events sent by another client and is masked off before comparing.
    const bool exposed = (event->response_type & 0x7F) == XCB_EXPOSE;
    std::free(event);
    if (exposed) return;
  }
}

// Does not block, thanks to the poll with no timeout. Input that does arrive is read and thrown
// away; end of file and a read error both count as the end.
bool stdin_ended() {
  pollfd pfd{0, POLLIN, 0};
  if (poll(&pfd, 1, 0) <= 0) return false;
  char buffer[64];
  return read(0, buffer, sizeof buffer) <= 0;
}

int run_source(xcb_connection_t* conn, xcb_screen_t* screen, const std::vector<std::string>& lines) {
  std::string offered;
  for (const auto& line : lines) offered += line + "\r\n";
  const xcb_atom_t selection = intern(conn, "XdndSelection"), uri = intern(conn, "text/uri-list");
  xcb_window_t window = xcb_generate_id(conn);
  // Never mapped: the window exists to own the selection and to give the test an id.
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_set_selection_owner(conn, window, selection, XCB_CURRENT_TIME);
  // Requests wait in a buffer, so they are sent before "ready" lets the test go on.
  xcb_flush(conn);
  std::printf("ready %u\n", window);
  std::fflush(stdout);
  pollfd fds[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {0, POLLIN, 0}};
  for (;;) {
    // The queue is emptied before each poll. Waiting for a reply, as atom_name does, can read
    // events into xcb's own queue, where polling the descriptor would not show them.
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) {
      if ((event->response_type & 0x7F) == XCB_SELECTION_REQUEST) {
        auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event);
        // Left at none, it tells the requestor that the conversion was refused, which happens for
        // every target but the URI list.
        xcb_atom_t property = XCB_ATOM_NONE;
        if (request->target == uri) {
          property = request->property;
          // The data must be in place before the notification, as the requestor reads it on that
          // signal.
          xcb_change_property(conn, XCB_PROP_MODE_REPLACE, request->requestor, property, uri, 8,
                              static_cast<std::uint32_t>(offered.size()), offered.data());
        }
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request->time;
        notify.requestor = request->requestor;
        notify.selection = request->selection;
        notify.target = request->target;
        notify.property = property;
        xcb_send_event(conn, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
        xcb_flush(conn);
        std::printf("served %s\n", atom_name(conn, request->target).c_str());
        std::fflush(stdout);
      }
      std::free(event);
    }
    // Polling for an event gives null both for an empty queue and for a broken connection, so the
    // two are told apart here.
    if (xcb_connection_has_error(conn)) return 1;
    // An interrupted poll leaves revents unusable, so the loop starts over.
    if (poll(fds, 2, -1) < 0) continue;
    if ((fds[1].revents & (POLLIN | POLLHUP)) && stdin_ended()) return 0;
  }
}

// An inner of 0 means no child window; any other value is the version the child declares.
struct TargetOptions {
  int width = 0, height = 0;
  std::uint32_t version = 0;
  bool proxy = false, stale_proxy = false, refuse = false, finish_refuse = false, no_finish = false;
  std::uint32_t inner = 0;
  std::string name = "Drop Target";
};

// A drop runs through handle in steps: enter stores the source, each position is answered with a
// status, drop asks for the selection, and the selection's arrival prints the data and sends the
// finish. Messages to the proxy window take the same path, and the replies always leave on the
// first connection.
int run_target(xcb_connection_t* conn, xcb_screen_t* screen, const TargetOptions& o) {
  const xcb_atom_t aware = intern(conn, "XdndAware"), proxy_atom = intern(conn, "XdndProxy"),
                   enter = intern(conn, "XdndEnter"), position = intern(conn, "XdndPosition"),
                   status = intern(conn, "XdndStatus"), leave = intern(conn, "XdndLeave"),
                   drop = intern(conn, "XdndDrop"), finished = intern(conn, "XdndFinished"),
                   selection = intern(conn, "XdndSelection"), uri = intern(conn, "text/uri-list"),
                   copy = intern(conn, "XdndActionCopy"), landing = intern(conn, "QUELBY_DROP"),
                   net_name = intern(conn, "_NET_WM_NAME"), utf8 = intern(conn, "UTF8_STRING");
  xcb_window_t outer = xcb_generate_id(conn);
  // The values must follow the order of the mask bits: background pixel first, then event mask.
  std::uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, outer, screen->root, 0, 0, static_cast<std::uint16_t>(o.width),
                    static_cast<std::uint16_t>(o.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  set_u32(conn, outer, aware, XCB_ATOM_ATOM, o.version);
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, outer, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(o.name.size()), o.name.data());
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, outer, net_name, utf8, 8,
                      static_cast<std::uint32_t>(o.name.size()), o.name.data());
  xcb_window_t inner = 0;
  if (o.inner != 0) {
    inner = xcb_generate_id(conn);
    // The child covers the outer window completely and leaves nothing of it to expose, so it
    // selects exposures too; otherwise wait_exposed would not return. It becomes visible once the
    // outer window is mapped.
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, inner, outer, 0, 0, static_cast<std::uint16_t>(o.width),
                      static_cast<std::uint16_t>(o.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    set_u32(conn, inner, aware, XCB_ATOM_ATOM, o.inner);
    xcb_map_window(conn, inner);
  }
  // The proxy window belongs to a second connection, so what reaches it is told apart.
  xcb_connection_t* proxy_conn = nullptr;
  if (o.proxy || o.stale_proxy) {
    proxy_conn = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(proxy_conn)) return 1;
    xcb_window_t proxy = xcb_generate_id(proxy_conn);
    xcb_create_window(proxy_conn, XCB_COPY_FROM_PARENT, proxy, screen->root, -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    // A valid proxy window names itself in this property. The stale one lacks it, so a source that
    // checks can tell.
    if (o.proxy) set_u32(proxy_conn, proxy, proxy_atom, XCB_ATOM_WINDOW, proxy);
    // The server does not order requests across connections. This round trip makes sure the proxy
    // window and its property exist before the outer window names it.
    std::free(xcb_get_input_focus_reply(proxy_conn, xcb_get_input_focus(proxy_conn), nullptr));
    set_u32(conn, outer, proxy_atom, XCB_ATOM_WINDOW, proxy);
  }
  xcb_map_window(conn, outer);
  xcb_flush(conn);
  wait_exposed(conn);
  std::printf("ready %u\n", outer);
  std::fflush(stdout);

  // source is set on enter and dropped_on at the drop; the finish needs both, and it is sent only
  // when the data has come.
  xcb_window_t source = 0, dropped_on = 0;
  auto handle = [&](xcb_generic_event_t* event, const char* via) {
    const auto kind = event->response_type & 0x7F;
    if (kind == XCB_SELECTION_NOTIFY) {
      auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event);
      std::string data;
      // None means the source refused to convert. The data line is then empty, and the finish is
      // still sent.
      if (notify->property != XCB_ATOM_NONE) {
        // The 1 deletes the property once it is read whole. The length counts units of four bytes,
        // so 1 << 20 allows 4 MiB.
        auto* reply = xcb_get_property_reply(
            conn, xcb_get_property(conn, 1, outer, notify->property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
        if (reply) {
          data.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                      static_cast<std::size_t>(xcb_get_property_value_length(reply)));
          std::free(reply);
        }
      }
      std::printf("data %s\n", escaped(data).c_str());
      if (!o.no_finish) {
        const std::uint32_t accepted = o.finish_refuse ? 0 : 1;
        send_message(conn, source, finished, dropped_on, accepted,
                     accepted ? copy : xcb_atom_t{XCB_ATOM_NONE});
        std::printf("finished %u\n", accepted);
      }
      return;
    }
    if (kind != XCB_CLIENT_MESSAGE) return;
    auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
    const std::uint32_t* l = message->data.data32;
    // For a message that came through the proxy this field still names the window aimed at, so
    // "window" and "via" are reported independently.
    const xcb_window_t target = message->window;
    const char* which = target == outer ? "outer" : target == inner ? "inner" : "other";
    if (message->type == enter) {
      source = l[0];
      // The version sits in the top byte: 0x05000000 prints 5. l[2] is the first type offered.
      std::printf("enter via=%s window=%s version=%u type=%s\n", via, which, l[1] >> 24,
                  atom_name(conn, l[2]).c_str());
    } else if (message->type == position) {
      // Root coordinates share one word, x in the high half: 0x006400C8 prints 100 200.
      std::printf("position %u %u %s\n", l[2] >> 16, l[2] & 0xFFFF, atom_name(conn, l[4]).c_str());
      const std::uint32_t accept = o.refuse ? 0 : 1;
      send_message(conn, l[0], status, target, accept, accept ? copy : xcb_atom_t{XCB_ATOM_NONE});
    } else if (message->type == leave) {
      std::printf("leave\n");
    } else if (message->type == drop) {
      std::printf("drop\n");
      dropped_on = target;
      // Uses the time stamp of the drop. The requestor is the outer window, so the answer arrives
      // on the first connection even when the drop came through the proxy.
      xcb_convert_selection(conn, outer, selection, uri, landing, l[2]);
      xcb_flush(conn);
    }
  };
  // Standard input must stay at index 1, which the loop reads; the proxy connection is added after
  // it, if there is one.
  std::vector<pollfd> fds = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {0, POLLIN, 0}};
  if (proxy_conn) fds.push_back({xcb_get_file_descriptor(proxy_conn), POLLIN, 0});
  for (;;) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) {
      handle(event, "self");
      // Output to a pipe is buffered in blocks, so each report is flushed for the waiting test.
      std::fflush(stdout);
      std::free(event);
    }
    // The lambda handles one event and returns false on an empty queue, so the loop needs no body.
    while (proxy_conn && [&] {
      xcb_generic_event_t* event = xcb_poll_for_event(proxy_conn);
      if (!event) return false;
      handle(event, "proxy");
      std::fflush(stdout);
      std::free(event);
      return true;
    }()) {
    }
    if (xcb_connection_has_error(conn)) return 1;
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if ((fds[1].revents & (POLLIN | POLLHUP)) && stdin_ended()) return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(conn)) return 1;
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(conn));
  // xcb_connect reports the number of the default screen; the iterator has to be stepped to it.
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&roots);
  const std::string role = argv[1];
  // Without any lines the source still owns the selection and offers empty data.
  if (role == "source") return run_source(conn, roots.data, std::vector<std::string>(argv + 2, argv + argc));
  if (role != "target" || argc < 5) return 2;
  TargetOptions options;
  options.width = std::atoi(argv[2]);
  options.height = std::atoi(argv[3]);
  options.version = static_cast<std::uint32_t>(std::atoi(argv[4]));
  // The offsets 6 and 5 skip "inner=" and "name=". atoi gives 0 for text that is no number, so
  // "inner=x" adds no child. An unknown word ends the program with 2 before any window is made.
  for (int i = 5; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "proxy") options.proxy = true;
    else if (flag == "stale-proxy") options.stale_proxy = true;
    else if (flag == "refuse") options.refuse = true;
    else if (flag == "finish-refuse") options.finish_refuse = true;
    else if (flag == "no-finish") options.no_finish = true;
    else if (flag.starts_with("inner=")) options.inner = static_cast<std::uint32_t>(std::atoi(flag.c_str() + 6));
    else if (flag.starts_with("name=")) options.name = flag.substr(5);
    else return 2;
  }
  return run_target(conn, roots.data, options);
}
