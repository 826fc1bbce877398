// A list of the machine's sockets (a dump of the kernel's socket diagnostics, a table of /proc/net)
// that is not read whole says nothing of what it did not give: on a machine with very many sockets
// the list may not end within its limit, and the socket looked for may be in the rest. A reader
// that takes what it read for the whole list answers "nobody holds it" where it does not know. This
// test reads the shipped sources and fails on a place that asks for such a list and is not named
// below with what a list not read whole answers there.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;
using quelby::testing::AllowedPlaces;

// Asks the kernel for a list of sockets: a dump request of its socket diagnostics, or a path of
// the /proc/net tables.
bool asks_for_a_socket_list(const std::string& line) {
  // Most lines hold neither word: no expression is tried on them.
  if (line.find("NLM_F_DUMP") == std::string::npos && line.find("/proc/net/") == std::string::npos) return false;
  static const std::regex list(R"(\bNLM_F_DUMP\b|"/proc/net/)");
  return std::regex_search(quelby::testing::code_of(line), list);
}

const AllowedPlaces allowed = {
    {{"platform/local_listener.cpp", "\"/proc/net/tcp\""},
     "the TCP text tables: for_each_tcp_socket says whether both were read to their end within their byte cap "
     "and the look's deadline; the port's holder is then not known, and the owner checks refuse (an owner, "
     "listener or connection found in part of the tables is no owner of this account)"},
    {{"platform/local_listener.cpp", "tcp_diag_request(NLM_F_DUMP)"},
     "ask_tcp_diag (a list of no states, whose end alone is read: without it the diagnostics count as absent and the "
     "tables are read) and bound_port_owners (one limit for the whole list; not read whole, the port's holder is "
     "not known unless another account's socket was read)"},
    {{"platform/pipe.cpp", "NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0)"},
     "the Unix socket list: read_unix_diag_answer says whether it was read whole; socket_listener_account answers "
     "a list not read whole as not known to be listened on, and account_serves_pipe as not known (never as not "
     "served)"},
    {{"sorvaned/internal/dataplane.cpp", "\"/proc/net/\""},
     "port_holders names who holds the engine's port after a bind there failed; the bind decides, a table not read "
     "whole only names fewer holders"},
};

TEST(SocketLists, TheReadingFindsARequestForAListOfSockets) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;", true},
      {"  std::ifstream table(\"/proc/net/udp6\");", true},
      {"  TcpDiagRequest message = tcp_diag_request(0);", false},
      {"  // a dump (NLM_F_DUMP) of every socket, read from \"/proc/net/tcp\"", false},
      {"  std::ifstream status(\"/proc/self/status\");", false},
  };
  for (const auto& [line, asks] : rows) EXPECT_EQ(asks_for_a_socket_list(line), asks) << line;
}

TEST(SocketLists, EveryReaderOfAListOfSocketsSaysWhatAListNotReadWholeAnswers) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, allowed,
      quelby::testing::lines_taken_by(asks_for_a_socket_list), 400,
      "a list of sockets not read whole (its limit passed, the kernel went silent, a table failed) is not \"nobody\": "
      "answer it as not known, and say on the list in this test what it answers",
      quelby::testing::MatchIn::code);
}

}  // namespace
