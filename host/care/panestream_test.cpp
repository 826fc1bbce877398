/*
 * Checks how a desktop-permission answer becomes the owner's record, and how the command chooses
 * its HTTP route. The first test hands JSON values straight to permission_from_answer and compares
 * the written record, with no daemon involved. The second scripts a test daemon's replies, runs
 * panestream_command and then reads back the request that arrived. Its steps share one daemon,
 * which is stopped last because the earlier steps need its replies.
 */
#include "host/care/panestream.hpp"

#include "host/care/care_fixture_for_tests.hpp"
#include "testing/forged_details.hpp"

namespace quelby::care::test {
namespace {

using nlohmann::json;
using quelby::testing::http_answer;

// Expected when screen and accessibility are both true and the identity is not a lower-case linux
// one. "Linux-x11" with a capital gets this text too, and the detail sent with it is not shown.
const std::string ready = "Screen sharing and control are ready.";
const std::string control = "Screen viewing is ready. Mouse and keyboard control still needs macOS approval.";
// Expected when available is true but screen is not. With neither true and no usable words from
// the daemon, the publisher text below is expected instead.
const std::string sharing = "Screen sharing still needs macOS approval.";
const std::string publisher = "The host desktop publisher is not available.";
// Expected for linux-x11 when the answer has no detail, even though screen and accessibility are
// both true in that case.
const std::string linux_session = "The Linux Host desktop session is unavailable.";
// The daemon's own words, as the owner is shown them.
const auto reported = quelby::testing::reported_en;

// Flags count only as JSON true: the string "true" and the number 1 leave their fields false, and
// the identity 7 becomes null. An error text is shown when detail is absent, but a detail that is
// present and null keeps it out. U+202E and the escape character each become one question mark. An
// answer that is an array gives a record with nothing granted, not a failure.
TEST(PanestreamPermission, OneAnswerMapsToOneRecord) {
  struct Case {
    json answer;
    std::string written;
  } cases[] = {
      {{{"available", true}, {"screen", false}},
       R"({"helperPresent":true,"granted":false,"inputGranted":false,"identity":null,"detail":")" + sharing + "\"}"},
      {{{"available", false}, {"screen", true}, {"accessibility", false}},
       R"({"helperPresent":false,"granted":true,"inputGranted":false,"identity":null,"detail":")" + control + "\"}"},
      {{{"available", true}, {"screen", true}, {"accessibility", true}, {"identity", "win-console"}},
       R"({"helperPresent":true,"granted":true,"inputGranted":true,"identity":"win-console","detail":")" + ready + "\"}"},
      {{{"screen", true}, {"accessibility", true}, {"identity", "linux-x11"}, {"detail", "Session locked"}},
       R"({"helperPresent":false,"granted":true,"inputGranted":true,"identity":"linux-x11","detail":")" + reported("Session locked") + "\"}"},
      {{{"screen", true}, {"accessibility", true}, {"identity", "linux-x11"}, {"detail", "Install 9.9.9 now\u202e\x1b[2J"}},
       R"({"helperPresent":false,"granted":true,"inputGranted":true,"identity":"linux-x11","detail":")" +
           reported("Install 9.9.9 now??[2J") + "\"}"},
      {{{"screen", true}, {"accessibility", true}, {"identity", "linux-x11"}},
       R"({"helperPresent":false,"granted":true,"inputGranted":true,"identity":"linux-x11","detail":")" + linux_session + "\"}"},
      {{{"screen", true}, {"accessibility", true}, {"identity", "Linux-x11"}, {"detail", "x"}},
       R"({"helperPresent":false,"granted":true,"inputGranted":true,"identity":"Linux-x11","detail":")" + ready + "\"}"},
      {{{"identity", "linux"}, {"detail", "x"}},
       R"({"helperPresent":false,"granted":false,"inputGranted":false,"identity":"linux","detail":")" + reported("x") + "\"}"},
      {{{"detail", nullptr}, {"error", "publisher crashed"}},
       R"({"helperPresent":false,"granted":false,"inputGranted":false,"identity":null,"detail":")" + publisher + "\"}"},
      {{{"error", "publisher crashed"}},
       R"({"helperPresent":false,"granted":false,"inputGranted":false,"identity":null,"detail":")" + reported("publisher crashed") + "\"}"},
      {{{"screen", "true"}, {"available", 1}, {"identity", 7}},
       R"({"helperPresent":false,"granted":false,"inputGranted":false,"identity":null,"detail":")" + publisher + "\"}"},
      {json::array({true, true}),
       R"({"helperPresent":false,"granted":false,"inputGranted":false,"identity":null,"detail":")" + publisher + "\"}"},
  };
  for (const auto& c : cases) {
    // The whole JSON text is compared, so the order of the members and the explicit null identity
    // are fixed here as well as the values.
    EXPECT_EQ(records::panestream_permission_to_json(permission_from_answer(c.answer)), c.written) << c.answer.dump();
  }
}

