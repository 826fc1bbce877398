// A port taken from the kernel with a bind to port 0, read back and let go again is free only for a
// moment: before the program it is meant for binds it, any neighbouring program's connection may
// be given it as its own port, and another program asking the same way may be told the same
// number. On a busy machine (a suite at several tests a core) that happens, and the server meant
// for the port runs without it: an engine without its console, a lighthouse without its socket,
// a "port nothing listens on" that something listens on. So a port is either kept bound until its
// user has it, reserved below the range the kernel hands out (testing::reserve_loopback_port), or
// chosen again by its user when it was taken meanwhile. This test reads every source of the tree
// and fails on a port read back from a socket that is closed again without listening, outside the
// list below.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

bool is_cpp_source(const fs::path& relative) {
  const auto extension = relative.extension();
  return extension == ".cpp" || extension == ".hpp" || extension == ".h";
}

// The numbers (from 1) of the lines that read a socket's port back (getsockname) where the lines
// around it bind that socket and close it again, and none makes it listen: a port chosen and let
// go.
std::vector<std::size_t> ports_let_go(const std::vector<std::string>& lines) {
  constexpr std::size_t before = 15;
  constexpr std::size_t after = 8;
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (quelby::testing::code_of(lines[i]).find("getsockname(") == std::string::npos) continue;
    std::string around;
    for (std::size_t j = i >= before ? i - before : 0; j < std::min(lines.size(), i + after); ++j)
      around += quelby::testing::code_of(lines[j]) + "\n";
    const bool bound = around.find("bind(") != std::string::npos;
    const bool closed = around.find("close(") != std::string::npos;
    const bool listens = around.find("listen(") != std::string::npos;
    if (bound && closed && !listens) found.push_back(i + 1);
  }
  return found;
}

TEST(ChosenPorts, TheReadingTellsAPortLetGoFromOneKeptOrListenedOn) {
  const std::vector<std::string> let_go = {
      "  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);",
      "  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));",
      "  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);",
      "  ::close(fd);",
      "  return ntohs(address.sin_port);",
  };
  EXPECT_EQ(ports_let_go(let_go), std::vector<std::size_t>{3});
  const std::vector<std::string> listened = {
      "  ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);",
      "  ::listen(fd_, 8);",
      "  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);",
      "  if (client >= 0) ::close(client);",
  };
  EXPECT_TRUE(ports_let_go(listened).empty());
  const std::vector<std::string> kept = {
      "  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);",
      "  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);",
      "  const int port = ntohs(address.sin_port);",
  };
  EXPECT_TRUE(ports_let_go(kept).empty());
  EXPECT_TRUE(ports_let_go({"  // a comment may name getsockname(, bind( and close( freely"}).empty());
}

TEST(ChosenPorts, NoPortIsChosenByTheKernelAndLetGoBeforeItsUserHasIt) {
  const quelby::testing::AllowedPlaces allowed = {
      {{"testing/chosen_ports_guard_test.cpp", ""}, "the reading's own samples and list (any line)"},
      {{"sorvaned/internal/dataplane.cpp", "getsockname("},
       "the engine's console port: the engine takes only a port number in its file, and when another "
       "program took the port before the engine listened there the engine says so and is started again "
       "on another (Plane::run_engine)"},
  };
  const auto reading = quelby::testing::read_sources(
      QUELBY_TREE, is_cpp_source, allowed,
      [](const fs::path&, const std::vector<std::string>& lines) { return ports_let_go(lines); });
  EXPECT_GT(reading.files, 500u);
  quelby::testing::expect_every_place_listed(
      reading, allowed,
      "a port taken from the kernel and let go may be given to another program before its user binds it; "
      "keep the socket bound until then, reserve one (testing::reserve_loopback_port), or choose again "
      "when it was taken");
}

