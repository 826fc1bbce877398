#include "testing/pipe_daemon.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

#include "testing/child_program.hpp"
#include "testing/eventually.hpp"

namespace quelby::testing {
namespace {

// A request larger than this is a broken client; stop reading.
constexpr size_t max_request_bytes = 16 * 1024 * 1024;
constexpr auto hold_wait_limit = quelby::testing::eventually_limit;

bool equal_no_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

size_t content_length(const RecordedRequest& request) {
  auto value = request.header("Content-Length");
  if (!value) return 0;
  return static_cast<size_t>(std::strtoull(value->c_str(), nullptr, 10));
}

// Reads one request: the header block, then the body its Content-Length announces.
std::string read_request(platform::PipeConnection& connection) {
  std::string raw;
  char chunk[8192];
  std::optional<size_t> total;
  while (raw.size() < max_request_bytes && (!total || raw.size() < *total)) {
    auto got = connection.read_some(std::span<char>(chunk, sizeof(chunk)));
    if (!got || *got == 0) break;
    raw.append(chunk, *got);
    if (!total) {
      auto end = raw.find("\r\n\r\n");
      if (end != std::string::npos) total = end + 4 + content_length(parse_request(raw.substr(0, end + 4)));
    }
  }
  return raw;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_no_case(key, name)) return value;
  }
  return std::nullopt;
}

RecordedRequest parse_request(std::string raw) {
  RecordedRequest request;
  auto end = raw.find("\r\n\r\n");
  std::string_view head(raw.data(), end == std::string::npos ? raw.size() : end);
  if (end != std::string::npos) request.body = raw.substr(end + 4);
  size_t line_start = 0;
  bool first = true;
  while (line_start <= head.size()) {
    auto line_end = head.find("\r\n", line_start);
    std::string_view line = head.substr(line_start, line_end == std::string_view::npos ? head.npos
                                                                                       : line_end - line_start);
    if (first) {
      std::istringstream words{std::string(line)};
      words >> request.method >> request.path >> request.version;
      first = false;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      request.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    if (line_end == std::string_view::npos) break;
    line_start = line_end + 2;
  }
  request.raw = std::move(raw);
  return request;
}

std::string http_answer(int status, std::string_view body, std::string_view reason,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string answer = "HTTP/1.0 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& [name, value] : headers) answer += name + ": " + value + "\r\n";
  answer += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  answer += body;
  return answer;
}

// ---- PipeDaemon ---------------------------------------------------------------------------

PipeDaemon::PipeDaemon(Options options) : options_(std::move(options)), answer_(options_.answer) {}

std::expected<std::unique_ptr<PipeDaemon>, std::string> PipeDaemon::start(Options options) {
  std::unique_ptr<PipeDaemon> daemon(new PipeDaemon(std::move(options)));
  auto started = daemon->options_.foreign_owner ? daemon->start_foreign() : daemon->start_local();
  if (!started) return std::unexpected(started.error());
  return daemon;
}

PipeDaemon::~PipeDaemon() { stop(); }

std::expected<void, std::string> PipeDaemon::start_local() {
  auto server = platform::PipeServer::create(options_.pipe_name, {.max_instances = options_.max_instances});
  if (!server) return std::unexpected("couldn't create the fake daemon's pipe: " + server.error().text());
  server_ = std::move(*server);
  acceptor_ = std::thread([this] { accept_loop(); });
  register_pausable_fake(*this);
  return {};
}

std::expected<void, std::string> PipeDaemon::start_foreign() {
  if (::geteuid() != 0) return std::unexpected(std::string("a pipe served by another account needs root"));
  // In the serving account's own pipe folder, as that account's server would put it.
  auto name = platform::pipe_base_name(options_.pipe_name);
  if (!name) return std::unexpected("bad pipe name: " + name.error().text());
  auto folder = platform::account_pipe_folder(options_.foreign_uid, /*create=*/true);
  if (!folder || !*folder) return std::unexpected(std::string("couldn't make the other account's pipe folder"));
  const std::optional<std::filesystem::path> path = **folder / *name;
  int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return std::unexpected("couldn't make a socket: " + platform::last_os_error().text());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = path->string();
  if (text.size() >= sizeof(address.sun_path)) {
    ::close(socket);
    return std::unexpected("pipe path too long: " + text);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  ::unlink(text.c_str());
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    auto error = platform::last_os_error();
    ::close(socket);
    return std::unexpected("couldn't bind the fake daemon's pipe: " + error.text());
  }
  foreign_socket_path_ = *path;
  // The socket file belongs to the serving account too, as a pipe created by it would.
  [[maybe_unused]] int owned = ::chown(text.c_str(), options_.foreign_uid, options_.foreign_uid);
  ::chmod(text.c_str(), 0666);

  platform::ProcessOptions child;
  child.program = test_child_path();
  child.args = ChildCommands().serve_foreign_pipe(socket, options_.foreign_uid, answer_).args();
  child.stdout_target = platform::StdioTarget::pipe();
  child.inherited_fds = {socket};
  child.new_process_group = true;
  auto process = platform::start_process(child);
  ::close(socket);
  if (!process) return std::unexpected("couldn't start the foreign server: " + process.error().text());
  foreign_ = std::move(*process);

  // Wait for "listening", so that no client meets a bound socket nobody listens on.
  std::string line;
  for (char c = 0; c != '\n';) {
    if (::read(foreign_->stdout_pipe(), &c, 1) != 1) break;
    if (c != '\n') line.push_back(c);
  }
  if (line != "listening") {
    stop();
    return std::unexpected(std::string("the foreign server did not start"));
  }
  foreign_reader_ = std::thread([this] { collect_foreign_reports(); });
  return {};
}

void PipeDaemon::collect_foreign_reports() {
  int fd = foreign_->stdout_pipe();
  std::string buffer;
  char chunk[8192];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof(chunk));
    if (got <= 0) return;
    buffer.append(chunk, static_cast<size_t>(got));
    for (;;) {
      auto newline = buffer.find('\n');
      if (newline == std::string::npos) break;
      size_t length = std::strtoull(buffer.substr(0, newline).c_str(), nullptr, 10);
      if (buffer.size() < newline + 1 + length) break;
      std::string raw = buffer.substr(newline + 1, length);
      buffer.erase(0, newline + 1 + length);
      if (!raw.empty()) record(parse_request(std::move(raw)));
    }
  }
}

