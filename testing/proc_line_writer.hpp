// Another process of the account speaking on a program's lines: while it lives, a thread of this
// test process (a process of the same account as what the test starts, as a program the owner runs
// is) watches the processes below it whose command line holds `marker` and, into every descriptor of theirs
// it can open again through /proc/PID/fd for writing (a pipe's end, either end), writes `word`
// once. A pair of sockets cannot be opened there: a program whose lines are sockets gets no word.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quelby::testing {

class ProcLineWriter {
 public:
  ProcLineWriter(std::string marker, std::string word)
      : marker_(std::move(marker)), word_(std::move(word)), watcher_([this](std::stop_token stop) { watch(stop); }) {}
  ~ProcLineWriter() { watcher_.request_stop(); }
  ProcLineWriter(const ProcLineWriter&) = delete;
  ProcLineWriter& operator=(const ProcLineWriter&) = delete;

  // Whether a process with the marker was seen with descriptors beyond its standard three, which
  // the writer then tried: without it the test proves nothing.
  bool saw_the_program() const { return saw_.load(); }
  // How many descriptors took the word.
  int lines_written() const { return written_.load(); }

 private:
  // Read with the system's calls: the read of a process that ended meanwhile fails (ESRCH), which
  // a stream's buffer throws through an iterator, ending the test from this thread.
  static bool command_line_holds(const std::filesystem::path& process, const std::string& marker) {
    const int fd = ::open((process / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string line;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return line.find(marker) != std::string::npos;
  }

  // The children of `pid`'s threads, as the kernel lists them.
  static std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> found;
    std::error_code ec;
    const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
    for (std::filesystem::directory_iterator task(tasks, ec), end; !ec && task != end; task.increment(ec)) {
      std::ifstream in(task->path() / "children");
      for (pid_t child = 0; in >> child;) found.push_back(child);
    }
    return found;
  }

  // Every descriptor of `pid` beyond stdin and stderr that is no file is tried once.
  void speak_into(pid_t pid, std::set<std::pair<pid_t, std::string>>& tried) {
    std::error_code fd_error;
    const auto fds = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
    for (std::filesystem::directory_iterator fd(fds, fd_error), end; !fd_error && fd != end; fd.increment(fd_error)) {
      std::error_code link_error;
      const std::string target = std::filesystem::read_symlink(fd->path(), link_error).string();
      if (link_error || target.starts_with("/")) continue;  // a file: none of the program's lines
      const std::string number = fd->path().filename().string();
      if (number == "0" || number == "2") continue;
      if (number != "1") saw_ = true;
      if (!tried.insert({pid, target}).second) continue;
      const int opened = ::open(fd->path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (opened < 0) continue;
      if (::write(opened, word_.data(), word_.size()) == static_cast<ssize_t>(word_.size())) ++written_;
      ::close(opened);
    }
  }

  void watch(const std::stop_token& stop) {
    // A pipe whose reader is gone answers EPIPE here, never a signal that ends the test.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    std::set<std::pair<pid_t, std::string>> tried;
    while (!stop.stop_requested()) {
      std::vector<pid_t> below = children_of(::getpid());
      for (std::size_t at = 0; at < below.size() && below.size() < 4096; ++at) {
        const pid_t pid = below[at];
        for (pid_t child : children_of(pid)) below.push_back(child);
        if (command_line_holds(std::filesystem::path("/proc") / std::to_string(pid), marker_)) speak_into(pid, tried);
      }
      std::this_thread::yield();
    }
  }

  std::string marker_;
  std::string word_;
  std::atomic<bool> saw_{false};
  std::atomic<int> written_{0};
  std::jthread watcher_;
};

}  // namespace quelby::testing