// A fixed port in a test: a server of the test on it, or the product's own fixed ports (the voice
// bundle's) reached by name or number. Two suites on one computer, or a developer's own service on
// that port, then meet. The forms: a literal port given to a bind (htons), to a test server or a
// listener of another account, or kept in a port constant; and the voice bundle's fixed ports.
bool names_a_fixed_port(const std::string& code) {
  static const quelby::testing::WordedPattern literal{std::regex(
      R"(htons\(\s*(static_cast<[a-z0-9_:]+>\()?[1-9][0-9]{3,4}\b|HttpServer[ a-z_]*[({]\s*[1-9][0-9]{3,4}\b|)"
      R"(listen_on\(\s*[1-9][0-9]{3,4}\b|ForeignListener::start\([^,]+,\s*[1-9][0-9]{3,4}\b|)"
      R"(uint16_t\s+[a-z_]+\s*=\s*[1-9][0-9]{3,4}\s*;)"),
      {"htons", "HttpServer", "listen_on", "ForeignListener::start", "uint16_t"}};
  static const quelby::testing::WordedPattern voice{
      std::regex(R"((^|[^0-9])(8798|8790|8799|8877)([^0-9]|$)|voice_(asr|speech|multilingual|meeting)_port\b)"),
      {"8798", "8790", "8799", "8877", "_port"}};
  return literal.in(code) || voice.in(code);
}

TEST(ChosenPorts, TheReadingFindsAFixedPortOfATest) {
  for (const char* code : {"  address.sin_port = htons(8798);", "  quelby::testing::HttpServer asr{8798};",
                           "  pollfd fds[1] = {{listen_on(8790), POLLIN, 0}};", "constexpr std::uint16_t asr_port = 8798;",
                           "  auto other = ForeignListener::start(foreign_test_uid, 20500, answer);",
                           "  EXPECT_TRUE(port_answers(voice_asr_port));", R"(  d["asr"]["url"] = "http://127.0.0.1:8798";)"}) {
    EXPECT_TRUE(names_a_fixed_port(code)) << code;
  }
  for (const char* code : {"  address.sin_port = htons(port);", "  quelby::testing::HttpServer asr{asr_port};",
                           "  address.sin_port = htons(0);", "const std::uint16_t asr_port = reserve_loopback_port();",
                           "  EXPECT_EQ(size, 87980u);"}) {
    EXPECT_FALSE(names_a_fixed_port(code)) << code;
  }
}

TEST(ChosenPorts, NoTestNeedsAFixedPortOutsideTheList) {
  const quelby::testing::AllowedPlaces allowed = {
      {{"testing/chosen_ports_guard_test.cpp", ""}, "the reading's own samples (any line)"},
      {{"testing/local_service/demo_cell_main.cpp", "default_port = 47813"},
       "the demo's own Cell, on the port the demo is known by; its tests probe the port first and run one at a "
       "time (quelby_demo_ports)"},
      {{"host/packs/voice_supervisor_test.cpp", "EXPECT_EQ(probes_[0].port, 8798);"},
       "the product's default, as its probe hook records it: nothing binds there"},
      {{"host/packs/voice_supervisor_test.cpp", "EXPECT_EQ(probes_[1].port, 8790);"},
       "the product's default, as its probe hook records it: nothing binds there"},
      {{"host/packs/voice_supervisor_test.cpp", "for (std::uint16_t port : {voice_asr_port, voice_speech_port})"},
       "the bundle's ports as the product names them; a listener of another account on a port of its own "
       "stands for each (hooks.port_owner)"},
      {{"host/packs/voice_files_test.cpp", "\"http://127.0.0.1:8798\""}, "the address written, not bound"},
      {{"host/packs/voice_files_test.cpp", "\"http://127.0.0.1:8790\""}, "the address written, not bound"},
      {{"host/packs/voice_files_test.cpp", "const VoicePorts fixed{8798, 8790};"}, "the default, compared"},
      {{"host/care/narration_port_for_tests.cpp", "\"http://127.0.0.1:8798\""},
       "the fixed address, refused while the test moved the ports: nothing is sent there"},
      {{"platform/local_listener_test.cpp", "8798"}, "a port in a socket table's text that the test parses"},
      {{"platform/local_listener_test.cpp", "8790"}, "a port in a socket table's text that the test parses"},
  };
  const auto reading = quelby::testing::read_sources(
      QUELBY_TREE, quelby::testing::is_test_source, allowed,
      quelby::testing::lines_taken_by([](const std::string& line) { return names_a_fixed_port(quelby::testing::code_of(line)); }));
  EXPECT_GT(reading.files, 300u);
  quelby::testing::expect_every_place_listed(
      reading, allowed,
      "a test that serves on a fixed port (or needs the product's fixed voice ports) meets another suite or a "
      "developer's own service there: reserve a port (testing::reserve_loopback_port) and, for the voice "
      "bundle's, move them (packs::test_support::MovedVoicePorts); else list the place here with why "
      "nothing binds it");
}

}  // namespace
