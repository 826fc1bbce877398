// `quelby-test-child`: a small program that tests start as a child process. It runs its
// arguments as a list of commands, in order (see testing/child_program.hpp).
#include <dirent.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

int to_int(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    std::fprintf(stderr, "quelby-test-child: not a number: %.*s\n", static_cast<int>(text.size()), text.data());
    std::exit(2);
  }
  return value;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      std::exit(3);
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
}

std::string hex_decode(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    unsigned value = 0;
    std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

[[noreturn]] void hang() {
  for (;;) ::pause();
}

// Starts `count` threads that wait for ever, each on a small stack; false when one could not start.
bool start_threads(int count) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  ::pthread_attr_setstacksize(&attributes, 64 * 1024);
  bool started = true;
  for (int i = 0; i < count && started; ++i) {
    pthread_t thread;
    started = ::pthread_create(&thread, &attributes, [](void*) -> void* { hang(); }, nullptr) == 0;
  }
  ::pthread_attr_destroy(&attributes);
  return started;
}

std::string open_fds() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) std::exit(4);
  int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    int fd = to_int(name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::string text;
  for (int fd : fds) text += (text.empty() ? "" : " ") + std::to_string(fd);
  return text + "\n";
}

std::string link_target(const std::string& path) {
  char buffer[4096];
  ssize_t length = ::readlink(path.c_str(), buffer, sizeof(buffer) - 1);
  return length < 0 ? std::string("<none>") : std::string(buffer, static_cast<size_t>(length));
}

// Reads one request: the header block and as many body bytes as its Content-Length says.
std::string read_request(int fd) {
  std::string request;
  size_t body_start = std::string::npos;
  size_t wanted = 0;
  char buffer[4096];
  for (;;) {
    if (body_start != std::string::npos && request.size() >= body_start + wanted) break;
    ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got <= 0) break;
    request.append(buffer, static_cast<size_t>(got));
    if (body_start == std::string::npos) {
      auto end = request.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body_start = end + 4;
      std::string head = request.substr(0, end);
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto at = head.find("\r\ncontent-length:");
      if (at != std::string::npos) {
        size_t digits = head.find_first_not_of(' ', at + 17);
        wanted = std::strtoul(head.c_str() + digits, nullptr, 10);
      }
    }
  }
  return request;
}

// Serves a bound pipe socket as another account: drops to UID, listens, and answers every
// request with ANSWER; each request is reported on standard output as "<length>\n<bytes>".
[[noreturn]] void serve_foreign_pipe(int socket, uid_t uid, const std::string& answer) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) std::exit(6);
  // Listening after the switch makes the new account the one that clients see serving the pipe.
  // Clients queue while one is served, as they would for a free instance of a daemon serving
  // several at once: with no queue a client arriving before the last one was taken saw "busy".
  if (::listen(socket, 16) != 0) std::exit(7);
  write_all(1, "listening\n");
  for (;;) {
    int client = ::accept(socket, nullptr, nullptr);
    if (client < 0) continue;
    std::string request = read_request(client);
    write_all(1, std::to_string(request.size()) + "\n" + request);
    ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(client);
  }
}

// Listens on a socket named NAME in FOLDER, bound through a descriptor of the folder
// ("/proc/self/fd/N/NAME", as a server binds a long path) that stays open.
void listen_at(const std::string& folder, const std::string& name) {
  int folder_fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = "/proc/self/fd/" + std::to_string(folder_fd) + "/" + name;
  if (folder_fd < 0 || socket < 0 || path.size() >= sizeof(address.sun_path)) std::exit(8);
  path.copy(address.sun_path, path.size());
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(socket, 1) != 0) {
    std::exit(9);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto need = [&](size_t i, size_t count) {
    if (i + count >= args.size()) {
      std::fprintf(stderr, "quelby-test-child: %s needs %zu argument(s)\n", argv[i + 1], count);
      std::exit(2);
    }
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view command = args[i];
    if (command == "print-lines") {
      need(i, 1);
      int count = to_int(args[++i]);
      for (int line = 1; line <= count; ++line) write_all(1, "line " + std::to_string(line) + "\n");
    } else if (command == "print-bytes") {
      need(i, 1);
      write_all(1, hex_decode(args[++i]));
    } else if (command == "print") {
      need(i, 1);
      write_all(1, std::string(args[++i]) + "\n");
    } else if (command == "stderr") {
      need(i, 1);
      write_all(2, std::string(args[++i]) + "\n");
    } else if (command == "write-fd") {
      need(i, 2);
      int fd = to_int(args[++i]);
      write_all(fd, std::string(args[++i]) + "\n");
    } else if (command == "print-env") {
      need(i, 1);
      const char* value = std::getenv(std::string(args[++i]).c_str());
      write_all(1, (value != nullptr ? std::string(value) : std::string("<unset>")) + "\n");
    } else if (command == "print-env-count") {
      size_t count = 0;
      for (char** entry = environ; *entry != nullptr; ++entry) ++count;
      write_all(1, std::to_string(count) + "\n");
    } else if (command == "print-cwd") {
      write_all(1, link_target("/proc/self/cwd") + "\n");
    } else if (command == "print-stdin-target") {
      write_all(1, link_target("/proc/self/fd/0") + "\n");
    } else if (command == "echo-stdin") {
      char buffer[4096];
      for (;;) {
        ssize_t got = ::read(0, buffer, sizeof(buffer));
        if (got <= 0) break;
        write_all(1, std::string_view(buffer, static_cast<size_t>(got)));
      }
    } else if (command == "print-pid") {
      write_all(1, std::to_string(::getpid()) + " " + std::to_string(::getppid()) + "\n");
    } else if (command == "list-fds") {
      write_all(1, open_fds());
    } else if (command == "sleep-ms") {
      need(i, 1);
      ::usleep(static_cast<useconds_t>(to_int(args[++i])) * 1000);
    } else if (command == "exit") {
      need(i, 1);
      return to_int(args[++i]);
    } else if (command == "raise") {
      need(i, 1);
      ::raise(to_int(args[++i]));
    } else if (command == "serve-foreign-pipe") {
      need(i, 3);
      int socket = to_int(args[i + 1]);
      auto uid = static_cast<uid_t>(to_int(args[i + 2]));
      serve_foreign_pipe(socket, uid, hex_decode(args[i + 3]));
    } else if (command == "listen-at") {
      need(i, 2);
      listen_at(std::string(args[i + 1]), std::string(args[i + 2]));
      i += 2;
    } else if (command == "start-threads") {
      need(i, 1);
      if (!start_threads(to_int(args[i + 1]))) return 6;
      i += 1;
    } else if (command == "hang") {
      hang();
    } else if (command == "spawn-grandchild-and-hang") {
      pid_t child = ::fork();
      if (child < 0) return 5;
      if (child == 0) {
        // The grandchild keeps no stream of ours open, so readers of our output see its end
        // when we exit.
        ::close(0);
        ::close(1);
        ::close(2);
        hang();
      }
      write_all(1, "grandchild " + std::to_string(child) + "\n");
      hang();
    } else {
      std::fprintf(stderr, "quelby-test-child: unknown command %s\n", argv[i + 1]);
      return 2;
    }
  }
  return 0;
}
