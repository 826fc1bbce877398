// The program's looks at who holds a loopback port or connection, and at the descriptors of a
// job's processes, end within a fixed limit of their own when their caller names no deadline
// (proc_look_limit, the voice probe's look limit): past it the answer is "not known". A test that
// calls one and expects what it finds passes only on a machine fast enough to finish in that
// limit, so it fails beside other work while the code is sound. A test source that calls one of
// them without a deadline of its own holds testing::LookLimitScope (testing/look_limits.hpp),
// which gives every such look a limit a starved machine meets; a source that cannot, or whose
// calls can only answer "not known" or "nobody" however slow the machine, is listed below with why.
// This test reads every test source and fails at any other such call.
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

using quelby::testing::AllowedPlaces;

// The looks bounded by a fixed limit of the program's own, each with the number of arguments from
// which a call names its own deadline (0: no form takes one).
struct FixedBoundLook {
  const char* name;
  std::size_t arguments_with_deadline;
};
const std::vector<FixedBoundLook> fixed_bound_looks = {
    {"loopback_listener_owner", 0},
    {"loopback_port_holder", 0},
    {"loopback_port_holding_process", 0},
    {"loopback_listener_is_own", 0},
    {"loopback_listener", 2},
    {"loopback_listener_is_held_by", 3},
    {"loopback_connection_server_owner", 0},
    {"loopback_connection_server_look", 0},
    {"loopback_connection_is_own", 0},
    {"loopback_peer_is_own", 2},
    {"loopback_client_owner", 0},
    {"loopback_client_is_own", 0},
    // The fixed limit itself handed on as a deadline.
    {"proc_look_deadline", 0},
    // Callers that look with a fixed limit inside.
    {"probe_voice_service", 0},
    {"probe_cell_endpoint", 0},
    {"await_sign_in_callback", 0},
    {"port_holder", 0},
    // With an owner reader of the caller's the URL's check asks that reader, not the machine.
    {"cell_management_url", 4},
};

const AllowedPlaces allowed = {
    {{"testing/local_service/demo_cell.cpp", "platform::loopback_listener_owner(cell.config.bind_port)"},
     "the demo Cell's wait for its port: asked again until the wait's own limit, so a look a starved machine "
     "missed is only asked once more"},
};

// Whether `code` calls `name` at `at` (a word, not another thing's member).
bool called_at(const std::string& code, std::size_t at, std::size_t length) {
  if (!quelby::testing::word_at(code, at, length)) return false;
  const auto before = at == 0 ? std::string::npos : code.find_last_not_of(' ', at - 1);
  if (before == std::string::npos) return true;
  const char c = code[before];
  return c != '.' && !(c == '>' && before >= 1 && code[before - 1] == '-');
}

// The lines of a test source that call a fixed-bound look without a deadline of their own, when no
// line of the source holds the scope that widens every such look.
std::vector<std::size_t> looks_on_fixed_limits(const std::vector<std::string>& lines) {
  std::vector<std::string> code;
  for (const auto& line : lines) code.push_back(quelby::testing::code_outside_texts(line));
  for (const auto& line : code)
    if (quelby::testing::has_word(line, "LookLimitScope")) return {};
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < code.size(); ++n) {
    // A call's arguments may run on over the next lines.
    std::string call_text = code[n];
    for (std::size_t more = n + 1; more < code.size() && more <= n + 6; ++more) call_text += " " + code[more];
    bool flagged = false;
    for (const auto& look : fixed_bound_looks) {
      const std::string opening = std::string(look.name) + "(";
      for (auto at = code[n].find(opening); at != std::string::npos && !flagged; at = code[n].find(opening, at + 1)) {
        if (!called_at(code[n], at, opening.size() - 1)) continue;
        const auto arguments = quelby::testing::call_arguments(call_text, at + opening.size() - 1);
        if (look.arguments_with_deadline != 0 && arguments.size() >= look.arguments_with_deadline) continue;
        flagged = true;
      }
      if (flagged) break;
    }
    if (flagged) found.push_back(n + 1);
  }
  return found;
}

