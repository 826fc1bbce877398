#include "testing/foreign_listener.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <utility>
#include "platform/proc_files.hpp"
#include "platform/process_facts.hpp"
#include "testing/eventually.hpp"
#include "testing/test_fork.hpp"

#include "testing/quiet_writes.hpp"
#include "testing/ready_within.hpp"

namespace quelby::testing {
namespace {

constexpr std::size_t record_capacity = 8u << 20;

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // A client that went away, or a test that stopped reading the report, fails the write (EPIPE),
    // without SIGPIPE. (The report is a pipe: a send would fail there at once.)
    ssize_t n = quelby::testing::write_without_sigpipe(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The length a request's head announces for its body; 0 when none.
std::size_t announced_length(const char* head, std::size_t size) {
  static const char name[] = "content-length:";
  const std::size_t name_size = sizeof name - 1;
  for (std::size_t i = 0; i + name_size <= size; ++i) {
    std::size_t j = 0;
    while (j < name_size && std::tolower(static_cast<unsigned char>(head[i + j])) == name[j]) ++j;
    if (j < name_size) continue;
    std::size_t at = i + name_size;
    while (at < size && head[at] == ' ') ++at;
    std::size_t length = 0;
    while (at < size && head[at] >= '0' && head[at] <= '9') length = length * 10 + static_cast<std::size_t>(head[at++] - '0');
    return length;
  }
  return 0;
}

// Reads one request (head and announced body) into `record`, then answers it.
void serve_connection(int connection, const std::string& answer, char* record, std::size_t& recorded) {
  const std::size_t start = recorded;
  std::size_t wanted = 0;
  bool head_done = false;
  char buffer[65536];
  // A client that never sends cannot hold the listener past the suite's long bound; one that a loaded
  // machine holds back is waited for as long as a test waits for anything.
  const auto deadline = eventually_deadline();
  for (;;) {
    if (head_done && recorded - start >= wanted) break;
    if (!ready_within(connection, POLLIN, deadline)) break;
    ssize_t n = ::read(connection, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t take = std::min(static_cast<std::size_t>(n), record_capacity - recorded);
    std::memcpy(record + recorded, buffer, take);
    recorded += take;
    if (!head_done) {
      std::string_view seen(record + start, recorded - start);
      std::size_t end = seen.find("\r\n\r\n");
      if (end != std::string_view::npos) {
        head_done = true;
        wanted = end + 4 + announced_length(record + start, end);
      }
    }
  }
  (void)write_all(connection, answer.data(), answer.size());
}

[[noreturn]] void run_listener(uid_t uid, std::uint16_t port, const std::string& answer, int control, int report) {
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  (void)::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  std::uint16_t bound = 0;
  if (listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::listen(listener, 16) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    bound = ntohs(address.sin_port);
  }
  (void)write_all(report, reinterpret_cast<const char*>(&bound), sizeof bound);
  if (bound == 0) ::_exit(3);
  static char record[record_capacity];
  std::size_t recorded = 0;
  for (;;) {
    pollfd waits[2] = {{listener, POLLIN, 0}, {control, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (waits[1].revents != 0) break;
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    serve_connection(connection, answer, record, recorded);
    ::close(connection);
  }
  (void)write_all(report, record, recorded);
  ::_exit(0);
}

}  // namespace

std::optional<ForeignListener> ForeignListener::start(uid_t uid, std::uint16_t port, std::string answer) {
  if (::geteuid() != 0) return std::nullopt;
  int control[2];
  int report[2];
  if (::pipe2(control, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(control[0]);
    ::close(control[1]);
    return std::nullopt;
  }
  pid_t pid = quelby::testing::fork_test_child(quelby::testing::ChildRuns::system_calls);
  if (pid == 0) {
    ::close(control[1]);
    ::close(report[0]);
    run_listener(uid, port, answer, control[0], report[1]);
  }
  ::close(control[0]);
  ::close(report[1]);
  ForeignListener listener(pid, control[1], report[0], 0);
  if (pid < 0) return std::nullopt;
  std::uint16_t bound = 0;
  std::size_t got = 0;
  while (got < sizeof bound) {
    ssize_t n = ::read(report[0], reinterpret_cast<char*>(&bound) + got, sizeof bound - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != sizeof bound || bound == 0) return std::nullopt;
  listener.port_ = bound;
  return listener;
}

ForeignListener::ForeignListener(ForeignListener&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      control_(std::exchange(other.control_, -1)),
      report_(std::exchange(other.report_, -1)),
      port_(other.port_) {}

ForeignListener::~ForeignListener() { (void)stop(); }

std::string ForeignListener::stop() {
  std::string received;
  if (control_ >= 0) ::close(std::exchange(control_, -1));
  if (report_ >= 0) {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(report_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(std::exchange(report_, -1));
  }
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  return received;
}

namespace {

// Whether the sleeper has reached its sleep, as the system call it waits in tells; true also where
// the kernel shows none (nothing to wait for then). Until then its loader opens and closes the
// libraries it maps, and a walk of its descriptors (what a probe asks to know the listener is the
// job's) meets a descriptor gone by its read at each pass and is cut short: a look the program
// rightly answers "not known", which a test that asks once would take for a bundle not ready.
bool reached_its_sleep(pid_t own) {
  const pid_t shown = platform::shown_id_of_own(own, platform::proc_table_view());
  const platform::ProcPath path = platform::proc_path(shown, "syscall");
  if (shown <= 0 || !path.fits) return true;
  char text[256];
  const std::size_t size = platform::read_proc_file(path.text, text, sizeof text - 1);
  if (size == 0) return true;
  text[size] = '\0';
  char* end = nullptr;
  const long call = std::strtol(text, &end, 10);
  if (end == text) return false;  // "running", or "-1" and more: not asleep yet
  return call == SYS_clock_nanosleep || call == SYS_nanosleep;
}

}  // namespace

bool wait_for_its_sleep(const platform::Process& sleeper) {
  return eventually([&] { return reached_its_sleep(sleeper.pid()); });
}

platform::OsResult<platform::Process> start_sleeper_in_job(platform::Job& job, int listener) {
  platform::ProcessOptions options;
  options.program = "/bin/sleep";
  options.args = {"600"};
  options.job = &job;
  if (listener >= 0) options.inherited_fds = {listener};
  auto started = platform::start_process(options);
  if (started) (void)wait_for_its_sleep(*started);
  return started;
}

}  // namespace quelby::testing
