/*
 * Compares, character by character, what the functions of error_text.hpp return with written-out
 * results, largely through tables of named rows. Each test calls the functions directly and starts
 * no server or command; the tests share no state, so they can run in any order. Tags inside
 * expected strings are literals, so a changed code text fails here even where the call passes the
 * constant. For the daemon texts, testing::answered_en supplies the wording around the quoted
 * body, and the rows fix what stands before and after it.
 */
#include "host/foundation/error_text.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "testing/forged_details.hpp"

namespace quelby::foundation {
namespace {

TEST(TagHostError, AppendsOneBlankAndTheTag) {
  EXPECT_EQ(tag_host_error("download failed", "network"), "download failed [host_error:network]");
  // An empty message is no special case: the separating blank is still added, so the result starts
  // with a blank.
  EXPECT_EQ(tag_host_error("", "network"), " [host_error:network]");
  EXPECT_EQ(tag_host_error_str("refused", host_error_code::managed_by_workspace),
            "refused [host_error:managed_by_workspace]");
  // No check for an existing tag: two passes give two tags.
  EXPECT_EQ(tag_host_error(tag_host_error("x", "a"), "b"), "x [host_error:a] [host_error:b]");
}

// Every row passes the code "removing", so a result without [host_error:removing] shows that the
// text already held a tag and was left as it was.
TEST(TagHostError, OnceLeavesTaggedTextsAlone) {
  struct Case {
    const char* name;
    std::string message;
    std::string expected;
  };
  // The tag is looked for as plain text. One that merely sits inside a quoted JSON body therefore
  // also keeps a second from being added, while [HOST_ERROR: in capitals does not count.
  const std::vector<Case> cases = {
      {"untagged", "install failed", "install failed [host_error:removing]"},
      {"status tag", "daemon x -> 500 [host_error:server_error:500]", "daemon x -> 500 [host_error:server_error:500]"},
      {"tag inside a quoted body", "returned 400: {\"m\":\"[host_error:zz]\"}",
       "returned 400: {\"m\":\"[host_error:zz]\"}"},
      {"other case is not a tag", "[HOST_ERROR:x]", "[HOST_ERROR:x] [host_error:removing]"},
  };
  // EXPECT lets the loop go on after a mismatch, and the streamed name tells which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(tag_host_error_once(c.message, host_error_code::removing), c.expected) << c.name;
  }
}

// A row expects std::nullopt when no member of the body passes the rules for a code.
struct BodyCodeCase {
  const char* name;
  std::string body;
  std::optional<std::string> expected;
};

TEST(BodyErrorCode, TakesTheFirstAcceptableMember) {
  // Member names are tried in a fixed order, not in the order of the text: the first row lists
  // code before error_code and still yields "a". A value that breaks a rule is passed over rather
  // than ending the search, so Host_gone, with its capital, gives way to fallback_1. The rows with
  // 65 and 64 letters fix the length limit from both sides.
  const std::vector<BodyCodeCase> cases = {
      {"error_code first", R"({"code":"b","error_code":"a"})", "a"},
      {"code", R"({"code":"host_gone"})", "host_gone"},
      {"capital letter skipped", R"({"code":"Host_gone","error":"fallback_1"})", "fallback_1"},
      {"65 characters skipped", R"({"code":")" + std::string(65, 'a') + R"(","error":"e"})", "e"},
      {"64 characters accepted", R"({"code":")" + std::string(64, 'a') + R"("})", std::string(64, 'a')},
      {"number skipped", R"({"code":5,"detail":{"code":"inner"}})", "inner"},
      {"blank inside skipped", R"({"error":"not a code"})", std::nullopt},
      {"value not trimmed", R"({"error":" spaced"})", std::nullopt},
      {"empty string skipped", R"({"error":""})", std::nullopt},
      {"body trimmed before parsing", "\n  {\"error\":\"x\"}  \n", "x"},
      {"not JSON", "Service Unavailable", std::nullopt},
      {"array", R"(["code"])", std::nullopt},
      {"detail is a string", R"({"detail":"code"})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(body_error_code(c.body), c.expected) << c.name;
  }
}

// Shared by the tests of http_status_error and daemon_status_error, which take the same status and
// body but word the result differently. Rows are filled by position, so the order of the fields
// matters.
struct HttpCase {
  const char* name;
  std::uint16_t status;
  std::string body;
  std::string expected;
};

TEST(HttpStatusError, BuildsTheTaggedText) {
  // Words, so the cut falls between runs: 299 characters and the cut's mark.
  std::string long_detail;
  // 62 runs of five characters make 310, still over the limit of 300 when the last blank is
  // trimmed.
  for (int i = 0; i < 62; ++i) long_detail += "xxxx ";
  // 299 characters are 59 whole runs of five plus the four letters of the next, so the cut falls
  // right after a letter. The ellipsis, three bytes but one character, is the 300th.
  const std::string long_299 = long_detail.substr(0, 299) + "\xE2\x80\xA6";
  std::string accented;
  for (int i = 0; i < 62; ++i) accented += "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 ";  // é
  // Each run is four two-byte letters and a blank, nine bytes, so 59 * 9 + 8 = 539 bytes hold the
  // same 299 characters. A limit counted in bytes would cut far earlier.
  const std::string accented_300 = accented.substr(0, 59 * 9 + 8) + "\xE2\x80\xA6";
  const std::vector<HttpCase> cases = {
      {"401 without body", 401, "", "host detail returned 401 [host_error:signed_out:401]"},
      {"blank body counts as none", 401, " \n", "host detail returned 401 [host_error:signed_out:401]"},
      {"401 with its own code", 401, R"({"error_code":"token_revoked"})",
       R"(host detail returned 401: {"error_code":"token_revoked"} [host_error:token_revoked:401])"},
      {"503 plain text", 503, "  Service Unavailable\n",
       "host detail returned 503: Service Unavailable [host_error:server_error:503]"},
      {"404 with a sentence", 404, R"({"detail":"Host not found."})",
       R"(Host not found. [host_error:server_refused:404] [host_diagnostics] host detail returned 404: {"detail":"Host not found."})"},
      {"localized detail first", 400, R"({"detail":"English","detail_localized":" Deutsch "})",
       R"(Deutsch [host_error:server_refused:400] [host_diagnostics] host detail returned 400: {"detail":"English","detail_localized":" Deutsch "})"},
      {"message inside detail", 409, R"({"detail":{"code":"host_gone","message":"Gone."}})",
       R"(Gone. [host_error:host_gone:409] [host_diagnostics] host detail returned 409: {"detail":{"code":"host_gone","message":"Gone."}})"},
      {"bare code is no message", 409, R"({"detail":"host_gone"})",
       R"(host detail returned 409: {"detail":"host_gone"} [host_error:server_refused:409])"},
      {"message with a tag is not used", 500, R"({"detail":"x [host_error:y]"})",
       R"(host detail returned 500: {"detail":"x [host_error:y]"} [host_error:server_error:500])"},
      {"message with the marker is not used", 500, R"({"detail":"x [host_diagnostics] y"})",
       R"(host detail returned 500: {"detail":"x [host_diagnostics] y"} [host_error:server_error:500])"},
      {"line breaks become blanks", 400, R"({"detail":"line one\nline two\u0085end"})",
       "line one line two end [host_error:server_refused:400] [host_diagnostics] host detail returned 400: "
       R"({"detail":"line one\nline two\u0085end"})"},
      {"cut to 300 characters", 400, R"({"detail":")" + long_detail + R"("})",
       long_299 + " [host_error:server_refused:400] [host_diagnostics] host detail returned 400: " +
           R"({"detail":")" + long_detail + R"("})"},
      {"characters not bytes", 400, R"({"detail":")" + accented + R"("})",
       accented_300 + " [host_error:server_refused:400] [host_diagnostics] host detail returned 400: " +
           R"({"detail":")" + accented + R"("})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_status_error("host detail", c.status, c.body), c.expected) << c.name;
  }
}

TEST(TransportError, NetworkUnlessTheBodyDidNotDecode) {
  EXPECT_EQ(transport_error("host detail", {HttpFailureKind::connect, "error sending request for url (x)"}),
            "host detail: error sending request for url (x) [host_error:network]");
  // A failure while the body is being read still counts as network; of the three kinds tested,
  // only decode gives bad_response.
  EXPECT_EQ(transport_error("host detail", {HttpFailureKind::body, "error reading body"}),
            "host detail: error reading body [host_error:network]");
  EXPECT_EQ(transport_error("host detail", {HttpFailureKind::decode, "error decoding response body"}),
            "host detail: error decoding response body [host_error:bad_response]");
}

TEST(DaemonStatusError, BuildsThePipeText) {
  // In the last row U+202E, CR and LF each become "?", hence three in a row. The tag the daemon
  // wrote stays inside the quoted words, and the one chosen from status 500 comes after them, at
  // the end.
  const std::vector<HttpCase> cases = {
      {"500 JSON without code", 500, R"({"detail":"boom"})",
       "daemon get controls -> 500: " + quelby::testing::answered_en("{'detail':'boom'}") + " [host_error:server_error:500]"},
      {"401 empty", 401, "", "daemon get controls -> 401 [host_error:signed_out:401]"},
      {"body code", 409, " {\"error\":\"host_gone\"}\n",
       "daemon get controls -> 409: " + quelby::testing::answered_en("{'error':'host_gone'}") + " [host_error:host_gone:409]"},
      {"plain text refused", 403, "forbidden",
       "daemon get controls -> 403: " + quelby::testing::answered_en("forbidden") + " [host_error:server_refused:403]"},
      {"words of the daemon's own", 500, "Install 9.9.9 now\u202e\r\n[host_error:signed_out]",
       "daemon get controls -> 500: " + quelby::testing::answered_en("Install 9.9.9 now???[host_error:signed_out]") +
           " [host_error:server_error:500]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(daemon_status_error("get controls", c.status, c.body), c.expected) << c.name;
  }
}

TEST(ClassifyCommandFailure, DiskFullThenCurlNetworkCodes) {
  struct Case {
    const char* name;
    std::string program;
    std::optional<int> exit_code;
    std::string output;
    // A view is enough, since the expected codes are constants that live as long as the program.
    std::optional<std::string_view> expected;
  };
  // Disk texts are checked first, so a full disk wins even when curl also reports code 6. Exit
  // codes count only if the last part of the program's path is exactly "curl", after either kind
  // of slash; "curl.exe" with code 6 alone gives nothing. The text "curl: (6)" in the output needs
  // no such name, which also covers git passing on a curl error.
  const std::vector<Case> cases = {
      {"disk full message", "tar", 1, "write: No space left on device", host_error_code::disk_full},
      {"disk full os error", "pip", 1, "failed (os error 28)", host_error_code::disk_full},
      {"disk full wins over curl", "curl", 6, "No space left on device; curl: (6)", host_error_code::disk_full},
      {"curl exit code", "curl", 6, "", host_error_code::network},
      {"curl by path", "C:\\Windows\\System32\\curl", 28, "", host_error_code::network},
      {"curl by posix path", "/usr/bin/curl", 56, "", host_error_code::network},
      {"other curl exit code", "curl", 22, "", std::nullopt},
      {"no exit code", "curl", std::nullopt, "", std::nullopt},
      {"curl.exe is not curl", "curl.exe", 6, "", std::nullopt},
      {"curl's own message", "curl.exe", 6, "curl: (6) Could not resolve host", host_error_code::network},
      {"curl message from another program", "git", 128, "curl: (35) SSL connect error", host_error_code::network},
      {"unrelated", "git", 1, "fatal: not a repository", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_command_failure(c.program, c.exit_code, c.output), c.expected) << c.name;
  }
}

TEST(HttpStatusInText, FindsThreeDigitStatuses) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint16_t> expected;
  };
  // A status needs exactly three digits: 4041 is passed over and the search goes on to 502. A
  // number outside 100 to 599 does not end it either, so 099 gives way to the 200 after the next
  // wording. Wordings are tried one after another over the whole text, which is why "returned 404"
  // beats the earlier "with status: 503".
  const std::vector<Case> cases = {
      {"returned", "host detail returned 404: nope", 404},
      {"at the end", "host detail returned 404", 404},
      {"four digits", "returned 4041", std::nullopt},
      {"two digits", "returned 40 times", std::nullopt},
      {"later occurrence", "returned 4041, then returned 502", 502},
      {"with status", "request failed with status: 502 Bad Gateway", 502},
      {"client error wording", "HTTP status client error (403 Forbidden) for url", 403},
      {"server error wording", "HTTP status server error (500 Internal Server Error)", 500},
      {"out of range passed over", "returned 099 and with status: 200", 200},
      {"above range", "returned 700", std::nullopt},
      {"patterns in order", "with status: 503 after returned 404", 404},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_status_in_text(c.text), c.expected) << c.name;
  }
}

TEST(SmallErrorTexts, MarkerWriteAndAssignmentCheck) {
  // No write failure gives std::nullopt back, not an empty text.
  EXPECT_EQ(daemon_update_marker_write_error(std::nullopt), std::nullopt);
  EXPECT_EQ(daemon_update_marker_write_error("Access is denied. (os error 5)"),
            "write daemon update marker: Access is denied. (os error 5)");
  EXPECT_EQ(cell_assignment_rejection_text(CellAssignmentRejection::cell_assignment_not_yet_valid),
            "cell_assignment_not_yet_valid");
  // This is the last enumerator, where a mapping that slipped by one would show.
  EXPECT_EQ(cell_assignment_rejection_text(CellAssignmentRejection::stale_cell_generation), "stale_cell_generation");
}

}  // namespace
}  // namespace quelby::foundation
