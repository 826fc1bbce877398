// A shipped program that asks the display for the pointer or the keyboard asks at a time still to
// come, which the server refuses without handing the device over: a grab taken even for a moment
// is seen by every other program asking at that moment as a hold (two prompts at one click each
// took the other's question for another program holding the mouse), and it takes the person's
// events from every window while it lasts. This test reads every shipped source and fails at a
// grab request that passes any other time, at a grab set up beforehand that is not listed, and at
// a watch of presses or keys that listens only to the pointers and keyboards, not to the devices.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// The call whose name and opening parenthesis `opened` matched, up to its closing parenthesis.
std::string whole_call(const std::string& code, const std::smatch& opened) {
  const auto start = static_cast<std::size_t>(opened.position(0));
  int depth = 1;
  std::size_t end = start + static_cast<std::size_t>(opened.length(0));
  while (end < code.size() && depth > 0) {
    depth += code[end] == '(' ? 1 : code[end] == ')' ? -1 : 0;
    ++end;
  }
  return code.substr(start, end - start);
}

// The grab requests of a source's code, each as its call up to the closing parenthesis.
std::vector<std::string> grab_calls(const std::string& code) {
  static const std::regex grab(
      R"re(\b(XGrabPointer|XGrabKeyboard|XGrabDevice|XIGrabDevice|xcb_grab_pointer|xcb_grab_keyboard|)re"
      R"re(xcb_input_xi_grab_device|gdk_seat_grab|gdk_device_grab|gdk_pointer_grab|gdk_keyboard_grab)\s*\()re");
  std::vector<std::string> calls;
  // Every form is named for a grab: a file that names none is not searched.
  if (code.find("Grab") == std::string::npos && code.find("_grab") == std::string::npos) return calls;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), grab); it != std::sregex_iterator(); ++it) {
    calls.push_back(whole_call(code, *it));
  }
  return calls;
}

// A call that asks at a time still to come.
bool asks_ahead(const std::string& call) { return call.find("time_to_come()") != std::string::npos; }

std::string code_of_file(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream code;
  for (std::string line; std::getline(in, line);) code << quelby::testing::code_of(line) << "\n";
  return code.str();
}

// Every shipped source of the programs, each by its path in the tree and its path.
void for_each_program_source(const std::function<void(const std::string&, const fs::path&)>& visit) {
  quelby::testing::for_each_shipped_source(
      fs::path(QUELBY_TREE),
      {"platform", "consent-prompt", "host", "it-helper", "panestream-helper", "sorvaned", "publisher", "web"}, visit);
}

TEST(InputGrabs, TheReadingFindsEveryFormOfAGrab) {
  const std::string code =
      "int a = XGrabPointer(d, root, False, 0, GrabModeAsync,\n    GrabModeAsync, 0, 0, time_to_come());\n"
      "XGrabKeyboard(d, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);\n"
      "gdk_seat_grab(seat, window, GDK_SEAT_CAPABILITY_ALL, TRUE, nullptr, nullptr, nullptr, nullptr);\n"
      "XUngrabPointer(d, CurrentTime);  XGrabPointerLater(x);\n";
  const auto calls = grab_calls(code);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(asks_ahead(calls[0])) << calls[0];
  EXPECT_FALSE(asks_ahead(calls[1])) << calls[1];
  EXPECT_FALSE(asks_ahead(calls[2])) << calls[2];
}

TEST(InputGrabs, EveryGrabOfAShippedProgramAsksAtATimeToCome) {
  int found = 0;
  for_each_program_source(
      [&](const std::string& relative, const fs::path& file) {
        for (const auto& call : grab_calls(code_of_file(file))) {
          ++found;
          if (!asks_ahead(call)) {
            ADD_FAILURE() << relative << ": " << call
                          << "\n  takes the device, if only for a moment; ask at time_to_come() instead";
          }
        }
      });
  EXPECT_GE(found, 2) << "the reading missed the held-input questions of the desktop facility";
}

// A grab set up beforehand (of a button or a key) takes the person's press from every window
// below the window it is set on, with no question asked at the press. A shipped program sets one
// only on a window of its own, or to ask and let go at once, in the places listed here with why.
std::vector<std::string> passive_grab_calls(const std::string& code) {
  static const std::regex grab(
      R"re(\b(XGrabButton|XGrabKey|XIGrabButton|XIGrabKeycode|XIGrabEnter|XIGrabFocusIn|xcb_grab_button|xcb_grab_key|)re"
      R"re(xcb_input_xi_passive_grab_device)(_checked)?\s*\()re");
  std::vector<std::string> calls;
  if (code.find("Grab") == std::string::npos && code.find("_grab") == std::string::npos) return calls;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), grab); it != std::sregex_iterator(); ++it) {
    calls.push_back((*it)[1].str());
  }
  return calls;
}

TEST(InputGrabs, TheReadingFindsEveryGrabSetUpBeforehand) {
  const std::string code = "XGrabButton(d, AnyButton, AnyModifier, w, True, 0, 0, 0, None, None);\n"
                           "XIGrabKeycode(d, 2, 9, w, 0, 0, True, &m, 1, &mods);\nXUngrabButton(d, 1, 0, w);\n"
                           "xcb_grab_key_checked(c, 1, w, 0, k, 1, 1);\n";
  EXPECT_EQ(passive_grab_calls(code), (std::vector<std::string>{"XGrabButton", "XIGrabKeycode", "xcb_grab_key"}));
}

