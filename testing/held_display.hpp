// Another program on an X display that holds the whole server (a grab of the display), so that the
// server answers no other client, not even a new connection's handshake, until it lets go; and a
// program run against such a display up to its end.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/x11_reply_bound.hpp"
#include "testing/eventually.hpp"
#include "testing/sanitizer_waits.hpp"

namespace quelby::testing {

class ServerHolder {
 public:
  explicit ServerHolder(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {}
  ServerHolder(const ServerHolder&) = delete;
  ServerHolder& operator=(const ServerHolder&) = delete;
  ~ServerHolder() { xcb_disconnect(connection_); }
  bool usable() const { return xcb_connection_has_error(connection_) == 0; }
  // Held once the server has answered a question asked after the grab.
  bool hold() {
    xcb_grab_server(connection_);
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    return usable();
  }
  void let_go() {
    xcb_ungrab_server(connection_);
    xcb_flush(connection_);
  }

 private:
  xcb_connection_t* connection_;
};

// Another program that opens as many connections to a display as its server allows, so that the
// server refuses the next one asked for; gives them back when told, and at its end.
class ConnectionsTaker {
 public:
  explicit ConnectionsTaker(std::string display) : display_(std::move(display)) {}
  ConnectionsTaker(const ConnectionsTaker&) = delete;
  ConnectionsTaker& operator=(const ConnectionsTaker&) = delete;
  ~ConnectionsTaker() { give_back(); }
  // True once the server refused one: well past any server's client limit, it stops there.
  bool take_all() {
    for (int i = 0; i < 4096 && !refused_; ++i) {
      xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
      if (xcb_connection_has_error(c) != 0) {
        xcb_disconnect(c);
        refused_ = true;
      } else {
        connections_.push_back(c);
      }
    }
    return refused_;
  }
  void give_back() {
    for (xcb_connection_t* c : connections_) xcb_disconnect(c);
    connections_.clear();
  }
  bool refused() const { return refused_; }
  std::size_t taken() const { return connections_.size(); }

 private:
  std::string display_;
  std::vector<xcb_connection_t*> connections_;
  bool refused_ = false;
};

// How a program ended, and what it said on its standard error.
struct EndedRun {
  bool ended = false;  // false when it could not be started, or outlasted the limit (then killed)
  int code = -1;
  std::string errors;
};

// Starts `options` with its standard error into `errors_file` and its standard input a pipe kept
// open (a program that reads commands waits for more), lets `meanwhile` act on it (write to it,
// hold the display), and waits for its end, up to the display's bound and a generous margin past.
// That wait counts from `meanwhile`'s return: the display is held by then (before the start, or in
// `meanwhile`), or, for a program that holds it itself after steps of its own, `meanwhile` waits
// for the program's word that it holds it.
inline EndedRun run_to_its_end(platform::ProcessOptions options, const std::filesystem::path& errors_file,
                               const std::function<void(platform::Process&)>& meanwhile = {}) {
  options.stdin_target = platform::StdioTarget::pipe();
  options.stderr_target = platform::StdioTarget::file(errors_file);
  auto started = platform::start_process(options);
  if (!started) return {};
  if (meanwhile) meanwhile(*started);
  EndedRun run;
  auto status = started->wait_for(sanitizer_scaled(platform::x11_reply_limit + eventually_limit));
  if (status && *status) {
    run.ended = true;
    run.code = (*status)->exit_code();
  } else {
    (void)started->kill();
    (void)started->wait();
  }
  std::ifstream in(errors_file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  run.errors = text.str();
  return run;
}

// What a program that ends on a held display says, after its name.
inline std::string held_display_words() {
  return ": another program held the X display (the X display answered nothing for " +
         std::to_string(platform::x11_reply_limit.count() / 1000) + " s)";
}

}  // namespace quelby::testing
