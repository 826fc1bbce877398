// A guard over the tree: a function that reads a refused connect to a local socket as "nobody
// serves it" must also say how a connect refused for access reads. A socket of another account
// (a service's control socket is the service account's alone) always refuses a caller for access,
// whatever serves it; a reading that takes that for "there" (or for "gone") tells every such
// caller the same thing, right or wrong. A new function fails this test until it tells the access
// refusal apart (EACCES, access_denied), or is listed below with why it needs not.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

bool holds(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

bool reads_refused_connects(const std::string& code) {
  return holds(code, "wsa_connection_refused") || holds(code, "ECONNREFUSED");
}

// Every function `flagged` takes tells a refusal for access apart, or is in `known` ("<file>:
// <function>" → why it needs not).
void expect_access_refusals_told_apart(const std::function<bool(const std::string&)>& flagged,
                                       const std::map<std::string, std::string>& known, const std::string& unchecked_text,
                                       const std::string& listed_text) {
  const std::vector<std::string> access_readings = {"EACCES", "access_denied"};
  const auto [found, unchecked] = quelby::testing::flagged_functions(
      fs::path(QUELBY_TREE), quelby::testing::shipped_folders, quelby::testing::top_level_functions, flagged,
      access_readings);
  EXPECT_TRUE(quelby::testing::found_as_listed(unchecked, known, unchecked_text, listed_text, found));
}

TEST(RefusedConnectReadings, EveryReadingOfARefusedConnectSaysHowAnAccessRefusalReads) {
  // "<file>:<function>" → why it needs not tell an access refusal apart.
  const std::map<std::string, std::string> known = {
      {"host/clients/daemon.cpp:is_missing_or_refused",
       "picks the text of a failed request: a refusal for access is told as a service out of reach, never as one "
       "that is down, and no state is taken from it"},
      {"host/clients/daemon.cpp:connect_daemon",
       "tries again only on a refusal while the daemon's socket file is still bound (a daemon starting); a "
       "refusal for access is answered as it came, which is_missing_or_refused reads as out of reach"},
      {"platform/pipe.cpp:clear_stale_socket",
       "removes a leftover only on a refusal for want of a listener; any other failure, access among them, is "
       "answered and the file stays"},
      {"platform/pipe.cpp:connection_socket_bound_at", "a refusal for access cannot be told: none, and nothing goes"},
      {"platform/pipe.cpp:refused_for_want_of_a_socket",
       "only a refusal for want of a socket says none is bound; a refusal for access keeps the file as held"},
  };
  expect_access_refusals_told_apart(reads_refused_connects, known,
                                    " reads a refused connect without saying how a refusal for access reads",
                                    " is listed but reads no refused connect, or tells an access refusal apart");
}

// A function that connects to a local socket or pipe and answers "nothing runs there" (a service
// not active, a daemon down) must tell a connect refused for access apart too: a caller the socket
// turns away was told "not started" though a host served it, and went on to start another.
bool answers_nothing_runs_after_a_connect(const std::string& code) {
  const bool connects = holds(code, "connect_control(") || holds(code, "connect_pipe(") || holds(code, "connect_daemon(");
  return connects && (holds(code, "not_active") || holds(code, "service_down") || holds(code, "never_started"));
}

TEST(RefusedConnectReadings, EveryFailedConnectAnsweredAsNothingRunningSaysHowAnAccessRefusalReads) {
  const std::map<std::string, std::string> known = {
      {"host/clients/daemon.cpp:exchange",
       "the failed connect's kind is is_missing_or_refused's (listed above): a refusal for access reads as a "
       "service out of reach, never as one that is down"},
  };
  expect_access_refusals_told_apart(
      answers_nothing_runs_after_a_connect, known,
      " answers a failed connect as nothing running without saying how a refusal for access reads",
      " is listed but answers no failed connect as nothing running, or tells an access refusal apart");
}

// A function that connects to a local socket or pipe and answers a failed connect as a plain no
// (false, none: "no host seen", "nothing there") must tell a connect refused for access apart too:
// its caller takes "no" for a host that is not there, while another account's host holds the name.
bool answers_no_after_a_connect(const std::string& code) {
  const bool connects = holds(code, "connect_control(") || holds(code, "connect_pipe(");
  return connects && (holds(code, "return false;") || holds(code, "return std::nullopt;"));
}

TEST(RefusedConnectReadings, EveryFailedConnectAnsweredAsAPlainNoSaysHowAnAccessRefusalReads) {
  const std::map<std::string, std::string> known = {};
  expect_access_refusals_told_apart(answers_no_after_a_connect, known,
                                    " answers a failed connect as a plain no without saying how a refusal for "
                                    "access reads",
                                    " is listed but answers no failed connect as a plain no, or tells an access "
                                    "refusal apart");
}

}  // namespace