TEST(InputGrabs, AShippedProgramSetsAGrabBeforehandOnlyOnItsOwnWindowWhereListed) {
  // shipped source → the grab requests it makes, and why each is on a window of its own.
  const std::map<std::string, std::vector<std::string>> listed = {
      // The prompt holds every core button grab of its own window, so that no other program can
      // set one there and take the person's click untold. It holds none through the input
      // extension (that would take its own clicks from its window): a press such a grab of
      // another program takes is one the window never heard, and the prompt tells it.
      {"consent-prompt/prompt_window.cpp", {"XGrabButton"}},
      // The question whether another program set up a grab of the left button or of a question's
      // keys on the root window, or on the windows holding the question's own (its own through the
      // extension only): the server refuses a second client's grab of the same button or
      // key there, so each is asked for and, when the server sets it up, let go in the same turn,
      // with this program's own windows' events reported to them as ever meanwhile. Asked through
      // the input extension too (on each master pointer or keyboard, read again at each asking), as
      // the server refuses a grab only for one of its own kind; that one freezes a press it takes,
      // which is handed on right after; and for every device with every modifier at once, which no
      // press starts, so that a grab made for one mouse or keyboard alone is refused too.
      {"platform/x11_input_grabs.cpp",
       {"xcb_input_xi_passive_grab_device", "xcb_input_xi_passive_grab_device", "xcb_grab_button", "xcb_grab_key"}},
  };
  std::map<std::string, std::vector<std::string>> found;
  for_each_program_source(
      [&](const std::string& relative, const fs::path& file) {
        if (auto calls = passive_grab_calls(code_of_file(file)); !calls.empty()) found[relative] = calls;
      });
  for (const auto& [relative, calls] : found) {
    auto it = listed.find(relative);
    EXPECT_TRUE(it != listed.end() && it->second == calls)
        << relative << " sets up a grab beforehand that is not listed: it takes presses from other windows";
  }
  for (const auto& [relative, calls] : listed) {
    EXPECT_TRUE(found.contains(relative)) << relative << " is listed but sets up no grab beforehand";
  }
}

// A grab that freezes a device (a synchronous mode) holds the press that started it until its
// program lets the device go on, and the server drops that press with the program if it ends
// first: the person's key never reaches the window it was meant for. A shipped program lets go of
// such a grab and lets the device go on in the two requests right after the one that asks for it,
// so a press is frozen only while the server reads those two. This reads each call that asks for
// a freezing grab, and the two statements after it.
struct FreezingGrab {
  std::string call;
  std::string next;        // the statement after the call's own
  std::string after_next;  // and the one after that
};

std::vector<FreezingGrab> freezing_grabs(const std::string& code) {
  static const std::regex grab(
      R"re(\b(XGrabPointer|XGrabKeyboard|XGrabButton|XGrabKey|XGrabDevice|XIGrabDevice|XIGrabButton|XIGrabKeycode|)re"
      R"re(xcb_grab_pointer|xcb_grab_keyboard|xcb_grab_button|xcb_grab_key|xcb_input_xi_grab_device|)re"
      R"re(xcb_input_xi_passive_grab_device)(_checked)?\s*\()re");
  static const std::regex freezing(R"re(\b(GrabModeSync|XCB_GRAB_MODE_SYNC|XIGrabModeSync|XCB_INPUT_GRAB_MODE_22_SYNC)\b)re");
  std::vector<FreezingGrab> found;
  if (code.find("Sync") == std::string::npos && code.find("SYNC") == std::string::npos) return found;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), grab); it != std::sregex_iterator(); ++it) {
    FreezingGrab g{whole_call(code, *it), {}, {}};
    const std::size_t end = static_cast<std::size_t>(it->position(0)) + g.call.size();
    if (!std::regex_search(g.call, freezing)) continue;
    const auto statement_after = [&](std::size_t from, std::size_t& to) {
      from = code.find(';', from);
      if (from == std::string::npos) return std::string();
      to = code.find(';', from + 1);
      return code.substr(from + 1, to == std::string::npos ? std::string::npos : to - from - 1);
    };
    std::size_t next_end = end;
    g.next = statement_after(end, next_end);
    if (next_end != std::string::npos) g.after_next = statement_after(next_end, next_end);
    found.push_back(std::move(g));
  }
  return found;
}

// Whether the statement after a freezing grab lets go of it, and the one after that lets the
// device go on.
bool lets_go_and_allows_on(const FreezingGrab& g) {
  static const std::regex ungrab(R"re(\b(XUngrab\w+|XIUngrab\w+|xcb_ungrab_\w+|xcb_input_xi_(passive_)?ungrab\w*)\s*\()re");
  static const std::regex allow(R"re(\b(XAllowEvents|XIAllowEvents|xcb_allow_events|xcb_input_xi_allow_events)(_checked)?\s*\()re");
  return std::regex_search(g.next, ungrab) && std::regex_search(g.after_next, allow);
}

