/*
 * Serves HTTP/1.1 on a loopback port for tests, one request per connection, with bodies streamed
 * in pieces of at most 64 KiB in both directions. An acceptor thread hands each connection to a
 * thread of its own, which parses the head, hashes the body as it arrives, records the request,
 * calls the handler and sends its reply. The mutex guards the recorded requests and the open and
 * carried descriptors, which those threads share with the test's thread. A pause ends the threads
 * but keeps the listening socket and the connections that have sent nothing, so a resume can serve
 * them; a stop is final.
 */
#include "testing/streaming_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "platform/hex.hpp"

namespace quelby::testing {

namespace {

constexpr std::size_t kKeptPrefix = 64 * 1024;
constexpr std::size_t kMaxHead = 64 * 1024;

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void update(const char* data, std::size_t length) { EVP_DigestUpdate(ctx_, data, length); }
  // Finishes the digest, so it is called once, after the last update.
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(ctx_, out, &length);
    return platform::to_hex(std::span<const std::uint8_t>(out, length));
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Buffered reading from the connection.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // Up to `max` bytes; 0 at the end or on an error.
  std::size_t read_some(char* out, std::size_t max) {
    if (pos_ < buffer_.size()) {
      std::size_t n = std::min(max, buffer_.size() - pos_);
      std::memcpy(out, buffer_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    ssize_t n = ::recv(fd_, out, max, 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  // Takes one byte per read, so nothing past the line feed is consumed and the body that follows a
  // head stays in the socket for the next read. An end of stream before the line feed gives
  // nullopt, not a partial line.
  std::optional<std::string> line() {
    std::string out;
    char c;
    // The bound holds for each line, not for the head as a whole.
    while (out.size() < kMaxHead) {
      if (read_some(&c, 1) != 1) return std::nullopt;
      if (c == '\n') {
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return out;
      }
      out.push_back(c);
    }
    return std::nullopt;
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone into a false result; without it the send would raise
    // SIGPIPE and could end the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

// Names compare without regard to case, and the first match wins when a header is repeated.
std::optional<std::string> StreamedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  return std::nullopt;
}

StreamedReply StreamedReply::json(int status, std::string body) {
  StreamedReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

StreamedReply StreamedReply::generated_bytes(std::uint64_t length, std::uint32_t seed, bool chunked) {
  StreamedReply r;
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  r.generated = length;
  r.seed = seed;
  r.chunked = chunked;
  return r;
}

// Each byte depends only on its absolute offset and the seed, so the stream is the same however it
// is cut into pieces. With seed 0, offsets 0, 1 and 2 give 0x00, 0x9E and 0x3C, the top byte of
// each product.
void fill_generated(std::span<char> out, std::uint64_t offset, std::uint32_t seed) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint64_t x = (offset + i) * 0x9E3779B97F4A7C15ull + seed;
    out[i] = static_cast<char>(x >> 56);
  }
}

// The digest a client should get for a generated body of this length and seed, worked out a piece
// at a time so that a large length needs no large buffer.
std::string generated_sha256(std::uint64_t length, std::uint32_t seed) {
  Sha256 sha;
  std::vector<char> chunk(64 * 1024);
  for (std::uint64_t done = 0; done < length;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - done));
    fill_generated(std::span(chunk.data(), n), done, seed);
    sha.update(chunk.data(), n);
    done += n;
  }
  return sha.hex();
}

StreamingHttpServer::StreamingHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    std::abort();
  // The bind asked for port 0, so the kernel chose a free one; it has to be read back before
  // base_url can name it.
  socklen_t size = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
  register_pausable_fake(*this);
}

StreamingHttpServer::~StreamingHttpServer() { stop(); }

std::string StreamingHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<StreamedRequest> StreamingHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Called on the test's thread, as stop() is: no connection starts meanwhile, as the acceptor is
// joined before the connections' threads.
void StreamingHttpServer::pause() {
  if (stopping_ || paused_) return;
  // Both the accept loop and the connection threads watch this flag. The listening socket stays
  // open, so clients that connect during the pause wait in its backlog.
  halt_ = true;
  join_serving_threads(acceptor_, workers_, mutex_);
  paused_ = true;
}

void StreamingHttpServer::resume() {
  if (stopping_ || !paused_) return;
  paused_ = false;
  // Cleared before any thread starts: with it still set the accept loop would return at once.
  halt_ = false;
  for (int fd : take_under(mutex_, carried_)) workers_.emplace_back([this, fd] { serve(fd); });
  acceptor_ = std::thread([this] { accept_loop(); });
}

void StreamingHttpServer::stop() {
  // Lets the destructor follow an explicit stop without closing anything twice.
  if (stopping_.exchange(true)) return;
  unregister_pausable_fake(*this);
  halt_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before the workers are walked, since the acceptor is what adds to them.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  {
    // Under the lock a descriptor in the list cannot be closed and its number reused before the
    // shutdown, which wakes a thread blocked on it. The lock is dropped before the joins because
    // finish needs it.
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& worker : workers_)
    if (worker.joinable()) worker.join();
  // Connections parked by a pause have no thread left to close them.
  for (int fd : carried_) ::close(fd);
  carried_.clear();
}

void StreamingHttpServer::accept_loop() {
  while (!halt_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms time-out bounds how long a pause or stop waits for this loop to see the flag.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      break;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void StreamingHttpServer::serve(int fd) {
  Reader in(fd);
  StreamedRequest request;
  // Leaving the list and closing happen under one lock, which stop relies on; the descriptor must
  // not be used afterwards.
  auto finish = [&] {
    std::lock_guard lock(mutex_);
    std::erase(open_fds_, fd);
    ::close(fd);
  };
  if (!first_bytes_before_halt(fd, halt_)) {
    if (stopping_) return finish();
    std::lock_guard lock(mutex_);
    // Nothing was read yet, so a later serve can start afresh on the descriptor. It stays in
    // open_fds_ as well.
    carried_.push_back(fd);
    return;
  }
  auto first = in.line();
  if (!first) return finish();
  {
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is "/a?x=1" and the path
    // "/a".
    auto a = first->find(' ');
    auto b = first->find(' ', a + 1);
    if (a == std::string::npos || b == std::string::npos) return finish();
    request.method = first->substr(0, a);
    request.target = first->substr(a + 1, b - a - 1);
    request.path = request.target.substr(0, request.target.find('?'));
  }
  for (;;) {
    auto line = in.line();
    if (!line) return finish();
    if (line->empty()) break;
    auto colon = line->find(':');
    if (colon == std::string::npos) return finish();
    request.headers.emplace_back(line->substr(0, colon), trim(std::string_view(*line).substr(colon + 1)));
  }

  Sha256 sha;
  std::vector<char> chunk(64 * 1024);
  // Consumes exactly the given length, or returns false if the connection ends first. The hash and
  // size cover the whole body, while only its first 64 KiB is kept.
  auto take = [&](std::uint64_t length) -> bool {
    while (length > 0) {
      std::size_t n = in.read_some(chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length)));
      if (n == 0) return false;
      sha.update(chunk.data(), n);
      if (request.body_prefix.size() < kKeptPrefix)
        request.body_prefix.append(chunk.data(), std::min(n, kKeptPrefix - request.body_prefix.size()));
      request.body_size += n;
      length -= n;
    }
    return true;
  };
  auto encoding = request.header("Transfer-Encoding");
  if (encoding && encoding->find("chunked") != std::string::npos) {
    request.chunked = true;
    for (;;) {
      auto size_line = in.line();
      if (!size_line) return finish();
      // The size is hexadecimal and parsing stops at the first other character, so "1a;x" gives
      // 26.
      std::uint64_t size = std::strtoull(size_line->c_str(), nullptr, 16);
      if (size == 0) {
        while (auto trailer = in.line())
          if (trailer->empty()) break;
        break;
      }
      // The extra line read consumes the line break that closes the chunk's data.
      if (!take(size) || !in.line()) return finish();
    }
  } else if (auto length = request.header("Content-Length")) {
    if (!take(std::strtoull(length->c_str(), nullptr, 10))) return finish();
  }
  request.body_sha256 = sha.hex();
  {
    // Recorded before the handler runs, so a client that has its reply can count on finding the
    // request in requests(). One cut off midway is not recorded.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }

  // Runs on the connection's thread without the lock, so handlers for different connections may
  // overlap.
  StreamedReply reply = handler_(request);
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
  const std::uint64_t length = reply.generated ? *reply.generated : reply.body.size();
  if (reply.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (!reply.close_delimited) {
    head += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  if (!send_all(fd, head)) return finish();
  // The head still announces the full length: with 1000 bytes and a cut after 300, the client is
  // told 1000 and gets 300.
  std::uint64_t limit = reply.cut_after ? std::min(*reply.cut_after, length) : length;
  for (std::uint64_t sent = 0; sent < limit;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), limit - sent));
    if (reply.generated)
      fill_generated(std::span(chunk.data(), n), sent, reply.seed);
    else
      std::memcpy(chunk.data(), reply.body.data() + sent, n);
    std::string_view data(chunk.data(), n);
    if (reply.chunked) {
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      if (!send_all(fd, size_line) || !send_all(fd, data) || !send_all(fd, "\r\n")) return finish();
    } else if (!send_all(fd, data)) {
      return finish();
    }
    sent += n;
  }
  // A cut reply omits the final chunk, so the client can tell that the body is incomplete.
  if (reply.chunked && !reply.cut_after) send_all(fd, "0\r\n\r\n");
  ::shutdown(fd, SHUT_WR);
  // Let the client read everything before the connection goes; a pause or a stop ends it at once,
  // as the whole answer was sent.
  char drain[256];
  while (first_bytes_before_halt(fd, halt_) && ::recv(fd, drain, sizeof drain, 0) > 0) {
  }
  finish();
}

}  // namespace quelby::testing
