/*
 * Checks the link rules at two levels: directly on the parser and scheme functions, and through
 * the handler with a recording shell that keeps windows and events for inspection. The fixture
 * creates the main window before each test and empties the goal slot on both sides of it, because
 * that slot outlives a single test. Handler tests read standard error, window visibility, event
 * counts and the kept goal.
 */
#include "host/shell/connect_link.hpp"

#include <gtest/gtest.h>

#include "host/manifest/application_context.hpp"
#include "testing/recording_shell.hpp"

namespace quelby::shell {
namespace {

using quelby::testing::RecordingShell;

// Each row sets exactly one of the two optionals. A goal of "" means the link is accepted without
// a goal, which differs from an unset goal.
struct LinkCase {
  std::string link;
  std::optional<std::string> goal;             // accepted with this goal (empty: no goal)
  std::optional<std::string> rejection;        // or refused with this text
};

// The fixed start is 35 bytes long, so `bytes` must be at least 35 or the unsigned subtraction
// wraps. For 256 it appends 221 ampersands, which the parser skips as empty pieces, so only the
// length varies.
std::string link_of_length(std::size_t bytes) {
  std::string link = "quelbyhost://connect?goal=business&";
  link.append(bytes - link.size(), '&');
  return link;
}

class ConnectLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    take_pending_connect_goal();
    // shown() dereferences the "main" window, so it has to exist before a test body runs; the
    // ASSERT stops the test otherwise.
    ASSERT_TRUE(app_.create_window(*context_.window("main")));
  }
  void TearDown() override { take_pending_connect_goal(); }

  // The line written on standard error while handling `link`.
  std::string handle(const std::string& link, bool linked = false) {
    ::testing::internal::CaptureStderr();
    // The lambda stands in for the service check and gives the fixed answer `linked`.
    handle_connect_link(app_, link, [linked] { return linked; });
    return ::testing::internal::GetCapturedStderr();
  }

  bool shown() const { return app_.window("main")->visible; }
  int count(const std::string& event) const {
    int n = 0;
    // The comparison yields 0 or 1, so the sum is the number of events with this name.
    for (const auto& e : app_.events()) n += e.event == event;
    return n;
  }

  manifest::ApplicationContext context_ =
      manifest::build_application_context(manifest::WebAssetTable{});
  RecordingShell app_;
};

TEST_F(ConnectLinkTest, AcceptsAndRefusesAsTheTableSays) {
  // The rows of 256 and 257 bytes pin both sides of the length limit. Scheme letters may be in any
  // case, while the action and the goal word must match exactly, and percent escapes are not
  // decoded: "private%5Fai" stays an unknown word.
  const std::vector<LinkCase> cases = {
      {"quelbyhost://connect?goal=remote_access", "remote_access", {}},
      {"QUELBYHOST://connect?goal=private_ai", "private_ai", {}},
      {"  quelbyhost://connect?goal=ai_helper\n", "ai_helper", {}},
      {"quelbyhost://connect?&goal=business&", "business", {}},
      {"quelbyhost://connect", "", {}},
      {"quelbyhost://connect/", "", {}},
      {"quelbyhost://connect?", "", {}},
      {"quelbyhost://connect?&&", "", {}},
      {link_of_length(256), "business", {}},
      {"https://connect?goal=business", {}, "not a quelbyhost link"},
      {"quelbyhos://connect", {}, "not a quelbyhost link"},
      {link_of_length(257), {}, "link too long"},
      {"quelbyhost://Connect?goal=private_ai", {}, "unknown action"},
      {"quelbyhost://setup?goal=business", {}, "unknown action"},
      {"quelbyhost://connect?goal=Private_AI", {}, "unknown goal"},
      {"quelbyhost://connect?goal=private%5Fai", {}, "unknown goal"},
      {"quelbyhost://connect?goal=", {}, "unknown goal"},
      {"quelbyhost://connect?goal=business&ref=mail", {}, "unknown parameter"},
      {"quelbyhost://connect?ref=mail&goal=business", {}, "unknown parameter"},
      {"quelbyhost:", {}, "malformed link"},
      {"quelbyhost:connect?goal=business", {}, "malformed link"},
      {"quelbyhost://connect?goal=business#top", {}, "malformed link"},
      {"quelbyhost://connect?goal", {}, "malformed link"},
      {"quelbyhost://connect?goal=business&goal=business", {}, "malformed link"},
      {"quelbyhost://connect?goal=business&extra", {}, "malformed link"},
  };
  for (const auto& c : cases) {
    // Names the link in the failure output, since all rows share the same assertions.
    SCOPED_TRACE(c.link);
    auto parsed = parse_connect_link(c.link);
    if (c.rejection) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(connect_link_rejection_text(parsed.error()), *c.rejection);
    } else {
      ASSERT_TRUE(parsed) << connect_link_rejection_text(parsed.error());
      // The outer value says the link was accepted, the inner one whether it names a goal; a
      // missing goal is turned into "" to compare with the table.
      EXPECT_EQ(*parsed ? std::string(connect_goal_word(**parsed)) : "", *c.goal);
    }
  }
}