void PipeDaemon::accept_loop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || pausing_) return;
    }
    // Each wait is bounded, so that a pause ends it without stopping the pipe.
    auto connection = server_->accept(std::chrono::milliseconds(100));
    if (!connection) {
      if (connection.error().code == platform::win_error::operation_aborted) return;
      if (connection.error().code != platform::win_error::timeout) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // Connections are served at once, as the daemon's HTTP server does: by a kept thread that is
    // idle, or by a new one when none is. One accepted as a pause began is served before it ends.
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    open_fds_.insert(connection->native_handle());
    waiting_.push_back(std::move(*connection));
    if (idle_workers_ >= waiting_.size()) {
      connection_waiting_.notify_one();
    } else {
      workers_.emplace_back([this] { serve_connections(); });
    }
  }
}

void PipeDaemon::serve_connections() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_workers_;
    connection_waiting_.wait(lock, [this] { return stopping_ || pausing_ || !waiting_.empty(); });
    --idle_workers_;
    if (waiting_.empty()) return;
    platform::PipeConnection connection = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    serve(std::move(connection));
    lock.lock();
  }
}

void PipeDaemon::serve(platform::PipeConnection connection) {
  std::unique_lock unread_lock(mutex_);
  if (mode_ == Mode::unread) return hold_unanswered(std::move(connection), unread_lock);
  unread_lock.unlock();
  if (!first_bytes_before_halt(connection.native_handle(), halt_)) {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      unasked_.push_back(std::move(connection));
      return;
    }
    open_fds_.erase(connection.native_handle());
    connection.close();
    return;
  }
  std::string raw = read_request(connection);
  // A connection that sent nothing (a holder, or a client that gave up) gets no answer.
  if (!raw.empty()) {
    RecordedRequest request = parse_request(std::move(raw));
    std::unique_lock lock(mutex_);
    Mode mode = mode_;
    auto handler = handler_;
    std::string answer = answer_;
    lock.unlock();
    if (handler) answer = handler(request);
    if (options_.record_requests) record(std::move(request));

    switch (mode) {
      case Mode::answer: (void)connection.write_all(answer); break;
      case Mode::close_mid_answer:
        (void)connection.write_all(std::string_view(answer).substr(0, answer.size() / 2));
        break;
      case Mode::unread:  // taken before the read
      case Mode::silent:
        lock.lock();
        return hold_unanswered(std::move(connection), lock);
    }
  }
  std::lock_guard lock(mutex_);
  open_fds_.erase(connection.native_handle());
  connection.close();
}