// Whether a freezing grab is asked for a group of devices ("every device", "every master
// device") rather than one device by its id: such a grab stands for devices made after it too, and
// a press one of those makes is frozen on a device the asker never read, so never allows on.
bool asked_for_a_group_of_devices(const FreezingGrab& g) {
  static const std::regex group(R"re(\b(XIAllDevices|XIAllMasterDevices|XCB_INPUT_DEVICE_ALL(_MASTER)?)\b)re");
  return std::regex_search(g.call, group);
}

TEST(InputGrabs, TheReadingFindsEachFreezingGrabWithTheTwoStatementsAfterIt) {
  const std::string code =
      "asked.push_back(\n    xcb_grab_key_checked(c, 0, root, m, k, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_SYNC));\n"
      "xcb_ungrab_key(c, k, root, m);\nxcb_allow_events(c, XCB_ALLOW_REPLAY_KEYBOARD, XCB_CURRENT_TIME);\n"
      "XGrabKey(d, k, 0, w, False, GrabModeAsync, GrabModeAsync);\n"
      "XGrabKeyboard(d, w, False, GrabModeAsync, GrabModeSync, t);\nXUngrabKeyboard(d, t);\nXSync(d, False);\n"
      "XAllowEvents(d, ReplayKeyboard, t);\n"
      "const auto asked = xcb_input_xi_passive_grab_device(c, 0, root, 0, 1, 0, 1, 1, kind, XCB_INPUT_GRAB_MODE_22_SYNC,\n"
      "    XCB_INPUT_GRAB_MODE_22_ASYNC, 0, &events, &modifiers);\n"
      "xcb_input_xi_passive_ungrab_device(c, root, 1, 0, 1, kind, &modifiers);\n"
      "for (const auto device : may_freeze) {\n"
      "  xcb_discard_reply(c, xcb_input_xi_allow_events_checked(c, 0, device, 2, 0, root).sequence);\n}\n"
      "XIGrabButton(d, 0, 1, root, None, XIGrabModeSync, XIGrabModeAsync, False, &m, 1, &mods);\n"
      "XIUngrabButton(d, 0, 1, root, 1, &mods);\nfor (int id : ids) XFlush(d);\n"
      "asked.push_back(xcb_input_xi_passive_grab_device(c, 0, root, 0, 1, XCB_INPUT_DEVICE_ALL_MASTER, 4, 1, kind,\n"
      "    XCB_INPUT_GRAB_MODE_22_SYNC, XCB_INPUT_GRAB_MODE_22_SYNC, 0, &events, modifiers));\n"
      "XIGrabKeycode(d, XIAllDevices, k, root, XIGrabModeSync, XIGrabModeSync, False, &m, 1, &mods);\n";
  const auto found = freezing_grabs(code);
  ASSERT_EQ(found.size(), 6u);
  EXPECT_TRUE(lets_go_and_allows_on(found[0])) << found[0].next << found[0].after_next;
  EXPECT_FALSE(lets_go_and_allows_on(found[1])) << found[1].next << found[1].after_next;
  EXPECT_TRUE(lets_go_and_allows_on(found[2])) << found[2].next << found[2].after_next;
  EXPECT_FALSE(lets_go_and_allows_on(found[3])) << found[3].next << found[3].after_next;
  for (std::size_t n = 0; n < found.size(); ++n) {
    EXPECT_EQ(asked_for_a_group_of_devices(found[n]), n >= 4) << found[n].call;
  }
}

TEST(InputGrabs, AFreezingGrabIsLetGoAndTheDeviceAllowedOnRightAfterIt) {
  int found = 0;
  for_each_program_source([&](const std::string& relative, const fs::path& file) {
    for (const auto& g : freezing_grabs(code_of_file(file))) {
      ++found;
      EXPECT_TRUE(lets_go_and_allows_on(g))
          << relative << ": " << g.call << "\n  is followed by" << g.next << ";" << g.after_next
          << "\n  a press it freezes waits there for this program, and is dropped if it ends first: let go of the "
             "grab and allow the device on in the two statements right after it";
      EXPECT_FALSE(asked_for_a_group_of_devices(g))
          << relative << ": " << g.call
          << "\n  is asked for a group of devices: a device made meanwhile is frozen by it and never allowed on; "
             "read the devices at each asking and ask for each by its id";
    }
  });
  EXPECT_GE(found, 1) << "the reading missed the key grabs of the held-input question";
}

// A grab through the input extension set up beforehand for a group of devices starts on the mouse
// or keyboard itself, which the server then takes off the pointer or keyboard it drives: the press
// that started it reaches none of the pointer's windows, even handed on again. A shipped program
// asks for such a grab only for sets of modifiers no press made meanwhile comes with, as
// modifiers_no_press_comes_with chooses them (whose own test walks every set down, with one
// change after it): the sets are named so in the call.
std::vector<std::string> passive_grabs_for_a_group_of_devices(const std::string& code) {
  static const std::regex grab(R"re(\b(XIGrabButton|XIGrabKeycode|xcb_input_xi_passive_grab_device)\s*\()re");
  static const std::regex group(R"re(\b(XIAllDevices|XIAllMasterDevices|XCB_INPUT_DEVICE_ALL(_MASTER)?)\b)re");
  std::vector<std::string> found;
  if (code.find("Grab") == std::string::npos && code.find("_grab") == std::string::npos) return found;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), grab); it != std::sregex_iterator(); ++it) {
    if (std::string call = whole_call(code, *it); std::regex_search(call, group)) found.push_back(std::move(call));
  }
  return found;
}

