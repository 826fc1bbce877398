// `quelby-fake-host-daemon`: stands in for the release's Python and the host daemon it runs, so
// the service and the install mode can be driven end to end. It looks at its arguments:
//   … -m venv --without-pip DIR     makes DIR\Scripts\python.exe (itself) and DIR\Lib\site-packages
//   … -m compileall …               succeeds
//   … host-daemon preflight         prints the lines of <cwd>/source/fake-preflight after the
//                                   first, and exits with the first line's number (0 without it)
//   … host-daemon run               the daemon: one line of <cwd>/source/fake-daemon-script per
//                                   start (the last line repeats; "serve" without a script):
//       serve               serves GET /healthz on the daemon's pipe until its stop event is set,
//                           then exits 0
//       serve-ignore-stop   serves and never looks at the stop event
//       exit N              exits with N at once
//       crash               ends by SIGSEGV
//       sleep-exit MS N     waits MS milliseconds, then exits with N
//       exec PROGRAM ARG…   becomes PROGRAM with the arguments given (words split at spaces), so a
//                           demo's daemon serves the pipe in full
// Every daemon start appends "run <stop event name>" to <cwd>/fake-daemon-runs, writes its
// environment, one NAME=VALUE a line, to <cwd>/fake-daemon-env, and "extra <count of descriptors
// above 2> stdin <what descriptor 0 is>" to <cwd>/fake-daemon-handles.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_event.hpp"
#include "platform/pipe.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

extern char** environ;

namespace {

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The machine root the service runs under is the parent of its Windows folder.
void adopt_machine_root() {
  const char* windows = std::getenv("SystemRoot");
  if (windows == nullptr) return;
  fs::path parent = fs::path(windows).parent_path();
  if (!parent.empty() && parent != "/") ::setenv("QUELBY_MACHINE_ROOT", parent.c_str(), 1);
}

int make_venv(const fs::path& dir) {
  fs::create_directories(dir / "Scripts");
  fs::create_directories(dir / "Lib" / "site-packages");
  std::error_code ec;
  fs::copy_file(fs::read_symlink("/proc/self/exe"), dir / "Scripts" / "python.exe", ec);
  return ec ? 1 : 0;
}

int preflight() {
  auto lines = read_lines("source/fake-preflight");
  if (lines.empty()) return 0;
  for (std::size_t i = 1; i < lines.size(); ++i) std::cout << lines[i] << "\n";
  return std::atoi(lines[0].c_str());
}

constexpr auto connection_limit = std::chrono::milliseconds(2000);

int serve(bool honour_stop) {
  auto server = quelby::platform::PipeServer::create(R"(\\.\pipe\quelby-host-daemon)");
  if (!server) {
    std::cerr << "pipe: " << server.error().text() << std::endl;
    return 86;
  }
  std::atomic<bool> done{false};
  std::thread worker([&] {
    while (!done) {
      auto connection = server->accept(200ms);
      if (!connection) continue;
      // One connection at a time, each bounded: a client of any account that connects and says
      // nothing holds off the others for this long only.
      (void)connection->set_timeouts(connection_limit, connection_limit);
      char buffer[4096];
      (void)connection->read_some(std::span<char>(buffer, sizeof buffer));
      std::string body = R"({"auth_state":"ok","update_needed":"no"})";
      (void)connection->write_all("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
    }
  });
  const char* name = std::getenv("K2K_HOST_STOP_EVENT");
  std::optional<quelby::platform::NamedEvent> event;
  if (name != nullptr) {
    if (auto opened = quelby::platform::NamedEvent::open(name)) event = std::move(*opened);
  }
  for (;;) {
    if (honour_stop && event && event->wait_for(100ms)) break;
    std::this_thread::sleep_for(50ms);
  }
  done = true;
  server->stop();
  worker.join();
  return 0;
}

int run_daemon() {
  const char* event = std::getenv("K2K_HOST_STOP_EVENT");
  auto runs = read_lines("fake-daemon-runs");
  {
    std::ofstream out("fake-daemon-runs", std::ios::app);
    out << "run " << (event ? event : "") << "\n";
  }
  auto script = read_lines("source/fake-daemon-script");
  std::string action = script.empty() ? "serve" : script[std::min(runs.size(), script.size() - 1)];
  std::istringstream words(action);
  std::string verb;
  words >> verb;
  if (verb == "exit") {
    int code = 0;
    words >> code;
    return code;
  }
  if (verb == "crash") {
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
  }
  if (verb == "exec") {
    std::vector<std::string> words_left;
    for (std::string word; words >> word;) words_left.push_back(word);
    if (words_left.empty()) return 2;
    std::vector<char*> argv;
    for (auto& word : words_left) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    std::cerr << "exec " << words_left[0] << " failed\n";
    return 127;
  }
  if (verb == "sleep-exit") {
    int ms = 0, code = 0;
    words >> ms >> code;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return code;
  }
  return serve(verb != "serve-ignore-stop");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto has = [&](const std::string& word) { return std::find(args.begin(), args.end(), word) != args.end(); };
  if (has("host-daemon") && has("run")) {
    // What the service handed over: descriptors above the standard three (counted before this
    // program opens any), where standard input comes from, and the environment before this program
    // adds its own machine root.
    int extra = 0;
    for (int fd = 3; fd < 1024; ++fd) extra += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    std::error_code ec;
    auto stdin_target = fs::read_symlink("/proc/self/fd/0", ec);
    std::ofstream("fake-daemon-handles", std::ios::trunc) << "extra " << extra << " stdin " << stdin_target.string()
                                                          << "\n";
    std::ofstream env("fake-daemon-env", std::ios::trunc);
    for (char** e = environ; *e != nullptr; ++e) env << *e << "\n";
  }
  adopt_machine_root();
  if (has("venv") && !args.empty()) return make_venv(args.back());
  if (has("compileall")) return 0;
  if (has("host-daemon") && has("preflight")) return preflight();
  if (has("host-daemon") && has("run")) return run_daemon();
  std::cerr << "fake daemon: unknown arguments" << std::endl;
  return 2;
}
