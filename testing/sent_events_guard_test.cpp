// Any client of an X display may send another any event but the input extension's (XSendEvent): a
// core notice to the root window for its watchers, an extension's notice to a window the other
// made. The server marks each event so sent, and the consent prompt's own code read a shape notice
// another program sent as the server's: a forged cut voided the person's click. This test reads the
// prompt's shipped sources (its own and the platform's it runs on) and fails at each function that
// tells an X event's kind, or takes an X or toolkit event, without a word about whether the server
// sent it (`send_event`), unless the place is listed below with why.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const quelby::testing::AllowedPlaces allowed = {
    {{"platform/desktop_windows_x11.cpp", "void handle_damage("},
     "handed only the drawing notices handle() read as the server's"},
    {{"platform/desktop_windows_x11.cpp", "static Window event_window("},
     "says only which window an event was reported to; its callers judge who sent it"},
    {{"host/shell/owner_input.cpp", "GdkFilterReturn drawing_over_filter("},
     "hands every event to DrawingOverWatch::take, which leaves a sent one unread"},
    {{"consent-prompt/prompt_window.cpp", "GdkFilterReturn note_press("},
     "notes only what is_own_press and is_own_key_press take, the server's own"},
    {{"consent-prompt/prompt_window.cpp", "bool made_up_event_counts("},
     "judges only events already known to be sent by another program"},
    {{"consent-prompt/prompt_window.cpp", "std::optional<MadeUpKind> kind_of_made_up("},
     "judges only events already known to be sent by another program"},
    {{"consent-prompt/prompt_window.cpp", "Bool find_dropped("},
     "takes off what is_dropped and repeats_a_kind find sent; a generic event only ends the pass"},
    {{"consent-prompt/prompt_window.cpp", "Bool find_queued_event("},
     "looks only for what `kind` takes, is_own_press or is_own_key_press, the server's own"},
    {{"consent-prompt/prompt_window.cpp", "gboolean on_key_press("},
     "Escape refuses, as any program may refuse; take_made_up takes every other made-up key off"},
    {{"consent-prompt/prompt_window.cpp", "gboolean on_delete("},
     "closing refuses, as any program may refuse (the window manager's message is a sent one)"},
    {{"consent-prompt/prompt_window.cpp", "gboolean on_map("},
     "take_made_up takes a made-up map notice off before the toolkit has it"},
};

// A line's test of an X event's kind: its type compared, or switched on.
bool tells_an_events_kind(const std::string& code) {
  static const std::regex compared(
      R"re((\.|->)\s*(type|evtype|response_type)\s*(==|!=)\s*(?!XCB_INPUT_DEVICE_|XCB_ATOM_)[A-Za-z_])re");
  static const std::regex local(R"re(\b(type|evtype)\s*(==|!=)\s*XI_)re");
  static const std::regex switched(R"re(switch\s*\(\s*[\w.>\-]*(\.|->)(type|evtype|response_type)\s*\))re");
  return std::regex_search(code, compared) || std::regex_search(code, local) || std::regex_search(code, switched);
}

// A function's header that takes an X event (but an error, which no client sends) or a toolkit's.
bool takes_an_event(const std::string& written) {
  // A test of events handed in (`bool (*kind)(const XEvent&)`) takes none itself.
  static const std::regex test_handed_in(R"re(\(\s*\*\s*\w*\s*\)\s*\([^)]*\))re");
  const std::string header = std::regex_replace(written, test_handed_in, "");
  static const std::regex x_event(R"re(\bX(?!Error)\w*Event\s*[*&])re");
  static const std::regex toolkit_event(R"re(\bGdk\w*Event\w*\s*\*)re");
  return std::regex_search(header, x_event) || std::regex_search(header, toolkit_event);
}

// Whether a line that opens a block opens a function's or a lambda's body: a parenthesis closes on
// it and no statement of a block (if, for, while, switch, catch) starts it.
bool opens_a_function(const std::string& code) {
  static const std::regex statement(R"re(^\s*(\}\s*)?(else\s+)?(if|for|while|switch|catch|do)\b)re");
  const auto end = code.find_last_not_of(" \t");
  if (end == std::string::npos || code[end] != '{') return false;
  if (code.find(')') == std::string::npos) return false;
  return !std::regex_search(code, statement);
}

// The code of what line `at` (from 0) ends, from the line its first open parenthesis is on: a
// condition or a header written over several lines, whole.
std::string written_from(const std::vector<std::string>& lines, std::size_t at) {
  const auto unclosed = [](const std::string& code) {
    int depth = 0;
    for (const char c : code) depth += c == ')' ? 1 : c == '(' ? -1 : 0;
    return depth;
  };
  std::string out = quelby::testing::code_outside_texts(lines[at]);
  int depth = unclosed(out);
  for (std::size_t i = at; depth > 0 && i > 0;) {
    const std::string code = quelby::testing::code_outside_texts(lines[--i]);
    depth += unclosed(code);
    out = code + " " + out;
  }
  return out;
}

