// A stream (a TCP or a stream Unix socket) hands over what a peer sent in whatever pieces the
// network and the kernel make of it: one receive may return the first bytes of a status line or a
// request only. A function that takes one receive as the whole message answers a peer that sent it
// in two pieces as though it had sent something else (a sign-in callback taken for a stray request
// while its one-time code is on its way; a ready server taken for not ready). So a function that
// receives gathers what came (appends it) until its message is whole; one that does not is allowed
// only where it is listed here, with why one receive is the whole of what it needs.
// This test fails on a new function of that kind, and on an entry whose function gathers now.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

bool takes_one_receive_as_whole(const std::string& code) {
  static const std::regex receive(R"((?:::recv|\brecv_within|::recvfrom)\s*\()");
  if (!std::regex_search(code, receive)) return false;
  static const std::regex gathers(R"(\.append\(|\.insert\(|\+=)");
  return !std::regex_search(code, gathers);
}

const std::map<std::string, std::string> allowed_single_receives{
    {"platform/local_listener.cpp:receive_diag_answer",
     "a netlink socket answers in datagrams: one receive is one whole message of the kernel's"},
    {"platform/pipe.cpp:read_some",
     "the connection's own primitive answers what came, as a read does; its callers gather it to the length they need"},
    {"platform/pipe.cpp:read_unix_diag_answer",
     "a netlink socket answers in datagrams: one receive is one whole message of the kernel's"},
    {"platform/process.cpp:receive_keeper_report",
     "the keeper's line is a packet socket: a report comes whole or not at all"},
    {"platform/scheduled_tasks.cpp:wait_until_seen",
     "a byte a turn is only a wake; what the bytes say is never read"},
    {"publisher/agent_feedback.cpp:function<void",
     "the feedback socket takes datagrams: one receive is one whole point"},
};

TEST(StreamReads, EveryReceiveGathersUntilItsMessageIsWhole) {
  const auto found = quelby::testing::shipped_functions_that(QUELBY_TREE, takes_one_receive_as_whole);
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, allowed_single_receives,
      ": takes one receive as the whole message, so a peer that sent it in pieces is heard as having sent "
      "something else; gather what comes until the message is whole, or list it here with why one receive "
      "is all it needs",
      ": gathers what it receives now"));
}

TEST(StreamReads, TheReadingTellsAGatheringReceiveFromASingleOne) {
  EXPECT_TRUE(takes_one_receive_as_whole("  n = ::recv(fd, buffer, sizeof buffer, 0);\n  parse(buffer);\n"));
  EXPECT_FALSE(takes_one_receive_as_whole("  while (n = ::recv(fd, b, 4, 0)) out.append(b, n);\n"));
  EXPECT_FALSE(takes_one_receive_as_whole("  read(fd, b, 4);\n"));
}

}  // namespace