void PipeDaemon::hold_unanswered(platform::PipeConnection connection, std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [this] { return stopping_ || pausing_; });
  if (!stopping_) {
    held_.push_back(std::move(connection));
    return;
  }
  open_fds_.erase(connection.native_handle());
  connection.close();
}

// Called on the test's thread, as stop() is.
void PipeDaemon::pause() {
  {
    std::lock_guard lock(mutex_);
    if (!server_ || stopping_ || pausing_) return;
    pausing_ = true;
    halt_ = true;
    changed_.notify_all();
    connection_waiting_.notify_all();
  }
  join_serving_threads(acceptor_, workers_, mutex_);
  std::lock_guard lock(mutex_);
  paused_ = true;
}

void PipeDaemon::resume() {
  std::lock_guard lock(mutex_);
  if (!paused_ || stopping_) return;
  paused_ = false;
  pausing_ = false;
  halt_ = false;
  for (auto& connection : unasked_)
    workers_.emplace_back([this, kept = std::make_shared<platform::PipeConnection>(std::move(connection))] {
      serve(std::move(*kept));
    });
  unasked_.clear();
  for (auto& connection : held_)
    workers_.emplace_back([this, kept = std::make_shared<platform::PipeConnection>(std::move(connection))]() mutable {
      std::unique_lock held_lock(mutex_);
      hold_unanswered(std::move(*kept), held_lock);
    });
  held_.clear();
  acceptor_ = std::thread([this] { accept_loop(); });
}

void PipeDaemon::record(RecordedRequest request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
  changed_.notify_all();
}

void PipeDaemon::stop() {
  unregister_pausable_fake(*this);
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    halt_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    changed_.notify_all();
    connection_waiting_.notify_all();
  }
  holders_.clear();
  if (server_) server_->stop();
  join_serving_threads(acceptor_, workers_, mutex_);
  {
    // Accepted but never served: ended unanswered.
    std::lock_guard lock(mutex_);
    waiting_.clear();
    held_.clear();
    unasked_.clear();
    open_fds_.clear();
  }
  server_.reset();

  if (foreign_) {
    (void)foreign_->kill(SIGKILL);
    (void)foreign_->wait();
    if (foreign_reader_.joinable()) foreign_reader_.join();
    foreign_.reset();
    ::unlink(foreign_socket_path_.c_str());
  }
}

void PipeDaemon::set_mode(Mode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

void PipeDaemon::set_answer(std::string raw_answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(raw_answer);
  handler_ = nullptr;
}

void PipeDaemon::set_handler(std::function<std::string(const RecordedRequest&)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::expected<void, std::string> PipeDaemon::hold_all_instances() {
  if (!server_) return std::unexpected(std::string("only a locally served pipe can be held busy"));
  for (size_t i = holders_.size(); i < options_.max_instances; ++i) {
    auto holder = platform::connect_pipe(options_.pipe_name, hold_wait_limit);
    if (!holder) return std::unexpected("couldn't take a pipe instance: " + holder.error().text());
    holders_.push_back(std::move(*holder));
  }
  auto deadline = std::chrono::steady_clock::now() + hold_wait_limit;
  while (!server_->all_instances_busy()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(std::string("the pipe's instances did not all become busy"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

void PipeDaemon::release_instances() { holders_.clear(); }

std::vector<RecordedRequest> PipeDaemon::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool PipeDaemon::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

}  // namespace quelby::testing