// The code of the block that line `at` (from 0) opens with its last "{", to the "}" that closes it.
std::string block_from(const std::vector<std::string>& lines, std::size_t at) {
  std::string out;
  int depth = 0;
  bool opened = false;
  for (std::size_t i = at; i < lines.size(); ++i) {
    std::string code = quelby::testing::code_outside_texts(lines[i]);
    if (i == at) code = code.substr(code.rfind('{'));
    for (const char c : code) {
      out += c;
      if (c == '{') {
        ++depth;
        opened = true;
      } else if (c == '}' && --depth == 0 && opened) {
        return out;
      }
    }
    out += "\n";
  }
  return out;
}

// The numbers (from 1) of the lines where a function tells an X event's kind without asking who sent
// it, or of the header of a function that takes an event and never asks. A test of the kind asks when
// send_event is in its own statement, in the block it opens, or in a return of its function made
// before it at the function's own level (an event so sent is left unread there).
std::vector<std::size_t> unjudged_event_readings(const fs::path&, const std::vector<std::string>& lines) {
  struct Open {
    bool function;
    std::size_t header;  // the line of the function's header (from 0)
    bool judged = false;         // send_event anywhere in it
    bool returns_sent = false;   // a return for a sent event at its own level, so far
    bool takes = false;
    std::vector<std::size_t> tests;  // its tests of the kind that do not ask (from 1)
  };
  std::vector<Open> open;
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string code = quelby::testing::code_outside_texts(lines[i]);
    std::optional<std::size_t> innermost;
    for (std::size_t n = open.size(); n-- > 0;) {
      if (open[n].function) {
        innermost = n;
        break;
      }
    }
    if (innermost) {
      Open& function = open[*innermost];
      const bool asks = quelby::testing::has_word(code, "send_event");
      if (asks) function.judged = true;
      if (tells_an_events_kind(code) && !function.returns_sent && !asks &&
          !quelby::testing::has_word(quelby::testing::statement_from(lines, i).code, "send_event") &&
          !(code.find_last_not_of(" \t") != std::string::npos && code[code.find_last_not_of(" \t")] == '{' &&
            quelby::testing::has_word(block_from(lines, i), "send_event"))) {
        function.tests.push_back(i + 1);
      }
      if (asks && open.size() == *innermost + 1 && quelby::testing::has_word(code, "return")) {
        function.returns_sent = true;
      }
    }
    for (std::size_t at = 0; at < code.size(); ++at) {
      if (code[at] == '{') {
        const std::string header = written_from(lines, i);
        const bool function = opens_a_function(header) && code.find('{', at + 1) == std::string::npos;
        Open block{function, i};
        if (function) {
          block.takes = takes_an_event(header);
          block.judged = quelby::testing::has_word(header, "send_event");
        }
        open.push_back(block);
      } else if (code[at] == '}' && !open.empty()) {
        const Open closed = open.back();
        open.pop_back();
        if (!closed.function) continue;
        // A function that takes an event and never asks is one place, at its header.
        if (closed.takes && !closed.judged) {
          found.push_back(closed.header + 1);
        } else {
          found.insert(found.end(), closed.tests.begin(), closed.tests.end());
        }
      }
    }
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

bool prompt_source(const fs::path& relative) {
  const std::string path = relative.generic_string();
  if (!quelby::testing::is_shipped_program_source(relative) || relative.extension() != ".cpp") return false;
  // The shell's own confirmations judge the owner's click and what was drawn over them by the
  // same rules, over its own connection.
  return path.starts_with("consent-prompt/") || path.starts_with("platform/desktop_windows_x11") ||
         path.starts_with("platform/x11_") || path == "host/shell/owner_input.cpp";
}

TEST(SentEvents, TheReadingFindsEventsReadWithoutAskingWhoSentThem) {
  const auto lines = quelby::testing::lines_of_text(
      "  void handle(XEvent& event) {\n"
      "    if (event.type == shape_event_ + ShapeNotify) {\n"
      "      on_shape_(event.xany.window);\n"
      "    }\n"
      "  }\n"
      "  void handle_sent(XEvent& event) {\n"
      "    if (event.xany.send_event) return;\n"
      "    switch (event.type) {\n"
      "      case MapNotify: break;\n"
      "    }\n"
      "  }\n"
      "bool shown(const XMapEvent& map) {\n"
      "  return map.window == 3;\n"
      "}\n"
      "void count_devices(Reply* answer) {\n"
      "  if (device.data->type == XCB_INPUT_DEVICE_TYPE_MASTER_POINTER) ++pointers;\n"
      "}\n"
      "gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {\n"
      "  return TRUE;\n"
      "}\n"
      "const auto is_stamp = [](Display*, XEvent* event, XPointer arg) -> Bool {\n"
      "  return event->type == PropertyNotify && !event->xany.send_event;\n"
      "};\n"
      "void on_error(Display*, XErrorEvent* error) {\n"
      "  if (error->type == 0) lost = true;\n"
      "}\n"
      "bool heard(Run& run, bool (*kind)(const XEvent&),\n"
      "           std::uint32_t time) {\n"
      "  return kind == nullptr;\n"
      "}\n"
      "void on_raw(int type) {\n"
      "  if (type == XI_RawMotion) moved = true;\n"
      "}\n"
      "void dispatch_one(XEvent& event) {\n"
      "  if (event.type == damage_event_ + XDamageNotify) return handle_damage(event);\n"
      "  if ((event.type == LeaveNotify || event.type == EnterNotify) &&\n"
      "      !event.xany.send_event) {\n"
      "    on_grab();\n"
      "  }\n"
      "}\n");
  const auto found = unjudged_event_readings({}, lines);
  ASSERT_EQ(found, (std::vector<std::size_t>{1, 12, 18, 32, 35}));
}

TEST(SentEvents, ThePromptReadsOnlyTheServersOwnEvents) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), prompt_source, allowed, unjudged_event_readings, 3,
      "an X event (or a toolkit's) is read here without asking whether the server sent it: any client may send "
      "another an event (XSendEvent); check send_event and leave a sent one unread, or list the place with why");
}

