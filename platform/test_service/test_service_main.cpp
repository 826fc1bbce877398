// `quelby-test-service`: a service that the service manager's tests register and drive. Options:
//   --record FILE          appends "start <args…>", "control <n>" and "stop" lines to FILE
//   --ignore-stop          answers stop but keeps running
//   --crash-after-ms N     ends without reporting STOPPED N ms after it started running
//   --exit-code N          reports STOPPED with this Win32 exit code after a stop
//   --accept-preshutdown   accepts pre-shutdown instead of shutdown
//   --serve-pipe NAME      serves the pipe NAME while it runs, and records "serving NAME" once it does
//   --start-service NAME   not a service: starts the service NAME, as an installer does, and ends
//                          with 0 once the start was answered (1 when it failed)
// Not started by the service manager it prints "not a service" and ends with 3.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/pause.hpp"
#include "platform/pipe.hpp"
#include "platform/service_manager.hpp"

using namespace quelby::platform;

int main(int argc, char** argv) {
  std::string record;
  bool ignore_stop = false;
  long crash_after_ms = -1;
  uint32_t exit_code = 0;
  bool preshutdown = false;
  long linger_after_stop_ms = 0;
  std::string pipe_name;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != "--start-service") continue;
    auto manager = ServiceManager::connect(manager_access::connect);
    if (!manager) return 1;
    auto service = manager->open_service(argv[i + 1], service_access::start);
    return service && service->start() ? 0 : 1;
  }
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--record" && i + 1 < argc) record = argv[++i];
    else if (arg == "--ignore-stop") ignore_stop = true;
    else if (arg == "--crash-after-ms" && i + 1 < argc) crash_after_ms = std::stol(argv[++i]);
    else if (arg == "--exit-code" && i + 1 < argc) exit_code = static_cast<uint32_t>(std::stoul(argv[++i]));
    else if (arg == "--accept-preshutdown") preshutdown = true;
    else if (arg == "--linger-after-stop-ms" && i + 1 < argc) linger_after_stop_ms = std::stol(argv[++i]);
    else if (arg == "--serve-pipe" && i + 1 < argc) pipe_name = argv[++i];
  }
  auto note = [&](const std::string& line) {
    if (record.empty()) return;
    std::ofstream out(record, std::ios::app);
    out << line << "\n";
  };
  if (!started_by_service_manager()) {
    std::cout << "not a service\n";
    return 3;
  }
  auto ran = run_service_dispatcher("", [&](ServiceContext& context) {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::string line = "start";
    for (const auto& a : context.arguments()) line += " " + a;
    note(line);
    // Kept to the service's end, however it ends.
    std::optional<PipeServer> served;
    if (!pipe_name.empty()) {
      auto server = PipeServer::create(pipe_name);
      if (!server) {
        note("cannot serve " + pipe_name + ": " + server.error().text());
        ::_exit(5);
      }
      served = std::move(*server);
      note("serving " + pipe_name);
    }
    context.set_control_handler([&](uint32_t control) -> uint32_t {
      note("control " + std::to_string(control));
      if (control == service_control::interrogate) return 0;
      if (ignore_stop) return 0;
      ServiceStatus pending;
      pending.current_state = ServiceState::stop_pending;
      pending.wait_hint_ms = 30000;
      (void)context.set_status(pending);
      std::lock_guard lock(mutex);
      stop = true;
      wake.notify_all();
      return 0;
    });
    ServiceStatus running;
    running.current_state = ServiceState::running;
    running.controls_accepted = service_accept::stop | (preshutdown ? service_accept::preshutdown : service_accept::shutdown);
    (void)context.set_status(running);
    std::unique_lock lock(mutex);
    if (crash_after_ms >= 0) {
      wake.wait_for(lock, std::chrono::milliseconds(crash_after_ms), [&] { return stop; });
      if (!stop) {
        note("crash");
        ::_exit(3);
      }
    }
    wake.wait(lock, [&] { return stop; });
    note("stop");
    ServiceStatus stopped;
    stopped.current_state = ServiceState::stopped;
    stopped.win32_exit_code = exit_code;
    (void)context.set_status(stopped);
    // A process that still has work after reporting STOPPED, as real services do.
    lock.unlock();
    pause_for(std::chrono::milliseconds(linger_after_stop_ms));
  });
  if (!ran) {
    std::cout << ran.error().text() << "\n";
    return 4;
  }
  return 0;
}
