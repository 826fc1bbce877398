// Which process serves a connection is told from what it holds while it runs (its listener, its
// pidfd): a server that ends once it answered (a service host that answered a stop) holds nothing by
// the time its answer is read, and told then it was taken for no server at all, its stop refused
// though it was done. This test reads the project's own sources and fails when a function tells the
// server of a connection after it sent its request or read an answer on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// The calls that tell which process serves a connection by what it holds now.
constexpr const char* tellings[] = {"served_by_service_host(", "HeldProcess::of_peer("};
// The calls that send a request on a connection or read its answer.
constexpr const char* exchanges[] = {"send_message(", "receive_message("};

std::size_t first_of(const std::string& code, std::initializer_list<const char*> texts) {
  std::size_t first = std::string::npos;
  for (const char* text : texts) first = std::min(first, code.find(text));
  return first;
}

// Whether a function tells the server of a connection only after an exchange on it.
bool tells_the_server_after_an_exchange(const std::string& code) {
  const std::size_t told = first_of(code, {tellings[0], tellings[1]});
  const std::size_t exchanged = first_of(code, {exchanges[0], exchanges[1]});
  return told != std::string::npos && exchanged != std::string::npos && exchanged < told;
}

// Each "<file>:<function>" that tells the server after an exchange, with why that is right there.
const std::map<std::string, std::string> listed = {};

TEST(ServerToldFirst, TheReadingFindsAServerToldAfterItsAnswer) {
  EXPECT_TRUE(tells_the_server_after_an_exchange(
      "  auto answer = receive_message(connection->get(), limit);\n"
      "  if (*code == 0 && !served_by_service_host(connection->get(), key, &unknowable)) return {};\n"));
  EXPECT_FALSE(tells_the_server_after_an_exchange(
      "  const bool by_host = served_by_service_host(connection->get(), key, &unknowable);\n"
      "  if (auto sent = send_message(connection->get(), request, limit); !sent) return {};\n"));
}

TEST(ServerToldFirst, EveryServerOfAConnectionIsToldBeforeTheRequestGoes) {
  const auto found = quelby::testing::shipped_functions_that(fs::path(QUELBY_TREE), tells_the_server_after_an_exchange);
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, listed,
      " tells which process serves a connection after a request went or an answer came on it: a server that "
      "ends once it answered holds nothing by then; tell it right after the connection is made, or list it here "
      "with why",
      " is listed but tells no server after an exchange now"));
}

}  // namespace QUELBY_FILE_SCOPE