TEST(InputGrabs, TheReadingFindsEachGrabSetUpBeforehandForAGroupOfDevices) {
  struct Row {
    const char* code;
    bool for_a_group;
  };
  for (const Row row : {
           Row{"XIGrabButton(d, XIAllDevices, 1, root, None, 1, 1, False, &m, 1, &mods);", true},
           Row{"XIGrabKeycode(d, XIAllMasterDevices,\n  k, root, 1, 1, False, &m, 1, &mods);", true},
           Row{"xcb_input_xi_passive_grab_device(c, 0, root, 0, k, device, 4, 1, kind, 1, 1, 0, &e, m);", false},
           Row{"xcb_input_xi_passive_grab_device(c, 0, root, 0, k, XCB_INPUT_DEVICE_ALL, 1, 1, kind, 1, 1, 0, &e,\n"
               "    &farthest_modifiers);",
               true},
           Row{"XIUngrabButton(d, XIAllDevices, 1, root, 1, &mods);", false},
       }) {
    EXPECT_EQ(passive_grabs_for_a_group_of_devices(row.code).size(), row.for_a_group ? 1u : 0u) << row.code;
  }
}

TEST(InputGrabs, AGrabSetUpBeforehandForAGroupOfDevicesIsForASetOfModifiersNoPressComesWith) {
  static const std::regex chosen(R"re(\bsets_no_press_comes_with\s*=\s*modifiers_no_press_comes_with\s*\()re");
  int found = 0;
  for_each_program_source([&](const std::string& relative, const fs::path& file) {
    for (const auto& call : passive_grabs_for_a_group_of_devices(code_of_file(file))) {
      ++found;
      EXPECT_TRUE(call.find("sets_no_press_comes_with") != std::string::npos)
          << relative << ": " << call
          << "\n  is set up for a group of devices: a press of a mouse or keyboard itself starts it, and the "
             "pointer's windows never hear that press; ask with sets_no_press_comes_with, or on each master device";
      EXPECT_TRUE(std::regex_search(code_of_file(file), chosen))
          << relative << ": sets_no_press_comes_with is not what modifiers_no_press_comes_with chose";
    }
  });
  EXPECT_GE(found, 1) << "the reading missed the held-input question's grab for every device";
}

// Requests sent on the XCB side of an Xlib connection a caller handed over: an error of one sent
// unchecked goes to the caller's Xlib error handler, whose default ends the program, though the
// request failed for no fault of the caller's (a device removed between a read of the devices and
// a grab of it). Each request of such a source that has no answer is sent checked (its error then
// waits for the sender, which drops or reads it); one with an answer brings its error with it.
// Calls of the library that send no request are told by their names.
bool sends_no_request(const std::string& name) {
  static const std::regex helper(
      R"re((generate_id|flush|discard_reply|request_check|get_extension_data|connection_has_error|get_setup|)re"
      R"re(get_file_descriptor|disconnect|wait_for_reply|poll_for_\w+|wait_for_event|prefetch_\w+)|)re"
      R"re(.*_(reply|iterator|next|end|length|sizeof|modifiers|name|data|value|children|rectangles|classes|)re"
      R"re(cursor_image|infos|monitors)$)re");
  return std::regex_match(name, helper);
}

// Whether `word` stands in `code` as a whole name (not the start of a longer one).
bool names_word(const std::string& code, const std::string& word) {
  const auto part_of_name = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  for (std::size_t at = code.find(word); at != std::string::npos; at = code.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || !part_of_name(code[at - 1])) && (end == code.size() || !part_of_name(code[end]))) return true;
  }
  return false;
}

// The requests `code` sends without an answer and unchecked, by name.
std::vector<std::string> unchecked_requests_without_answer(const std::string& code) {
  static const std::regex call(R"re(\bxcb_(\w+)\s*\()re");
  std::vector<std::string> found;
  if (code.find("xcb_") == std::string::npos) return found;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), call); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1];
    if (sends_no_request(name) || name.ends_with("_checked")) continue;
    // A request with an answer: its reply is read in the same source (called, or handed to a
    // reader by its name). A request built by hand is read through the library's generic wait.
    const std::string answer = name == "send_request" ? "xcb_wait_for_reply" : "xcb_" + name + "_reply";
    if (names_word(code, answer)) continue;
    found.push_back(name);
  }
  return found;
}

TEST(InputGrabs, TheReadingFindsEachRequestSentUncheckedWithoutAnAnswer) {
  struct Row {
    const char* code;
    std::vector<std::string> unchecked;
  };
  const std::vector<Row> rows = {
      {"xcb_input_xi_passive_ungrab_device(c, root, 1, 2, 4, kind, mods);", {"input_xi_passive_ungrab_device"}},
      {"xcb_allow_events(c, 2, 0);  xcb_flush(c);  w = xcb_generate_id(c);", {"allow_events"}},
      {"errors_dropped(c, xcb_ungrab_key_checked(c, k, root, 0));", {}},
      {"auto q = xcb_grab_pointer(c, 0, root, 0, 1, 1, 0, 0, t); auto r = xcb_grab_pointer_reply(c, q, nullptr);", {}},
      {"auto g = xcb_get_geometry(c, w); auto a = take<xcb_get_geometry_reply_t>(c, xcb_get_geometry_reply, g);", {}},
      {"auto t = xcb_query_tree(c, w); xcb_query_tree_reply_t* none = nullptr;", {"query_tree"}},
      {"for (auto d = xcb_input_xi_query_device_infos_iterator(a); d.rem; xcb_input_xi_device_info_next(&d)) {}", {}},
  };
  for (const Row& row : rows) EXPECT_EQ(unchecked_requests_without_answer(row.code), row.unchecked) << row.code;
}