// The drawing notices are read by handle_damage, listed above because only handle() hands it
// notices, after it has left every sent event unread. A call of it from anywhere else (or from
// handle() before that check) would read a notice another program sent as the server's word:
// each call is found, and its function must be handle() with the check above the call.
std::vector<std::size_t> damage_calls_before_the_check(const std::vector<std::string>& lines) {
  static const std::regex header(R"re(^\s*(static\s+)?[\w:<>&*\s]+\b(\w+)\s*\([^;]*\)\s*(const\s*)?(override\s*)?\{\s*$)re");
  std::vector<std::size_t> found;
  std::string function;
  bool checked = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string code = quelby::testing::code_outside_texts(lines[i]);
    std::smatch m;
    if (std::regex_search(code, m, header) && !quelby::testing::has_word(code, "if") &&
        !quelby::testing::has_word(code, "for") && !quelby::testing::has_word(code, "while") &&
        !quelby::testing::has_word(code, "switch")) {
      function = m[2];
      checked = false;
      if (function == "handle_damage") continue;
    }
    if (function == "handle" && quelby::testing::has_word(code, "send_event") &&
        quelby::testing::has_word(code, "return")) {
      checked = true;
    }
    if (code.find("handle_damage(") != std::string::npos && function != "handle_damage" &&
        !(function == "handle" && checked)) {
      found.push_back(i + 1);
    }
  }
  return found;
}

TEST(SentEvents, TheReadingFindsDrawingNoticesHandedOnBeforeTheCheck) {
  const auto lines = quelby::testing::lines_of_text(
      "  void handle_damage(const XDamageNotifyEvent& notice) {\n"
      "    if (!notice.more) return;\n"
      "  }\n"
      "  void handle(XEvent& event) {\n"
      "    if (event.type == damage_event_) return handle_damage(notice_of(event));\n"
      "    if (event.xany.send_event) return;\n"
      "    if (event.type == damage_event_) return handle_damage(notice_of(event));\n"
      "  }\n"
      "  void dispatch_queued(XEvent& event) {\n"
      "    handle_damage(notice_of(event));\n"
      "  }\n");
  EXPECT_EQ(damage_calls_before_the_check(lines), (std::vector<std::size_t>{5, 10}));
}

TEST(SentEvents, DrawingNoticesReachTheirReaderOnlyAfterTheCheck) {
  const fs::path file = fs::path(QUELBY_TREE) / "platform/desktop_windows_x11.cpp";
  std::ifstream in(file, std::ios::binary);
  const auto lines = quelby::testing::lines_of_text(
      std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  ASSERT_GT(lines.size(), 100u) << "the facility's source was not found at " << file;
  std::size_t calls = 0;
  for (const auto& line : lines) calls += line.find("handle_damage(") != std::string::npos ? 1 : 0;
  EXPECT_GE(calls, 2u) << "the drawing notices' reader or its call was not found";
  for (const std::size_t at : damage_calls_before_the_check(lines)) {
    ADD_FAILURE() << file.string() << ":" << at
                  << ": a drawing notice is handed to its reader where no check has left sent events unread";
  }
}

}  // namespace
