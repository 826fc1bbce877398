// A stand-in for the Vizavuru Dizo runtime, started by the supervisor's tests as the runtime's
// interpreter (`python/python.exe -m coordinator`). It serves the health paths /readyz and /healthz
// over HTTP on COORDINATOR_HOST:COORDINATOR_PORT and does what it is told:
//   <working folder>/coordinator/stand-in.txt, read once at start, one instruction per line:
//     ready-after-ms N       /readyz answers 503 until N ms after the start, then 200
//     not-ready              /readyz always answers 503 (/healthz keeps answering 200)
//     hang                   accepts connections and never answers
//     no-listen              never listens
//     exit-after-ms N CODE   ends with CODE N ms after the start
//     recordings-active N    a recordings hold answers that N recordings are still going
//   <CELL_DATA_HOME_DIR>/stand-in-command, taken (and removed) whenever it appears:
//     exit CODE | hang | not-ready | ready
//     lose-keeper CODE       kills its parent (a job's keeper) and, once handed on, ends with CODE
// It also answers the management paths a runtime switch uses (recordings hold, snapshots, health)
// and the readiness proof when the header X-Cell-Management-Token carries CELL_MANAGEMENT_TOKEN
// (401 otherwise), and notes each such request as "<METHOD> <path>" in
// <CELL_DATA_HOME_DIR>/stand-in-management.log. A backup restore (POST
// /v1/cell/management/backups/restore with "Authorization: Bearer <token>") is read whole, with a
// length or chunked, and its size, SHA-256 and recovery key header are written to
// <CELL_DATA_HOME_DIR>/stand-in-restored.txt as "<size> <hex digest> <key>" before it is answered.
// When <CELL_DATA_HOME_DIR>/stand-in-restore-key exists, a restore whose recovery key header is
// not its first line cannot be decrypted: it is read whole, answered 400 and not noted.
// A host drain proof (POST /v1/cell/management/host-drain-proof) answers {"proof":"stand-in-drained"}
// with the request's body echoed as "request", like the readiness proof.
// A backup export (POST /v1/cell/management/backups/export with "Authorization: Bearer <token>")
// answers 1.5 MiB of stand-in ciphertext, the same bytes each time, and notes "<METHOD> <path>".
// At start it prints "stand-in started pid=<pid> release=<release> mode=<migration mode>
// sessions=<accept new sessions> tunnels=<accept agent tunnels>" and writes its environment, one
// NAME=VALUE per line, to <CELL_DATA_HOME_DIR>/stand-in-env.txt.
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "testing/eventually.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

struct Behaviour {
  long ready_after_ms = 0;
  bool not_ready = false;
  bool hang = false;
  bool no_listen = false;
  long exit_after_ms = -1;
  int exit_code = 0;
  long recordings_active = 0;
  long flood_bytes = 0;
};

Behaviour read_behaviour() {
  Behaviour b;
  std::ifstream in("coordinator/stand-in.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "ready-after-ms") words >> b.ready_after_ms;
    else if (word == "not-ready") b.not_ready = true;
    else if (word == "hang") b.hang = true;
    else if (word == "no-listen") b.no_listen = true;
    else if (word == "exit-after-ms") words >> b.exit_after_ms >> b.exit_code;
    else if (word == "recordings-active") words >> b.recordings_active;
    else if (word == "flood") words >> b.flood_bytes;
  }
  return b;
}

void take_command(Behaviour& b) {
  const std::string data_home = env("CELL_DATA_HOME_DIR");
  if (data_home.empty()) return;
  const auto path = std::filesystem::path(data_home) / "stand-in-command";
  std::ifstream in(path);
  if (!in) return;
  std::string word;
  in >> word;
  int code = 0;
  if (word == "exit" || word == "lose-keeper") in >> code;
  in.close();
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  if (word == "exit") std::exit(code);
  if (word == "lose-keeper") {
    // Held before the signal, and its parent then still: the kill reaches that very keeper.
    const pid_t keeper = ::getppid();
    const int held = static_cast<int>(::syscall(SYS_pidfd_open, keeper, 0));
    if (held >= 0 && ::getppid() == keeper) (void)::syscall(SYS_pidfd_send_signal, held, SIGKILL, nullptr, 0);
    if (held >= 0) ::close(held);
    (void)quelby::testing::eventually([&] { return ::getppid() != keeper; });
    std::exit(code);
  }
  if (word == "hang") b.hang = true;
  if (word == "not-ready") b.not_ready = true;
  if (word == "ready") b.not_ready = false;
}

