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

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

// Whether the lambda that starts on line `at` (from 0) or after it takes a message as a span of
// bytes and waits in its body.
bool a_byte_handler_that_waits(const std::vector<std::string>& lines, std::size_t at) {
  const std::size_t end = quelby::testing::end_of_braces(lines, at);
  std::string handler;
  for (std::size_t k = at; k < end; ++k) handler += quelby::testing::code_outside_texts(lines[k]) + "\n";
  const std::size_t body = handler.find('{');
  if (body == std::string::npos) return false;
  const std::string parameters = handler.substr(0, body);
  if (parameters.find("span<") == std::string::npos || parameters.find("uint8_t") == std::string::npos) return false;
  const std::string inside = handler.substr(body);
  for (const char* waits : {"wait(", "wait_for(", "wait_until(", "pause_for(", "pause_until(", "sleep_for(", "sleep("})
    if (inside.find(waits) != std::string::npos) return true;
  return false;
}

// The line (from 0) where the lambda `name` is made (`auto name = [`), if the lines make one.
std::optional<std::size_t> lambda_named(const std::vector<std::string>& lines, const std::string& name) {
  const std::regex made("(^|[^\\w.>])" + name + R"re(\s*=\s*\[)re");
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string code = quelby::testing::code_outside_texts(lines[n]);
    if (code.find(name) != std::string::npos && std::regex_search(code, made)) return n;
  }
  return std::nullopt;
}

// The lines (from 1) where a peer's message handler that waits is set: a lambda given to `on_data`
// on that line or the next, or one made before under a name and given by it.
std::vector<std::size_t> held_peer_readers(const std::vector<std::string>& lines) {
  static const std::regex assigned(R"re(\bon_data\s*=(?!=)\s*(.*)$)re");
  static const std::regex by_name(R"re(^(?:std::move\()?(\w+)\)?\s*;)re");
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string code = quelby::testing::code_outside_texts(lines[n]);
    std::smatch named;
    if (code.find("on_data") == std::string::npos || !std::regex_search(code, named, assigned)) continue;
    const std::string given = named[1].str();
    std::optional<std::size_t> lambda;
    std::smatch name;
    if (given.starts_with("[") || given.empty()) {
      lambda = n;
    } else if (std::regex_search(given, name, by_name)) {
      lambda = lambda_named(lines, name[1].str());
    }
    if (lambda && a_byte_handler_that_waits(lines, *lambda)) found.push_back(n + 1);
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
      {"a peer's handler set on the line after its assignment",
       "    callbacks.on_data =\n"
       "        [this](const std::string& label, std::span<const std::uint8_t> message) {\n"
       "          reading_.wait(lock, [&] { return !held_; });\n"
       "        };\n",
       {1}},
      {"a peer's handler that names the byte type without its namespace",
       "    callbacks.on_data = [this](const std::string& label, std::span<const uint8_t> message) {\n"
       "      std::this_thread::sleep_for(std::chrono::seconds(60));\n"
       "    };\n",
       {1}},
      {"a peer's handler assigned without blanks",
       "    callbacks.on_data=[this](const std::string& label, std::span<const std::uint8_t> message) {\n"
       "      released_.wait();\n"
       "    };\n",
       {1}},
      {"a peer's handler made first and handed over by its name",
       "    auto held = [this](const std::string& label, std::span<const std::uint8_t> message) {\n"
       "      released_.wait();\n"
       "    };\n"
       "    callbacks.on_data = held;\n",
       {4}},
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