TEST(InputGrabs, EveryRequestOnACallersConnectionBringsItsErrorToItsSender) {
  int sources = 0;
  for_each_program_source([&](const std::string& relative, const fs::path& file) {
    const std::string code = code_of_file(file);
    if (code.find("XGetXCBConnection(") == std::string::npos) return;
    ++sources;
    for (const auto& name : unchecked_requests_without_answer(code)) {
      ADD_FAILURE() << relative << ": xcb_" << name << " is sent unchecked on an Xlib connection's XCB side"
                    << "\n  its error would reach the caller's Xlib error handler, which ends the program by default:"
                    << " send xcb_" << name << "_checked and drop or read its error";
    }
  });
  EXPECT_GE(sources, 1) << "the reading missed the held-input question, which asks on its caller's connection";
}

// The input-extension event masks of a source's code, each as the device it is for and the
// events set in it: bits set through XISetMask(array, XI_...) and masks given as
// {device, sizeof array, array}, matched by the array's name.
std::vector<std::pair<std::string, std::vector<std::string>>> event_masks(const std::string& code) {
  static const std::regex bit(R"re(XISetMask\s*\(\s*(\w+)\s*,\s*(XI_\w+)\s*\))re");
  static const std::regex mask(R"re(\{\s*(\w+)\s*,\s*sizeof\s*\(?\s*(\w+)\s*\)?\s*,\s*(\w+)\s*\})re");
  std::map<std::string, std::vector<std::string>> bits;
  std::vector<std::pair<std::string, std::vector<std::string>>> masks;
  // Each form names its call or its sizeof: a file without it is not searched for that form.
  if (code.find("XISetMask") != std::string::npos) {
    for (auto it = std::sregex_iterator(code.begin(), code.end(), bit); it != std::sregex_iterator(); ++it) {
      bits[(*it)[1]].push_back((*it)[2]);
    }
  }
  if (code.find("sizeof") == std::string::npos) return masks;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), mask); it != std::sregex_iterator(); ++it) {
    masks.push_back({(*it)[1], bits[(*it)[3]]});
  }
  return masks;
}

// A press, a key or a move, as opposed to crossings, focus and the device list.
bool is_press_key_or_move(const std::string& event) {
  static const std::regex kind(R"re(XI_(Raw)?((Button|Key)(Press|Release)|Motion))re");
  return std::regex_match(event, kind);
}

TEST(InputGrabs, TheReadingFindsEachMaskWithItsEvents) {
  const std::string code =
      "unsigned char a[4] = {};\nXISetMask(a, XI_RawButtonPress);\nXISetMask(b, XI_RawMotion);\n"
      "XIEventMask masks[2] = {{XIAllMasterDevices, sizeof b, b}, {XIAllDevices, sizeof a, a}};\n"
      "XIEventMask one{mouse, sizeof(a), a};\n";
  const auto masks = event_masks(code);
  ASSERT_EQ(masks.size(), 3u);
  EXPECT_EQ(masks[0], (std::pair<std::string, std::vector<std::string>>{"XIAllMasterDevices", {"XI_RawMotion"}}));
  EXPECT_EQ(masks[1], (std::pair<std::string, std::vector<std::string>>{"XIAllDevices", {"XI_RawButtonPress"}}));
  EXPECT_EQ(masks[2].first, "mouse");
  EXPECT_TRUE(is_press_key_or_move("XI_KeyRelease"));
  EXPECT_TRUE(is_press_key_or_move("XI_RawMotion"));
  EXPECT_TRUE(is_press_key_or_move("XI_Motion"));
  EXPECT_FALSE(is_press_key_or_move("XI_Enter"));
  EXPECT_FALSE(is_press_key_or_move("XI_HierarchyChanged"));
}

// A grab of one device, or of every device, takes that device from the pointer or keyboard it
// drives while it lasts, and they then tell nothing of its presses or moves: a shipped watch of
// presses, keys or moves (the prompt's move watch vouches for a pointer's move by the device's own)
// listens to every device itself (XIAllDevices), never only to the pointers and keyboards.
TEST(InputGrabs, AWatchOfPressesKeysOrMovesListensToEveryDeviceItself) {
  int watches = 0, moves = 0;
  for_each_program_source(
      [&](const std::string& relative, const fs::path& file) {
        for (const auto& [device, events] : event_masks(code_of_file(file))) {
          for (const auto& event : events) {
            if (!is_press_key_or_move(event)) continue;
            ++watches;
            if (event.ends_with("Motion")) ++moves;
            EXPECT_EQ(device, "XIAllDevices")
                << relative << " watches " << event << " for " << device
                << " only: a grab of the device itself takes its presses and moves from what it drives, unseen";
          }
        }
      });
  EXPECT_GT(watches, 0) << "the reading found no watch of presses (the prompt's device watch has one)";
  EXPECT_GE(moves, 2) << "the reading missed the prompt's move watches (raw moves, and moves over its window)";
}