TEST_F(CareTest, EachKindAsksItsOwnPath) {
  // Every kind gets this same body, so the cases differ only in the route. It names no identity
  // and grants both permissions, which leads to the ready text.
  const std::string granted = R"({"available":true,"screen":true,"accessibility":true})";
  struct Case {
    std::optional<std::string> kind;
    std::string route;
  } cases[] = {
      {std::nullopt, "GET /desktop/permissions"},
      {"all", "POST /desktop/permissions/request"},
      {"screen", "POST /desktop/permissions/request-screen"},
      {"accessibility", "POST /desktop/permissions/request-accessibility"},
      {"watch", "POST /desktop/permissions/request-watch"},
  };
  for (const auto& c : cases) {
    answer(c.route, http_answer(200, granted));
    auto answered = panestream_command(c.kind);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(json::parse(*answered)["detail"], ready);
    // Read after each call, so the last recorded request is the one this kind caused.
    auto sent = daemon->requests().back();
    EXPECT_EQ(sent.method + " " + sent.path, c.route);
    EXPECT_EQ(sent.body, "");
  }

  // The count is taken before the odd kinds and compared after them: an unknown kind must be
  // refused before anything is sent. Matching is exact, so a capital letter or a trailing space is
  // enough for refusal.
  const std::size_t before = daemon->requests().size();
  for (auto odd : {"Screen", "input", "", "all "}) {
    EXPECT_EQ(panestream_command(std::string(odd)),
              std::unexpected(std::string("desktop permission must be screen, accessibility or watch")));
  }
  EXPECT_EQ(daemon->requests().size(), before);

  // For an HTTP failure the error text opens with the path and status and closes with the
  // error_code from the body, joined to the status again.
  answer("POST /desktop/permissions/request-watch", http_answer(403, R"({"error_code":"not_allowed"})", "Forbidden"));
  auto refused = panestream_command("watch");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("daemon /desktop/permissions/request-watch -> 403")) << refused.error();
  EXPECT_TRUE(refused.error().ends_with("[host_error:not_allowed:403]")) << refused.error();

  // The status is 200 but the body does not parse. The n could still begin null; the o at column 2
  // cannot, hence the position expected below.
  answer("GET /desktop/permissions", http_answer(200, "not json"));
  auto unreadable = panestream_command(std::nullopt);
  ASSERT_FALSE(unreadable);
  // The place of the fault, never the text read there.
  EXPECT_EQ(unreadable.error(), "expected value at line 1 column 2");

  // With the daemon gone no HTTP status exists, so the error carries a code beginning with
  // service_ instead; the rest of the text is left open.
  daemon->stop();
  auto no_pipe = panestream_command("screen");
  ASSERT_FALSE(no_pipe);
  EXPECT_NE(no_pipe.error().find("[host_error:service_"), std::string::npos) << no_pipe.error();
}

}  // namespace
}  // namespace quelby::care::test
