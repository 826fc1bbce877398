// A test that stands for a far peer that stopped reading has to stop what that peer's connection
// takes in (`SctpDecodersOpened` in publisher/direct_hub_test.cpp drops it at the SCTP decoders).
// Holding the handler a test's own WebRTC peer hands its messages to is no such stop: the decoder
// queues what arrives behind the held handler without bound, so a sender no faster than the
// connection carries (a sending thread a loaded machine slows) never meets a backlog, and the
// test's verdict hangs on which thread the machine runs first. This guard reads every test source
// and fails on a peer's message handler (the `on_data` of WebRtcPeerCallbacks, which takes the
// message as a span of bytes) that waits. Holding the product's own consumer (a hub's or a room's
// hooks), whose queue the product bounds, is another thing and is not read here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

// The lines (from 1) where a peer's message handler that waits is set.
std::vector<std::size_t> held_peer_readers(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string code = quelby::testing::code_outside_texts(lines[n]);
    if (code.find("on_data = [") == std::string::npos) continue;
    const std::size_t end = quelby::testing::end_of_braces(lines, n);
    std::string handler;
    for (std::size_t k = n; k < end; ++k) handler += quelby::testing::code_outside_texts(lines[k]) + "\n";
    const std::size_t body = handler.find('{');
    if (body == std::string::npos || handler.substr(0, body).find("std::span<const std::uint8_t>") == std::string::npos) continue;
    const std::string inside = handler.substr(body);
    for (const char* waits : {"wait(", "wait_for(", "wait_until(", "pause_for(", "pause_until(", "sleep_for(", "sleep("}) {
      if (inside.find(waits) != std::string::npos) {
        found.push_back(n + 1);
        break;
      }
    }
  }
  return found;
}

TEST(HeldPeerReaders, TheFormsAreFound) {
  quelby::testing::expect_samples_read(held_peer_readers, {
      {"a peer's handler held on a condition",
       "    callbacks.on_data = [this](const std::string& label, std::span<const std::uint8_t> message) {\n"
       "      std::unique_lock lock(mu_);\n"
       "      reading_.wait_for(lock, std::chrono::seconds(60), [&] { return !held_; });\n"
       "      messages_.emplace_back(label, Bytes(message.begin(), message.end()));\n"
       "    };\n",
       {1}},
      {"a peer's handler that keeps what it is given",
       "    callbacks.on_data = [this](const std::string& label, std::span<const std::uint8_t> message) {\n"
       "      std::lock_guard lock(mu_);\n"
       "      messages_.emplace_back(label, Bytes(message.begin(), message.end()));\n"
       "    };\n",
       {}},
      {"the product's own consumer held, whose queue it bounds",
       "    hub_hooks.on_data = [this](const std::string& identity, const std::string& payload) {\n"
       "      if (hold_ && !holding_.exchange(true)) released_.wait();\n"
       "    };\n",
       {}},
      {"a wait named only in a comment",
       "    callbacks.on_data = [](const std::string&, std::span<const std::uint8_t>) {\n"
       "      // no wait( here\n"
       "    };\n",
       {}},
  });
}

TEST(HeldPeerReaders, NoTestHoldsItsOwnPeersMessageHandlerForAPeerThatStoppedReading) {
  const auto reading = quelby::testing::read_test_sources(QUELBY_TREE, {}, held_peer_readers);
  EXPECT_GT(reading.files, 300u) << "the guard found no source to read";
  std::string listing;
  for (const auto& line : reading.found) listing += "\n  " + line;
  EXPECT_TRUE(reading.found.empty())
      << "a test's WebRTC peer holds its message handler, which stops no reading: the SCTP decoder queues "
         "what arrives behind it; drop what the connection takes in at its decoders instead:"
      << listing;
}

}  // namespace
