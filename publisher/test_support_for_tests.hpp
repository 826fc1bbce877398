// Small helpers the publisher's tests share: an environment from a table, the commands the fake
// helper logged, and room options for a loaded machine.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "publisher/options.hpp"
#include "publisher/room.hpp"
#include "publisher/room_client.hpp"
#include "testing/eventually.hpp"
#include "testing/sanitizer_waits.hpp"

namespace quelby::publisher::testing {

// A step of a fake that answers a failure names it in the assertion: `ASSERT_TRUE(done(step))`.
inline ::testing::AssertionResult done(const std::expected<void, std::string>& step) {
  if (step) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << step.error();
}

inline EnvironmentReader environment_of(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// The "cmd" of every command line the fake helper logged, in order.
inline std::vector<std::string> logged_helper_commands(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::vector<std::string> commands;
  for (std::string line; std::getline(in, line);) {
    auto command = nlohmann::json::parse(line, nullptr, false);
    if (command.is_object()) commands.push_back(command.value("cmd", ""));
  }
  return commands;
}

// How long a test lets one step of a room's signalling or of webrtcbin take: the suite's long bound.
// The program's own limits are seconds, for rooms on the network; on a loaded machine the loopback
// room and the media library's threads miss them while nothing is wrong.
inline std::chrono::milliseconds wide_step_limit() {
  return quelby::testing::sanitizer_scaled(quelby::testing::eventually_limit);
}
inline RoomConnectOptions wide_room_options(RoomConnectOptions options = {}) {
  options.signal_step_limit = std::chrono::ceil<std::chrono::seconds>(wide_step_limit());
  options.peer_step_limit = wide_step_limit();
  return options;
}

// The program's own room client, as a test connects it to a loopback room: whatever else the test
// set, each step of the signalling and of webrtcbin gets the suite's long bound. A run of the
// publisher in the test's process takes it as its room connector, since the run's own options hold
// the program's limits for rooms on the network.
inline std::expected<std::unique_ptr<Room>, std::string> connect_wide_room(const std::string& url,
                                                                           const std::string& token,
                                                                           const RoomConnectOptions& options,
                                                                           RoomCallbacks callbacks) {
  return connect_livekit_room(url, token, wide_room_options(options), std::move(callbacks));
}

}  // namespace quelby::publisher::testing