TEST(LookLimits, TheReadingFindsALookOnItsFixedLimitInASourceWithoutTheScope) {
  using Case = quelby::testing::LinesSample;
  quelby::testing::expect_samples_read(looks_on_fixed_limits, {
           Case{"looks whose limit is the program's own",
                "  EXPECT_EQ(loopback_listener_owner(own.port), ::geteuid());\n"
                "  EXPECT_TRUE(platform::loopback_peer_is_own(client.get()));\n"
                "  const auto found = loopback_listener(port);\n"
                "  const bool held = loopback_listener_is_held_by(port, job.members());\n"
                "  const int probed = probe_voice_service(own.port(), \"/health\", \"t\", \"m\", &job) ? 0 : 1;\n"
                "  auto url = cell_management_url(\"127.0.0.1\", port, \"/x\");\n"
                "  walk_process_descriptors(self, count, proc_look_deadline());\n",
                {1, 2, 3, 4, 5, 6, 7}},
           Case{"a deadline of the caller's, also on the next line",
                "  EXPECT_TRUE(loopback_peer_is_own(client.get(), eventually_deadline()));\n"
                "  const auto found = loopback_listener(port, deadline);\n"
                "  const bool held = loopback_listener_is_held_by(\n"
                "      port, job, deadline);\n"
                "  auto url = cell_management_url(\"127.0.0.1\", port, \"/x\", owner);\n",
                {}},
           Case{"the scope anywhere in the source",
                "  const quelby::testing::LookLimitScope wide_looks;\n"
                "  EXPECT_EQ(loopback_listener_owner(own.port), ::geteuid());\n",
                {}},
           Case{"named in a comment, a text, as a longer name or another thing's member",
                "  // loopback_listener_owner(port) asks the kernel first\n"
                "  log_line(\"probe_voice_service(port) refused\");\n"
                "  auto listener = LoopbackListener::open();\n"
                "  const auto holder = held.port_holder(port);\n"
                "  const auto look = cell_port_holder(port);\n",
                {}},
       });
}

// The loopback looks the platform declares without a deadline of their caller's: each is one the
// reading above knows, so a new one added beside them is guarded from its first test on.
TEST(LookLimits, EveryLoopbackLookDeclaredWithoutADeadlineIsOneTheReadingKnows) {
  std::ifstream header(std::string(QUELBY_TREE) + "/platform/local_listener.hpp");
  ASSERT_TRUE(header) << "platform/local_listener.hpp was not found";
  std::set<std::string> known;
  for (const auto& look : fixed_bound_looks) known.insert(look.name);
  std::size_t declared = 0;
  for (std::string line; std::getline(header, line);) {
    const std::string code = quelby::testing::code_outside_texts(line);
    const auto at = code.find(" loopback_");
    const auto open = code.find('(', at == std::string::npos ? 0 : at);
    if (at == std::string::npos || open == std::string::npos || !code.ends_with(");")) continue;
    if (code.find("ProcLookDeadline") != std::string::npos) continue;
    const std::string name = code.substr(at + 1, open - at - 1);
    ++declared;
    EXPECT_TRUE(known.contains(name)) << name << " looks on the program's fixed limit and is not read by this guard: "
                                      << "add it to fixed_bound_looks";
  }
  EXPECT_GT(declared, 5u) << "the loopback looks' declarations were not read";
}

TEST(LookLimits, ATestGivesTheLooksItCallsALimitAStarvedMachineMeets) {
  quelby::testing::expect_every_test_place_listed(
      QUELBY_TREE, looks_on_fixed_limits, allowed,
      "a test that calls a look bounded by the program's fixed limit (who holds a loopback port or connection, "
      "a probe that checks it) without a deadline of its own: a machine starved by other work misses that limit "
      "and the look answers \"not known\"; hold quelby::testing::LookLimitScope (testing/look_limits.hpp) in the "
      "test or its fixture, pass a deadline where the call takes one, or list the place here with why");
}

}  // namespace