// The brace-initialisations of `type` in a source's code, each as the text between its braces.
std::vector<std::string> initialisations_of(const std::string& code, const std::string& type) {
  const std::regex start("\\b" + type + R"re(\s*(\w+\s*)?\{)re");
  std::vector<std::string> found;
  // Every initialisation starts with the type's name: the expression is tried only where it stands
  // (a whole file under the sanitizers takes seconds), and on from the end of the last one found.
  std::size_t resume = 0;
  for (std::size_t at = code.find(type); at != std::string::npos; at = code.find(type, at + 1)) {
    std::smatch it;
    const auto flags = at == 0 ? std::regex_constants::match_continuous
                               : std::regex_constants::match_continuous | std::regex_constants::match_prev_avail;
    if (at < resume || !std::regex_search(code.cbegin() + static_cast<std::ptrdiff_t>(at), code.cend(), it, start, flags))
      continue;
    std::size_t end = at + static_cast<std::size_t>(it.length(0));
    resume = end;
    // The type's own definition is none.
    if (at >= 7 && code.compare(at - 7, 7, "struct ") == 0) continue;
    const std::size_t from = end;
    for (int depth = 1; end < code.size() && depth > 0; ++end) depth += code[end] == '{' ? 1 : code[end] == '}' ? -1 : 0;
    found.push_back(code.substr(from, end - from));
  }
  return found;
}

TEST(InputGrabs, TheReadingFindsEachInitialisation) {
  const std::string code = "button = ButtonEvent{edge, 0, 0, time, f(a), drives_other_pointer(b)};\n"
                           "ClickSample sample{ok && !event.other_pointer, {x, y}};\nstruct ButtonEvent {\n";
  const auto buttons = initialisations_of(code, "ButtonEvent");
  ASSERT_EQ(buttons.size(), 1u);
  EXPECT_NE(buttons[0].find("drives_other_pointer("), std::string::npos);
  const auto samples = initialisations_of(code, "ClickSample");
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0], "ok && !event.other_pointer, {x, y}}");
}

// Any program may make a second pointer and move the person's mouse onto it; a press from that
// mouse is read at the place of the pointer the prompt follows, which it does not drive. Every
// button event the desktop facility makes from a device's press says whether its device drives
// another pointer, and every sample the prompt takes from such an event is valid only when it does
// not: a new path that takes a press without asking which pointer its device drives fails here.
TEST(InputGrabs, EveryDevicePressSaysWhichPointerItsDeviceDrives) {
  int events = 0, samples = 0;
  for_each_program_source([&](const std::string& relative, const fs::path& file) {
    const std::string code = code_of_file(file);
    for (const auto& made : initialisations_of(code, "ButtonEvent")) {
      ++events;
      EXPECT_NE(made.find("drives_other_pointer("), std::string::npos)
          << relative << ": a button event made without asking which pointer its device drives: " << made;
    }
    for (const auto& taken : initialisations_of(code, "ClickSample")) {
      if (taken.find("event.") == std::string::npos) continue;
      ++samples;
      EXPECT_NE(taken.find("!event.other_pointer"), std::string::npos)
          << relative << ": a sample of a device's press valid whatever pointer its device drives: " << taken;
    }
  });
  EXPECT_GE(events, 1) << "the reading missed the desktop facility's button events";
  EXPECT_GE(samples, 1) << "the reading missed the prompt's samples of the button watch";
}

// A program holding a grab can let go of it whenever it hears that a question comes (any program
// hears a window made on the root window, and a property changed on any window it watches) and
// take it again after: a question is told of it only when what it does before its first asking is
// heard by no other program. So the question makes no window of its own but the one its button's
// grabs are confined to, made once a connection; and a shipped program that asks it reads the
// server's time where no other program hears it, the toolkit's stamp of a property change only
// when the display has no such clock.
TEST(InputGrabs, NothingAQuestionDoesBeforeItsFirstAskingIsHeardByAnotherProgram) {
  static const std::regex made(R"re(\b(xcb_create_window|XCreateWindow|XCreateSimpleWindow)\w*\s*\()re");
  const std::string question = code_of_file(fs::path(QUELBY_TREE) / "platform/x11_input_grabs.cpp");
  const auto windows =
      std::distance(std::sregex_iterator(question.begin(), question.end(), made), std::sregex_iterator());
  EXPECT_EQ(windows, 1) << "the question makes a window other than the kept one its button's grabs are confined to";
  EXPECT_NE(question.find("keep_never_shown_window(display, root, never_shown)"), std::string::npos)
      << "the window the button's grabs are confined to is no longer kept for the connection";
  int asking = 0;
  for_each_program_source([&](const std::string& relative, const fs::path& file) {
    const std::string code = code_of_file(file);
    if (relative == "platform/x11_input_grabs.cpp" || code.find("input_held_elsewhere(") == std::string::npos) return;
    ++asking;
    if (code.find("gdk_x11_get_server_time(") == std::string::npos) return;
    EXPECT_NE(code.find("server_time_unheard("), std::string::npos)
        << relative << ": reads the server's time for the question by a property change other programs hear; "
        << "read it through server_time_unheard";
  });
  EXPECT_GE(asking, 2) << "the reading missed the desktop facility's or the shell's questions";
}

