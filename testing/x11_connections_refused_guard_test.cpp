// A display server refuses a new connection once it serves as many clients as it allows, and any
// program on the display can open that many first. Every place in shipped code that opens an X
// connection of its own is listed with what it does then: a refusal that ends what the person
// asked for without a word (a press in the language list, once) leaves them to guess. The guard
// fails on a new place, and on a listed one that no longer opens a connection. This test reads the
// sources.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>
#include <filesystem>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

// Whether code opens a connection to an X display of its own.
bool opens_an_x_connection(const std::string& code) {
  std::istringstream lines(code);
  for (std::string line; std::getline(lines, line);) {
    const std::string plain = quelby::testing::code_outside_texts(line);
    for (const char* call : {"connect_x11(", "xcb_connect(", "xcb_connect_to_fd(", "XOpenDisplay(", "gdk_display_open("})
      if (plain.find(call) != std::string::npos) return true;
  }
  return false;
}

// Every function of shipped code that opens an X connection, with what it does when refused.
const std::map<std::string, std::string> opening_functions = {
    {"platform/x11_connection.cpp:connect_x11",
     "the opening itself: hands the refused connection (in its error state) to its caller"},
    {"platform/x11_reply_bound.cpp:X11ReplyBound::ask",
     "the bound's asker: ends the watch saying 'cannot open a connection of its own to the X display'"},
    // Not seen by the reader (a member written inside its class): the prompt's hold watch,
    // X11Desktop::watch_server_holds, fails saying 'cannot open a second connection to the X display'.
    {"platform/desktop_windows_x11.cpp:open_x11_desktop",
     "the prompt's display: fails saying 'cannot open the X display'"},
    {"host/shell/owner_input.cpp:marked_as_test_device",
     "the question about a press's device: the press is no owner's and standard error says the display refused "
     "the shell a connection, or closed it before it answered"},
    {"panestream-helper/activity_watcher.cpp:run_watcher",
     "the helper's activity watch: off for good, silent as its failures always are (the input connection's "
     "refusal is what the log shows); the idle time rests on the last-input time alone, no input is counted"},
    {"panestream-helper/clipboard_thread.cpp:X11Clipboard::open",
     "the helper's clipboard connection: its log says the display gave it none; every clipboard command answers "
     "not ok"},
    {"panestream-helper/x11_injector.cpp:X11Injector::open",
     "the helper's input connection: its log says the display gave it none; its caller puts in an injector that "
     "sends nothing, so each input command fails"},
    {"panestream-helper/x11_desktop.cpp:X11Connection::open",
     "the helper's desktop: fails saying 'cannot open the display'"},
    {"publisher/x11_dial.cpp:dial_x11",
     "the publisher's dial: fails saying the handshake failed (or 'timeout' past its deadline)"},
    {"publisher/x11_source.cpp:pointer_loop",
     "the publisher's pointer channel: not started, its log says 'x11 pointer channel unavailable'"},
    {"publisher/x11_input.cpp:open",
     "the publisher's input: fails saying 'connection failed'"},
    {"publisher/x11_window_grabber.cpp:open",
     "the publisher's window grabber: fails saying 'connection failed'"},
    {"publisher/x11_files.cpp:Connection::open",
     "the publisher's file offers: fail saying 'connect to display ...: failed'"},
};

// What a place in the list says when the display refuses its connection or closes it part-way, held
// in its code: one that stops saying it fails. (These said nothing once: the shell's question was
// silent on a connection closed before it answered, the helper's input and clipboard on a refusal.)
const std::map<std::string, std::vector<std::string>> said_when_refused = {
    {"host/shell/owner_input.cpp:marked_as_test_device",
     {"DeviceAnswer::connection_refused", "DeviceAnswer::connection_closed"}},
    {"host/shell/owner_input.cpp:why_not_answered",
     {"the X display refused the shell a connection", "the X display closed the shell's connection"}},
    {"host/shell/owner_input.cpp:is_owner_device_input", {"why_not_answered("}},
    {"panestream-helper/clipboard_thread.cpp:X11Clipboard::open", {"say_display_gave_no_connection("}},
    {"panestream-helper/x11_injector.cpp:X11Injector::open", {"say_display_gave_no_connection("}},
};

TEST(X11ConnectionsRefused, TheFormsAreFound) {
  EXPECT_TRUE(opens_an_x_connection("  xcb_connection_t* c = platform::connect_x11(opening, nullptr);"));
  EXPECT_TRUE(opens_an_x_connection("    with_environment_unchanged([&] { display = XOpenDisplay(named); });"));
  EXPECT_TRUE(opens_an_x_connection("  auto* conn = xcb_connect_to_fd(*fd, &auth);"));
  EXPECT_FALSE(opens_an_x_connection("  // connect_x11( is not called here"));
  EXPECT_FALSE(opens_an_x_connection("  log(\"xcb_connect( failed\");"));
}

TEST(X11ConnectionsRefused, EveryOpeningOfShippedCodeIsListedWithWhatItDoesWhenRefused) {
  const auto found = quelby::testing::shipped_functions_and_members_that(QUELBY_TREE, opens_an_x_connection);
  EXPECT_GE(found.size(), 5u) << "the guard found no source to read";
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, opening_functions,
      " opens an X connection; list it here with what it does when the display refuses it (say why)",
      " is listed but opens no X connection any more"));
}

TEST(X11ConnectionsRefused, EachPlaceThatMustSayARefusalStillSaysIt) {
  std::map<std::string, std::string> code_of;
  quelby::testing::for_each_shipped_source(
      QUELBY_TREE, quelby::testing::shipped_folders,
      [&](const std::string& relative, const std::filesystem::path& file) {
        for (const auto& function : quelby::testing::top_level_functions(file))
          code_of[relative + ":" + function.name] += function.code;
        for (const auto& member : quelby::testing::member_functions(file))
          code_of[relative + ":" + member.name] += member.code;
      });
  for (const auto& [place, texts] : said_when_refused) {
    const auto found = code_of.find(place);
    if (found == code_of.end()) {
      ADD_FAILURE() << place << " is listed as saying a refused or closed connection but is no longer there";
      continue;
    }
    for (const auto& text : texts)
      EXPECT_NE(found->second.find(text), std::string::npos)
          << place << " no longer says a refused or closed connection: its code holds no '" << text << "'";
  }
}

}  // namespace