// Ten scheme letters plus the colon make eleven bytes. What follows is not judged, so
// "quelbyhost:x" passes here although the parser would call it malformed.
TEST_F(ConnectLinkTest, SchemeCheckLooksOnlyAtTheFirstElevenBytes) {
  EXPECT_TRUE(is_connect_link_scheme("QuelbyHost:anything"));
  EXPECT_TRUE(is_connect_link_scheme("quelbyhost:x"));
  EXPECT_TRUE(is_connect_link_scheme("quelbyhost:"));
  EXPECT_FALSE(is_connect_link_scheme("quelbyhost"));
  EXPECT_FALSE(is_connect_link_scheme(" quelbyhost://connect"));
  // The byte at index 10 is 'x' where the colon is required.
  EXPECT_FALSE(is_connect_link_scheme("quelbyhostx://connect"));
}

TEST_F(ConnectLinkTest, GoalOnAnUnlinkedComputerIsKeptForTheInterface) {
  EXPECT_EQ(handle("quelbyhost://connect?goal=remote_access"), "");
  EXPECT_TRUE(shown());
  EXPECT_EQ(count("host://connect-goal"), 1);
  EXPECT_EQ(take_pending_connect_goal(), ConnectGoal::remote_access);
  // The first take emptied the slot, so a second one finds nothing.
  EXPECT_EQ(take_pending_connect_goal(), std::nullopt);
}

TEST_F(ConnectLinkTest, NewerGoalReplacesTheOlder) {
  handle("quelbyhost://connect?goal=business");
  handle("quelbyhost://connect?goal=private_ai");
  EXPECT_EQ(take_pending_connect_goal(), ConnectGoal::private_ai);
}

TEST_F(ConnectLinkTest, LinkedComputerOnlyShowsTheWindowAndClearsTheGoal) {
  handle("quelbyhost://connect?goal=business");
  handle("quelbyhost://connect?goal=ai_helper", /*linked=*/true);
  EXPECT_TRUE(shown());
  // The one event comes from the first, unlinked call; the linked call returns before emitting.
  EXPECT_EQ(count("host://connect-goal"), 1);
  EXPECT_EQ(take_pending_connect_goal(), std::nullopt);
}

TEST_F(ConnectLinkTest, LinkWithoutGoalShowsTheWindowAndKeepsNothing) {
  handle("quelbyhost://connect");
  EXPECT_TRUE(shown());
  EXPECT_EQ(count("host://connect-goal"), 0);
  EXPECT_EQ(take_pending_connect_goal(), std::nullopt);
}

TEST_F(ConnectLinkTest, RefusedLinkIsOnlyReported) {
  EXPECT_EQ(handle("quelbyhost://connect?goal=Private_AI"),
            "ignored a quelbyhost link: unknown goal\n");
  EXPECT_EQ(handle(link_of_length(257)), "ignored a quelbyhost link: link too long\n");
  // Parsing comes before showing the window, so a refusal leaves the shell untouched.
  EXPECT_FALSE(shown());
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(ConnectLinkTest, FirstLinkAfterTheProgramPathIsTaken) {
  // The link sits at index 0, the place of the program path, and is therefore passed over.
  EXPECT_EQ(first_connect_link({"quelbyhost://connect?goal=business", "--background"}),
            std::nullopt);
  EXPECT_EQ(first_connect_link({"Quelby Host", "--background", " quelbyhost://a",
                                "quelbyhost://first", "quelbyhost://second"}),
            "quelbyhost://first");
  // The byte 0xff never occurs in valid UTF-8, so the argument is dropped despite its correct
  // scheme.
  EXPECT_EQ(first_connect_link({"Quelby Host", std::string("quelbyhost://\xff")}), std::nullopt);
}

}  // namespace
}  // namespace quelby::shell
