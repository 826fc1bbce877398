// The messages of the service manager's sockets come from another process: a host's answers to its
// callers, a service's reports and replies to its host, a caller's requests to a host. nlohmann's
// json::value and get throw at a member of another type than asked, and a host that answered
// {"error": "0"} once threw out of a status query; a service that replied {"reply": "x"} would have
// ended its host. So every function of the service manager that receives such a message reads its
// members through unsigned_field and status_from_json, which give none for another type, or is
// listed here with why its reads cannot throw; a new one fails this guard until it does.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

constexpr const char* service_manager_source = "platform/service_manager.cpp:";

const std::map<std::string, std::string> reads_that_cannot_throw = {
    {"platform/service_manager.cpp:run_service_dispatcher",
     "reads the start's arguments from its host inside a try: of another type they are none"},
    {"platform/service_manager.cpp:ServiceHost::serve_request",
     "reads a start's arguments inside a try: of another type they are none"},
};

bool receives_a_message(const std::string& code) { return code.find("receive_message(") != std::string::npos; }

// A read of a member that throws at another type.
bool reads_a_member_that_can_throw(const std::string& code) {
  static const std::regex read(R"re(\.\s*(value\s*\(\s*"|get\s*<|at\s*\(\s*"))re");
  return std::regex_search(code, read);
}

TEST(ServiceMessages, TheReadingTakesTheReadsThatThrowAtAnotherType) {
  EXPECT_TRUE(reads_a_member_that_can_throw(R"(uint32_t control = (**message).value("control", uint32_t{0});)"));
  EXPECT_TRUE(reads_a_member_that_can_throw(R"(return answer && (**answer).value("error", uint32_t{1}) == 0;)"));
  EXPECT_TRUE(reads_a_member_that_can_throw(R"(args = m["start"].get<std::vector<std::string>>();)"));
  EXPECT_TRUE(reads_a_member_that_can_throw(R"(auto pid = host.at("pid").get<int>();)"));
  EXPECT_FALSE(reads_a_member_that_can_throw(R"(const auto control = unsigned_field(m, "control");)"));
  EXPECT_FALSE(reads_a_member_that_can_throw(R"(if (auto reported = status_from_json(m["status"])) status_ = *reported;)"));
}

TEST(ServiceMessages, EveryReceiverOfAServiceMessageReadsItsMembersWithoutThrowing) {
  std::set<std::string> found;
  const auto flagged = [](const std::string& code) {
    return receives_a_message(code) && reads_a_member_that_can_throw(code);
  };
  for (const auto& key : quelby::testing::shipped_functions_and_members_that(QUELBY_TREE, flagged)) {
    if (key.starts_with(service_manager_source)) found.insert(key);
  }
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, reads_that_cannot_throw,
      " receives a message of the service manager's sockets and reads a member of it with json::value, get or "
      "at, which throw at another type: read it through unsigned_field or status_from_json",
      " is listed but no longer reads a member that way"));
}

}  // namespace