// Any client may map, reparent or destroy a window of another's: a hidden window a program keeps
// for itself is one another program can show, move or take away whenever it likes. The question
// whether another program holds the input relies on its kept window staying hidden and being the
// same one (made anew, it tells a holder that a question is under way), so it looks at it before
// each question and tells a change. Every source of a shipped program that makes a window of its
// own is listed, with the function that makes it and what another program's change to that window
// does; a new one fails here until it is listed.
TEST(KeptWindows, EveryWindowAShippedProgramMakesIsListedWithWhatAnotherProgramChangingItDoes) {
  static const std::regex made(R"re(\b(xcb_create_window|XCreateWindow|XCreateSimpleWindow)\w*\s*\()re");
  const std::map<std::string, std::string> listed = {
      {"platform/x11_input_grabs.cpp",
       "ask_for_grabs: the window the left button's grabs are confined to, kept for the connection: looked "
       "at before each question (shown, gone or under another window, it is destroyed, made anew in the turn "
       "of the grabs and told as question_window_changed), and gone amid a question told the same"},
      {"platform/desktop_windows_x11.cpp",
       "X11Desktop::now_ms: a clock window used only on a display without the server's millisecond counter "
       "(every display tried has one): destroyed by another program, it is made again (twice a read at "
       "most), the wait for its stamp ends at its deadline and the read answers the last stamp and the time "
       "counted since"},
      {"panestream-helper/clipboard_thread.cpp",
       "X11Clipboard::open: the clipboard's own window: destroyed, the server drops its selection (the "
       "helper's watch hears the owner change), setting the text is read back as not placed, and a read of "
       "another owner's text ends at its deadline"},
      {"panestream-helper/x11_injector.cpp",
       "X11Injector::open: the stamps' window: destroyed, its property changes fail, the span of injected "
       "events is not known (none); a stamp missing after a round trip makes the window again, and the "
       "tick count and the last input's tick ask once more"},
      {"publisher/x11_clipboard.cpp",
       "Session::open: the window a selection's value is asked into: destroyed, the checked conversion is "
       "refused, or its answer never comes and the read ends at its deadline"},
      {"publisher/x11_files.cpp",
       "Connection::make_window: a drag's source window or the window dropped files are asked into, each "
       "made for one transfer and destroyed after it: destroyed meanwhile, its checked requests fail or the "
       "answer ends at the transfer's deadline"},
  };
  std::set<std::string> found;
  quelby::testing::for_each_shipped_source(
      fs::path(QUELBY_TREE), quelby::testing::shipped_folders, [&](const std::string& relative, const fs::path& file) {
        if (std::regex_search(code_of_file(file), made)) found.insert(relative);
      });
  EXPECT_TRUE(quelby::testing::found_as_listed(found, listed,
                                               " makes a window another program can show or destroy; list what that "
                                               "does (or look at it before each use, as the question does)",
                                               " is listed but makes no window"));
  const std::string question = code_of_file(fs::path(QUELBY_TREE) / "platform/x11_input_grabs.cpp");
  EXPECT_NE(question.find("question_window_changed = true"), std::string::npos)
      << "the question no longer tells its kept window changed by another program";
}


// Another program can take every connection the display has left, so any connection the consent
// prompt opens can be refused; a refusal that the prompt goes on without (its hold watch's, once)
// leaves a click on Allow counting with a guard missing. Each connection the prompt's sources open
// is listed here with what its refusal does; a new one fails until it is listed.
TEST(PromptConnections, EveryDisplayConnectionThePromptOpensIsListedWithWhatItsRefusalDoes) {
  static const std::regex opening(R"re(\b(XOpenDisplay|xcb_connect|connect_x11|gdk_display_open|gtk_init\w*)\s*\()re");
  const std::map<std::string, std::vector<std::string>> listed = {
      // The desktop's own connection (refused: the prompt has no desktop, shows nothing and refuses)
      // and its hold watch's (refused: the prompt ends at once as Don't allow and says why).
      {"platform/desktop_windows_x11.cpp", {"connect_x11", "XOpenDisplay"}},
      // The window's connection (refused: no window is shown and the prompt refuses).
      {"consent-prompt/consent_main.cpp", {"gtk_init_check"}},
  };
  std::map<std::string, std::vector<std::string>> found;
  quelby::testing::for_each_shipped_source(
      fs::path(QUELBY_TREE), {"platform", "consent-prompt"}, [&](const std::string& relative, const fs::path& file) {
        if (relative.starts_with("platform/") && relative != "platform/desktop_windows_x11.cpp") return;
        const std::string code = code_of_file(file);
        for (auto it = std::sregex_iterator(code.begin(), code.end(), opening); it != std::sregex_iterator(); ++it) {
          found[relative].push_back((*it)[1].str());
        }
      });
  EXPECT_EQ(found, listed) << "a connection of the prompt's is not listed with what its refusal does";
}

