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

#include <sstream>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace {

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
  std::ostringstream listing;
  for (const auto& place : reading.found) listing << "  " << place << "\n";
  EXPECT_TRUE(reading.found.empty())
      << "a port taken from the kernel and let go may be given to another program before its user binds it; "
         "keep the socket bound until then, reserve one (testing::reserve_loopback_port), or choose again "
         "when it was taken:\n"
      << listing.str();
  // An entry nothing needs any more goes too.
  for (const auto& [place, why] : allowed)
    EXPECT_TRUE(reading.allowed_hits.contains(place)) << place.first << " is listed but chooses no port";
}

}  // namespace
