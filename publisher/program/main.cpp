// desk-publisher: publishes the desktop into a room and serves its viewers.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "publisher/child_environment.hpp"
#include "publisher/helper_source.hpp"
#include "publisher/room_client.hpp"
#include "publisher/run_publisher.hpp"
#include "platform/process_exit.hpp"

// The sanitizer build's leak suppressions (testing/sanitizer/leak_suppressions.txt) find library
// constructors by the loader's frame, which needs the full stack of each allocation. (No effect in
// other builds.)
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

int main(int argc, char** argv) {
  using namespace quelby::publisher;
  // The program reads its settings from a copy taken now; the secrets then leave the environment
  // before any thread or child exists, so nothing started later (by us or a library) inherits them.
  const EnvironmentReader environment = environment_snapshot();
  remove_secret_variables();
  // A helper that went away fails the write instead of ending the publisher.
  std::signal(SIGPIPE, SIG_IGN);
  // Only the termination watch takes the console signals; every later thread inherits the mask.
  block_console_signals();
  std::vector<std::string> args(argv + 1, argv + argc);
  PublisherDependencies deps;
  std::error_code ec;
  deps.own_executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  deps.connect_room = connect_livekit_room;
  deps.exit_process = [](int status) { std::_Exit(status); };
  quelby::platform::end_process(publisher_main(args, environment, deps));
}