// A connection can also go after it opened (the display's server ends, another program kills the
// client): a prompt that went on without it, or ended without an answer, would leave Allow
// counting with a guard missing, or the agent side with no answer and no reason. The desktop's and
// the window's connections are the toolkit's library's, whose loss the prompt answers as Don't
// allow and says why through its handler of a display's end; the hold watch's is the desktop's
// own, whose loss the prompt asks of the desktop at every guard tick and release of Allow.
TEST(PromptConnections, EveryDisplayConnectionsLossIsAnsweredAndSaid) {
  const std::string main_code = code_of_file(fs::path(QUELBY_TREE) / "consent-prompt/consent_main.cpp");
  EXPECT_NE(main_code.find("XSetIOErrorHandler(on_display_lost)"), std::string::npos)
      << "the prompt no longer answers the end of its display";
  const std::string desktop_code = code_of_file(fs::path(QUELBY_TREE) / "platform/desktop_windows_x11.cpp");
  // Pure-protocol connections (not the toolkit library's, so not seen by its handler): each one's
  // loss must be asked through hold_watch_lost, which only the hold watch's is now.
  static const std::regex own_connection(R"re(\b(xcb_connect|connect_x11)\s*\()re");
  const auto own = std::distance(std::sregex_iterator(desktop_code.begin(), desktop_code.end(), own_connection),
                                 std::sregex_iterator());
  EXPECT_EQ(own, 1) << "a new connection of the desktop's own: tell its loss as the hold watch's is told";
  EXPECT_NE(desktop_code.find("hold_watch_lost() override"), std::string::npos);
  const std::string state_code = code_of_file(fs::path(QUELBY_TREE) / "consent-prompt/prompt_state.cpp");
  EXPECT_NE(state_code.find("desktop_.hold_watch_lost()"), std::string::npos)
      << "the prompt no longer asks whether its hold watch was lost";
}

// A grab set up beforehand on a window that holds the question's own (a window manager's frame, or
// any program's window it was put into), or on the question's own through the input extension,
// takes the presses meant for that window as one on the root window does. So every kind of grab
// the question asks on the root window (the button or a key; core, through the extension on the
// master devices, or for every device) is asked on those windows too: a kind asked on the root
// alone (as the keys once were) lets a grab of Escape on the frame take the person's refusal untold.
struct GrabKind {
  bool button;
  bool extension;
  bool every_device;
  auto operator<=>(const GrabKind&) const = default;
};

// The kinds of the grabs a stretch of the question's code sets up (`set_up.push_back({...})`),
// positional ({button, modifiers, key, extension, every_device}) or designated.
std::set<GrabKind> kinds_set_up(const std::string& code) {
  static const std::regex pushed(R"re(set_up\.push_back\(\{([^}]*)\}\))re");
  std::set<GrabKind> kinds;
  for (auto it = std::sregex_iterator(code.begin(), code.end(), pushed); it != std::sregex_iterator(); ++it) {
    const std::string fields = (*it)[1].str();
    if (fields.find('.') != std::string::npos && fields.find(".button") != std::string::npos) {
      const auto is_true = [&](const std::string& name) {
        return std::regex_search(fields, std::regex("\\." + name + R"re(\s*=\s*true)re"));
      };
      kinds.insert({is_true("button"), is_true("extension"), is_true("every_device")});
      continue;
    }
    std::vector<std::string> parts;
    std::stringstream split(fields);
    for (std::string part; std::getline(split, part, ',');) {
      part.erase(0, part.find_first_not_of(" \n"));
      parts.push_back(part.substr(0, part.find_last_not_of(" \n") + 1));
    }
    const auto at = [&](std::size_t n) { return n < parts.size() && parts[n] == "true"; };
    kinds.insert({at(0), at(3), at(4)});
  }
  return kinds;
}

TEST(InputGrabs, TheReadingFindsEachKindOfGrabAQuestionSetsUp) {
  const std::string code =
      "set_up.push_back({false, modifiers, key});\nset_up.push_back({false, 0, key, true, true});\n"
      "set_up.push_back({.button = true, .modifiers = 0, .key = 0, .extension = true, .on = on});\n"
      "set_up.push_back({.button = false, .modifiers = m, .key = key, .on = on});\n";
  EXPECT_EQ(kinds_set_up(code), (std::set<GrabKind>{{false, false, false}, {false, true, true}, {true, true, false}}));
}

TEST(InputGrabs, EveryKindAskedOnTheRootIsAskedOnTheWindowsHoldingTheQuestionsOwn) {
  const std::string code = code_of_file(fs::path(QUELBY_TREE) / "platform/x11_input_grabs.cpp");
  const auto root_from = code.find("if (question.set_up_beforehand) {");
  const auto holding_from = code.find("if (question.also_on != 0) {", root_from);
  const auto holding_to = code.find("set_up[n].place = n", holding_from);
  ASSERT_TRUE(root_from != std::string::npos && holding_from != std::string::npos && holding_to != std::string::npos)
      << "the reading no longer finds the question's grabs";
  const auto on_root = kinds_set_up(code.substr(root_from, holding_from - root_from));
  const auto on_holding = kinds_set_up(code.substr(holding_from, holding_to - holding_from));
  EXPECT_GE(on_root.size(), 6u) << "the reading missed the grabs asked on the root window";
  for (const GrabKind& kind : on_root) {
    EXPECT_TRUE(on_holding.contains(kind))
        << (kind.button ? "the button's" : "a key's") << (kind.extension ? " extension" : " core")
        << (kind.every_device ? " (every device)" : "")
        << " grab is asked on the root window only: one on a frame takes the press untold";
  }
}

}  // namespace
