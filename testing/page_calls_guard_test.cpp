// The browser engine hands the shell a page's calls above drawing. Script in the page can make them
// faster than the shell answers them, and a way in for its calls that bounds nothing keeps a
// question the shell raises meanwhile undrawn for as long as the page goes on. The shell's ways in
// bound the work one page keeps waiting and answer it below drawing, each through the one queue
// that gives an answer only to the page that asked. This test reads the shipped sources and fails
// at each way in for a page's calls (a handler of its script messages, a scheme its requests
// reach, a message a web process extension sends) unless the place is listed below with what
// bounds it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

const quelby::testing::AllowedPlaces allowed = {
    {{"host/shell/gtk_shell.cpp", "webkit_user_content_manager_register_script_message_handler(content, message_channel)"},
     "the bridge's channel: on_page_message drops a call past most_calls_kept unread, the bridge refuses one past "
     "most_calls_waiting at once, and every answer is settled below drawing"},
    {{"host/shell/gtk_shell.cpp", "script-message-received::"},
     "the signal of the bridge's channel, handled by on_page_message as above"},
    {{"host/shell/gtk_shell.cpp", "webkit_web_context_register_uri_scheme("},
     "the page's own assets: serve_scheme_request refuses one past most_calls_kept waiting for the page at once, "
     "and answers the rest below drawing through answer_below_drawing, to the page that asked alone"},
};

bool opens_a_way_in(const std::string& line) {
  const std::string code = quelby::testing::code_outside_texts(line);
  return code.find("register_script_message_handler") != std::string::npos ||
         line.find("script-message-received") != std::string::npos ||
         code.find("register_uri_scheme(") != std::string::npos ||
         line.find("user-message-received") != std::string::npos ||
         code.find("webkit_web_view_send_message_to_page") != std::string::npos;
}

TEST(PageCalls, TheReadingFindsEveryWayInForAPagesCalls) {
  struct Case {
    std::string line;
    bool flagged;
  };
  const std::vector<Case> cases = {
      {R"(  webkit_user_content_manager_register_script_message_handler(content, "other");)", true},
      {R"(  g_signal_connect(content, "script-message-received::other", G_CALLBACK(f), w);)", true},
      {R"(  webkit_web_context_register_uri_scheme(context, "other", serve, nullptr, nullptr);)", true},
      {R"(  g_signal_connect(view, "user-message-received", G_CALLBACK(f), w);)", true},
      {R"(  webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr);)", false},
      {R"(  webkit_security_manager_register_uri_scheme_as_secure(security, "other");)", false},
      {R"(  // register_script_message_handler is named in a comment only)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opens_a_way_in(c.line), c.flagged) << c.line;
}

TEST(PageCalls, EveryWayInForAPagesCallsIsBounded) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE),
      [](const fs::path& relative) {
        return quelby::testing::is_shipped_program_source(relative) &&
               (relative.extension() == ".cpp" || relative.extension() == ".hpp");
      },
      allowed, quelby::testing::lines_taken_by(opens_a_way_in), 100,
      "a page's calls come in here above drawing with nothing to bound them: bound what one page keeps waiting "
      "(refuse or drop past it) and answer below drawing, as on_page_message does, then list the place with why");
}

// The ways in listed above hold their bound: the shell's source drops a call past it before reading
// it, refuses an asset past it, and answers both through the one queue below drawing, which gives
// an answer only while the page that asked is still the one shown; the bridge gives its page's
// mark with each call and settles only answers that carry it back.
TEST(PageCalls, TheShellsWaysInBoundThePagesWorkAndAnswerBelowDrawingToThePageThatAsked) {
  std::ifstream in(fs::path(QUELBY_TREE) / "host/shell/gtk_shell.cpp", std::ios::binary);
  const auto lines = quelby::testing::lines_of_text(
      std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  ASSERT_GT(lines.size(), 100u) << "the shell's source was not found";
  struct Mark {
    std::string code;
    const char* missing;
    bool in_texts = false;
    int seen = 0;
  };
  std::vector<Mark> marks = {
      {"if (!room_for_more(w)) return;", "the shell reads a page's calls with no bound on those it keeps waiting"},
      {"} else if (!GtkShell::Impl::take_room(*w)) {", "the shell serves a page's assets with no bound"},
      {"w->document_awaited.reset();", "a page beginning takes room past the bound more than once"},
      {"GtkShell::Impl::answer_below_drawing(", "the shell answers a page's assets other than below drawing"},
      {"answer_below_drawing(shell, label, page,", "the shell settles a page's calls other than below drawing"},
      {"if (w != nullptr && w->page != page) w = nullptr;", "an answer reaches a page other than the one that asked"},
      {"if (from !== page) return;", "the bridge settles an answer meant for another page", true},
  };
  for (const auto& line : lines) {
    const std::string code = quelby::testing::code_outside_texts(line);
    for (auto& mark : marks)
      if ((mark.in_texts ? line : code).find(mark.code) != std::string::npos) ++mark.seen;
  }
  for (const auto& mark : marks) EXPECT_GT(mark.seen, 0) << mark.missing;
}

}  // namespace