void answer(int fd, int code, const std::string& body = "ok") {
  std::string reply = "HTTP/1.1 " + std::to_string(code) + (code == 200 ? " OK" : " Service Unavailable") +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

std::string header_value(const std::string& head, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const std::size_t at = head.find(key);
  if (at == std::string::npos) return "";
  const std::size_t start = at + key.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

// Reads the rest of a restore request whose head (and perhaps some body) is in `request`, hashing
// the body as it arrives.
void answer_restore(int fd, std::string request) {
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
    char more[1024];
    ssize_t got = ::recv(fd, more, sizeof more, 0);
    if (got <= 0) return;
    request.append(more, static_cast<std::size_t>(got));
  }
  const std::size_t head_end = request.find("\r\n\r\n");
  if (head_end == std::string::npos) return;
  const std::string head = request.substr(0, head_end + 2);
  std::string pending = request.substr(head_end + 4);
  if (header_value(head, "Authorization") != "Bearer " + env("CELL_MANAGEMENT_TOKEN")) return answer(fd, 401, "{}");
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto fill = [&](std::size_t want) {
    while (pending.size() < want) {
      char more[65536];
      ssize_t got = ::recv(fd, more, sizeof more, 0);
      if (got <= 0) return false;
      pending.append(more, static_cast<std::size_t>(got));
    }
    return true;
  };
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  unsigned long long size = 0;
  auto take = [&](unsigned long long length) {
    while (length > 0) {
      if (pending.empty() && !fill(1)) return false;
      std::size_t n = static_cast<std::size_t>(std::min<unsigned long long>(length, pending.size()));
      EVP_DigestUpdate(sha, pending.data(), n);
      pending.erase(0, n);
      size += n;
      length -= n;
    }
    return true;
  };
  bool whole = true;
  if (header_value(head, "Transfer-Encoding") == "chunked") {
    for (;;) {
      std::size_t line_end;
      while ((line_end = pending.find("\r\n")) == std::string::npos)
        if (!fill(pending.size() + 1)) return EVP_MD_CTX_free(sha);
      unsigned long long chunk = std::strtoull(pending.substr(0, line_end).c_str(), nullptr, 16);
      pending.erase(0, line_end + 2);
      if (chunk == 0) break;
      if (!take(chunk) || !fill(2)) {
        whole = false;
        break;
      }
      pending.erase(0, 2);
    }
  } else {
    whole = take(std::strtoull(header_value(head, "Content-Length").c_str(), nullptr, 10));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(sha, digest, &length);
  EVP_MD_CTX_free(sha);
  if (!whole) return;
  const std::filesystem::path required_key = std::filesystem::path(env("CELL_DATA_HOME_DIR")) / "stand-in-restore-key";
  if (std::filesystem::exists(required_key)) {
    std::string key;
    std::ifstream in(required_key);
    std::getline(in, key);
    if (key != header_value(head, "X-Quelby-Recovery-Key")) return answer(fd, 400, R"({"error":"backup_key_mismatch"})");
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    text.push_back(hex[digest[i] >> 4]);
    text.push_back(hex[digest[i] & 15]);
  }
  std::ofstream(std::filesystem::path(env("CELL_DATA_HOME_DIR")) / "stand-in-restored.txt")
      << size << " " << text << " " << header_value(head, "X-Quelby-Recovery-Key") << "\n";
  answer(fd, 200, R"({"restored":true})");
}

constexpr std::size_t export_size = 1536 * 1024;

void answer_export(int fd, std::string request) {
  // The small request is read whole first: closing on unread bytes would reset the answer.
  auto whole = [&] {
    const std::size_t end = request.find("\r\n\r\n");
    return end != std::string::npos &&
           request.size() >= end + 4 + std::strtoull(header_value(request, "Content-Length").c_str(), nullptr, 10);
  };
  while (!whole() && request.size() < 16384) {
    char more[1024];
    ssize_t got = ::recv(fd, more, sizeof more, 0);
    if (got <= 0) return;
    request.append(more, static_cast<std::size_t>(got));
  }
  const bool authorised = header_value(request, "Authorization") == "Bearer " + env("CELL_MANAGEMENT_TOKEN");
  if (!env("CELL_DATA_HOME_DIR").empty())
    std::ofstream(std::filesystem::path(env("CELL_DATA_HOME_DIR")) / "stand-in-management.log", std::ios::app)
        << "POST /v1/cell/management/backups/export" << (authorised ? "" : " unauthorised") << "\n";
  if (!authorised) return answer(fd, 401, "{}");
  std::string body(export_size, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 24);
  answer(fd, 200, body);
}

// Answers a management request; false when the request is not one.
bool answer_management(int fd, const std::string& request, const Behaviour& behaviour) {
  const std::size_t line_end = request.find("\r\n");
  const std::string line = request.substr(0, line_end);
  const std::size_t space = line.find(' ');
  const std::string method = line.substr(0, space);
  const std::string path = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
  if (!path.starts_with("/v1/cell/")) return false;
  const bool authorised = request.find("\r\nX-Cell-Management-Token: " + env("CELL_MANAGEMENT_TOKEN") + "\r\n") !=
                          std::string::npos;
  if (!env("CELL_DATA_HOME_DIR").empty())
    std::ofstream(std::filesystem::path(env("CELL_DATA_HOME_DIR")) / "stand-in-management.log", std::ios::app)
        << method << " " << path << (authorised ? "" : " unauthorised") << "\n";
  if (!authorised) answer(fd, 401, "{}");
  else if (method == "POST" && path == "/v1/cell/management/recordings/hold") answer(fd, 200, "{\"active\":" + std::to_string(behaviour.recordings_active) + "}");
  else if (method == "POST" && path == "/v1/cell/management/snapshots")
    answer(fd, 200, "{\"snapshot_id\":\"snap_" + std::to_string(::getpid()) + "\",\"verified_at\":1}");
  else if (method == "DELETE" && path.starts_with("/v1/cell/management/snapshots/")) answer(fd, 200, "{}");
  else if (method == "GET" && path == "/v1/cell/health") answer(fd, 200, R"({"activity":{}})");
  else if (method == "POST" && path == "/v1/cell/management/host-drain-proof")
    answer(fd, 200, R"({"proof":"stand-in-drained"})");
  else if (method == "POST" && path == "/v1/cell/management/host-ready-proof")
    answer(fd, 200, R"({"proof":"stand-in-ready","pid":)" + std::to_string(::getpid()) + "}");
  else answer(fd, 404, "{}");
  return true;
}

}  // namespace

int main() {
  const auto started = Clock::now();
  Behaviour behaviour = read_behaviour();
  std::cout << "stand-in started pid=" << ::getpid() << " release=" << env("CELL_RUNTIME_RELEASE")
            << " mode=" << env("CELL_MIGRATION_MODE") << " sessions=" << env("CELL_ACCEPT_NEW_SESSIONS")
            << " tunnels=" << env("CELL_ACCEPT_AGENT_TUNNELS") << std::endl;
  if (!env("CELL_DATA_HOME_DIR").empty()) {
    std::ofstream out(std::filesystem::path(env("CELL_DATA_HOME_DIR")) / "stand-in-env.txt");
    for (char** e = environ; *e; ++e) out << *e << "\n";
  }
  // A runtime that writes its log full: lines of 100 bytes, then one that says it is done.
  if (behaviour.flood_bytes > 0) {
    const std::string line = std::string(99, 'f') + "\n";
    for (long written = 0; written < behaviour.flood_bytes; written += 100) std::cout << line;
    std::cout << "flood done" << std::endl;
  }

  int listener = -1;
  if (!behaviour.no_listen) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(env("COORDINATOR_PORT").c_str())));
    ::inet_pton(AF_INET, env("COORDINATOR_HOST").c_str(), &address.sin_addr);
    // A restarted Cell may find its port still held for a moment: it tries again within the suite's
    // long bound (real time, not a count of tries, which a loaded machine stretches or shrinks), then
    // says why it ends.
    const bool bound = quelby::testing::eventually(
        [&] { return ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0; },
        quelby::testing::eventually_limit, std::chrono::milliseconds(50));
    if (!bound) {
      std::perror("bind: the port was still held at the end of the suite's long bound");
      return 3;
    }
    ::listen(listener, 16);
  }

  for (;;) {
    take_command(behaviour);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    if (behaviour.exit_after_ms >= 0 && elapsed >= behaviour.exit_after_ms) return behaviour.exit_code;
    if (listener < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, 50) != 1) continue;
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (behaviour.hang) continue;  // keeps the connection open and never answers
    // A client on a loaded machine may take its time between connecting and sending (an upload
    // that waits for its first downloaded bytes): closing early would reset what it sends then.
    timeval limit{10, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[1024];
    ssize_t got = ::recv(client, buffer, sizeof buffer - 1, 0);
    if (got > 0) {
      std::string request(buffer, static_cast<std::size_t>(got));
      const bool ready = !behaviour.not_ready && elapsed >= behaviour.ready_after_ms;
      if (request.starts_with("POST /v1/cell/management/backups/restore ")) answer_restore(client, request);
      else if (request.starts_with("POST /v1/cell/management/backups/export ")) answer_export(client, request);
      else if (answer_management(client, request, behaviour)) {
      } else if (request.starts_with("GET /healthz ")) answer(client, 200);
      else if (request.starts_with("GET /readyz ")) answer(client, ready ? 200 : 503);
      else answer(client, 404);
    }
    ::close(client);
  }
}
