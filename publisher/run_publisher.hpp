// The publisher's entry: the start-up order, the publishing loop and the clean-up in reverse
// order of arrangement.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "publisher/options.hpp"
#include "publisher/room.hpp"

namespace quelby::publisher {

class StopSignal;

struct PublisherDependencies {
  RoomConnector connect_room;
  // The publisher's own executable (the helper is looked for beside it).
  std::filesystem::path own_executable;
  // Ends the process at once (termination watch); std::_Exit unless a test replaces it.
  std::function<void(int status)> exit_process;
  // Start-up stages of the helper are bounded by this.
  std::chrono::milliseconds helper_stage_limit{15'000};
  // Raised by the capture-control pipe's "stop"; the process-wide one unless a test gives its own.
  StopSignal* stop_signal = nullptr;
  // Where admitted viewer messages go (identity, payload, topic); without it the control lease
  // and the capture source take them.
  std::function<void(const std::string&, const std::string&, const std::string&)> route_viewer_data;
  // Whether every viewer follows a change of track (a spare track is kept only then); none: no
  // viewer is known to.
  std::function<bool()> viewers_follow_targets;
  // A controller that holds a key or button down and is heard from no more for this long has it
  // let go.
  std::chrono::milliseconds held_input_silence{30'000};
};

// Actions arranged for exit run in reverse order of arrangement, whichever way start-up or the
// loop ends.
class CleanupStack {
 public:
  CleanupStack() = default;
  CleanupStack(const CleanupStack&) = delete;
  CleanupStack& operator=(const CleanupStack&) = delete;
  ~CleanupStack() { run(); }
  void arrange(std::function<void()> action) { actions_.push_back(std::move(action)); }
  void run() {
    while (!actions_.empty()) {
      auto action = std::move(actions_.back());
      actions_.pop_back();
      if (action) action();
    }
  }

 private:
  std::vector<std::function<void()>> actions_;
};

// The whole run after the flags were parsed. The error is the line `main` prints before exiting
// with status 1.
std::expected<void, std::string> run_publisher(PublisherOptions options, const EnvironmentReader& env,
                                               const PublisherDependencies& deps);

// The program: parses the arguments, runs, and returns the exit status (0, 1, or 2 for a flag error).
int publisher_main(const std::vector<std::string>& args, const EnvironmentReader& env,
                   const PublisherDependencies& deps);

}  // namespace quelby::publisher
