// `quelby-local-service`: the local stand-in of the Quelby service that `scripts/demo` starts.
//   quelby-local-service --state DIR [--port N] [--tls-port N] [--release-program FILE [--restart-log FILE]]
//                        [--room] [--no-daemon-pipe | --daemon-only] [--print-keys]
// --release-program names the built program the offered newer release is made of (its version is
// read from the program's own version resource); the program its installer starts again appends
// its output to the --restart-log file. With --room it also serves the media room and
// writes its address and tokens to <state>/room ("url U", "publisher-token T", "viewer-token T",
// one a line; the state folder is private). It prints "ready <base address>" once it serves, and stops on SIGINT or SIGTERM, or when the
// host service sets its daemon's stop event (K2K_HOST_STOP_EVENT) where the service runs it as the
// host daemon (--daemon-only). With --print-keys it only makes the signing keys (once) and prints
// their public halves as "updater-pubkey <base64 of the key file>" and "runtime-pack-pubkey <key
// line>".
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "platform/named_event.hpp"
#include "platform/windows_executable.hpp"
#include "testing/local_service/port_argument.hpp"
#include "testing/local_service/local_service.hpp"
#include "testing/minisign_tool.hpp"

namespace {

int usage() {
  std::cerr << "usage: quelby-local-service --state DIR [--port N] [--tls-port N] [--release-program FILE "
               "[--restart-log FILE]] "
               "[--room] [--no-daemon-pipe | --daemon-only] [--print-keys]\n";
  return 2;
}

// The product version the program's version resource gives.
std::optional<std::string> program_version(const std::filesystem::path& program) {
  auto file = quelby::platform::open_no_follow(program, quelby::platform::FileAccess::read);
  if (!file) return std::nullopt;
  auto resource = quelby::platform::read_version_resource(*file);
  if (!resource || !resource->contains("ProductVersion")) return std::nullopt;
  return resource->at("ProductVersion");
}

}  // namespace

int main(int argc, char** argv) {
  quelby::testing::LocalServiceOptions options;
  bool print_keys = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--state" && i + 1 < argc) {
      options.state_dir = argv[++i];
    } else if ((arg == "--port" || arg == "--tls-port") && i + 1 < argc) {
      auto port = quelby::testing::port_argument(argv[++i]);
      if (!port) return usage();
      (arg == "--port" ? options.port : options.tls_port) = *port;
    } else if (arg == "--release-program" && i + 1 < argc) {
      options.release_program = argv[++i];
      auto version = program_version(options.release_program);
      if (!version) {
        std::cerr << "quelby-local-service: " << options.release_program.string() << " has no version resource\n";
        return 1;
      }
      options.release_program_version = *version;
    } else if (arg == "--restart-log" && i + 1 < argc) {
      options.restarted_program_log = argv[++i];
    } else if (arg == "--room") {
      options.serve_room = true;
    } else if (arg == "--no-daemon-pipe") {
      options.serve_daemon_pipe = false;
    } else if (arg == "--daemon-only") {
      options.serve_coordinator = false;
    } else if (arg == "--print-keys") {
      print_keys = true;
    } else {
      return usage();
    }
  }
  if (options.state_dir.empty()) return usage();

  // The signals are taken before any thread starts, so every thread inherits the block and only
  // the wait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (print_keys) options.serve_daemon_pipe = false;
  auto service = quelby::testing::LocalService::start(options);
  if (!service) {
    std::cerr << "quelby-local-service: " << service.error() << "\n";
    return 1;
  }
  if (print_keys) {
    std::cout << "updater-pubkey " << quelby::testing::base64_standard((*service)->updater_public_key_file()) << "\n"
              << "runtime-pack-pubkey " << (*service)->runtime_pack_public_key_line() << "\n";
    return 0;
  }
  if (options.serve_room) {
    const std::string room = "url " + (*service)->room_url() + "\npublisher-token " +
                             (*service)->room_publisher_token() + "\nviewer-token " + (*service)->room_viewer_token() + "\n";
    if (!quelby::platform::write_file_atomic(options.state_dir / "room", room)) {
      std::cerr << "quelby-local-service: cannot write " << (options.state_dir / "room").string() << "\n";
      return 1;
    }
  }
  std::cout << "ready " << (*service)->base_url() << std::endl;
  std::optional<quelby::platform::NamedEvent> stop_event;
  if (const char* name = std::getenv("K2K_HOST_STOP_EVENT"); name != nullptr && *name != '\0') {
    if (auto opened = quelby::platform::NamedEvent::open(name)) stop_event = std::move(*opened);
  }
  const timespec pause{0, 100'000'000};
  for (;;) {
    if (sigtimedwait(&stop_signals, nullptr, &pause) > 0) break;
    if (stop_event && stop_event->wait_for(std::chrono::milliseconds(0))) break;
  }
  (*service)->stop();
  return 0;
}
