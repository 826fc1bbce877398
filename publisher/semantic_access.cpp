#include "publisher/semantic_access.hpp"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "host/foundation/unicode.hpp"
#include "publisher/child_environment.hpp"
#include "publisher/publisher_log.hpp"

namespace quelby::publisher {

using json = nlohmann::json;

namespace {

constexpr size_t max_node_or_action = 64;
constexpr size_t max_snapshot_nodes = 512;

void access_event(const char* state) { publisher_event("semantic_access", {{"state", state}}); }

}  // namespace

void SemanticController::set_publisher(Publish publish) {
  std::lock_guard lock(mu_);
  publish_ = std::move(publish);
}

void SemanticController::status(const std::string& identity, const std::string& reason) {
  Publish publish;
  {
    std::lock_guard lock(mu_);
    publish = publish_;
  }
  if (!publish || identity.empty()) return;
  publish(identity, json{{"type", "semantic_status"}, {"protocol", 1}, {"granted", false}, {"reason", reason}}.dump());
}

void SemanticController::release_locked() {
  owner_.clear();
  window_ = 0;
  ++generation_;
  pending_.clear();
}

bool SemanticController::handle(const std::string& identity, const std::string& payload, std::int64_t now_unix) {
  auto message = json::parse(payload, nullptr, false);
  std::string kind;
  if (message.is_object() && message.contains("kind") && message["kind"].is_string()) kind = message["kind"];
  if (!kind.starts_with("semantic_")) return false;
  if (identity.empty()) return true;

  if (kind == "semantic_release") {
    bool released = false;
    {
      std::lock_guard lock(mu_);
      if (owner_ == identity) {
        release_locked();
        released = true;
      }
    }
    if (released) {
      status(identity, "released");
      access_event("released");
    }
    return true;
  }
  if (now_unix >= consent_until_) {
    {
      std::lock_guard lock(mu_);
      if (owner_ == identity) release_locked();
    }
    status(identity, "local_consent_required");
    return true;
  }

  std::int64_t protocol = 0;
  std::uint32_t window = 0;
  std::uint64_t generation = 0;
  std::string node, action;
  try {
    protocol = message.value("protocol", std::int64_t{0});
    if (message.contains("window")) window = message["window"].get<std::uint32_t>();
    if (message.contains("generation")) generation = message["generation"].get<std::uint64_t>();
    if (message.contains("node")) node = message["node"].get<std::string>();
    if (message.contains("action")) action = message["action"].get<std::string>();
  } catch (const json::exception&) {
    protocol = 0;
  }
  if (protocol != 1 || (message.contains("window") && !message["window"].is_number_unsigned()) ||
      (message.contains("window") && message["window"].get<std::uint64_t>() > UINT32_MAX)) {
    status(identity, "invalid_request");
    return true;
  }

  json command;
  std::string refusal;
  {
    std::lock_guard lock(mu_);
    if (!send_backend_) {
      refusal = "adapter_unavailable";
    } else if (!owner_.empty() && owner_ != identity) {
      refusal = "another_viewer";
    } else if (kind == "semantic_subscribe") {
      if (window == 0) {
        refusal = "select_one_window";
      } else if (owner_ == identity && window_ != 0 && window_ != window) {
        refusal = "target_changed_release_required";
      } else {
        owner_ = identity;
        window_ = window;
        ++generation_;
        auto id = "s-" + std::to_string(++next_request_);
        pending_[id] = identity;
        command = {{"cmd", "snapshot"}, {"protocol", 1}, {"request_id", id}, {"window", window},
                   {"generation", generation_}};
      }
    } else if (kind != "semantic_action" || owner_ != identity || window_ == 0) {
      refusal = "not_subscribed";
    } else if (generation != generation_) {
      refusal = "stale_generation";
    } else {
      node = std::string(foundation::trim_unicode_white_space(node));
      action = std::string(foundation::trim_unicode_white_space(action));
      std::transform(action.begin(), action.end(), action.begin(), [](unsigned char c) { return std::tolower(c); });
      if (node.empty() || action.empty() || node.size() > max_node_or_action || action.size() > max_node_or_action) {
        refusal = "invalid_action";
      } else {
        auto id = "a-" + std::to_string(++next_request_);
        pending_[id] = identity;
        command = {{"cmd", "action"}, {"protocol", 1},       {"request_id", id}, {"window", window_},
                   {"generation", generation}, {"node", node}, {"action", action}};
      }
    }
  }
  if (!refusal.empty()) {
    status(identity, refusal);
    return true;
  }
  bool sent = send_backend_(command).has_value();
  if (!sent) status(identity, "adapter_unavailable");
  if (kind == "semantic_subscribe") access_event("snapshot_requested");
  return true;
}

void SemanticController::backend_message(const std::string& line) {
  if (line.empty() || line.size() > max_semantic_line) return;
  auto message = json::parse(line, nullptr, false);
  if (!message.is_object()) return;
  std::string id = message.contains("request_id") && message["request_id"].is_string() ? message["request_id"] : "";
  std::string type = message.contains("type") && message["type"].is_string() ? message["type"] : "";
  std::string viewer;
  std::uint64_t generation = 0;
  std::uint32_t window = 0;
  Publish publish;
  {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(id); it != pending_.end()) {
      viewer = it->second;
      pending_.erase(it);
    }
    generation = generation_;
    window = window_;
    publish = publish_;
  }
  if (viewer.empty() || !publish) return;
  if (!message.contains("protocol") || message["protocol"] != 1) return;
  if (type == "semantic_snapshot") {
    auto target = message.find("target");
    auto nodes = message.find("nodes");
    bool current = message.contains("generation") && message["generation"] == generation && target != message.end() &&
                   target->is_object() && target->contains("window") && (*target)["window"] == window &&
                   nodes != message.end() && nodes->is_array() && !nodes->empty() &&
                   nodes->size() <= max_snapshot_nodes;
    if (!current) return;
  } else if (type != "semantic_action_result" && type != "semantic_status") {
    return;
  }
  message.erase("request_id");
  std::string encoded;
  try {
    encoded = message.dump();
  } catch (const json::exception&) {
    return;
  }
  if (encoded.size() > max_semantic_line) return;
  publish(viewer, encoded);
}

void SemanticController::disconnect(const std::string& identity) {
  {
    std::lock_guard lock(mu_);
    if (identity.empty() || owner_ != identity) return;
    release_locked();
  }
  access_event("viewer_disconnected");
}

std::expected<std::unique_ptr<LineSemanticBackend>, std::string> LineSemanticBackend::start(
    const std::string& program, const std::string& script, std::function<void(const std::string&)> on_line) {
  if (program.empty() || script.empty()) return std::unexpected("semantic adapter command is not configured");
  platform::ProcessOptions options = child_process_options(program);
  options.args = {script};
  options.stdin_target = platform::StdioTarget::pipe();
  options.stdout_target = platform::StdioTarget::pipe();
  std::unique_ptr<LineSemanticBackend> backend(new LineSemanticBackend());
  options.job = &backend->job_;
  auto started = platform::start_process(options);
  if (!started) return std::unexpected("start " + program + ": " + started.error().text());
  backend->process_ = std::move(*started);
  backend->writer_ = std::make_unique<HelperWriter>(backend->process_.take_stdin_pipe());
  backend->stdout_fd_ = backend->process_.take_stdout_pipe();
  backend->reader_ = std::thread([fd = backend->stdout_fd_, on_line = std::move(on_line)] {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof(chunk));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = buffer.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (on_line) on_line(line);
      }
      buffer.erase(0, start);
      // A line and its line feed must fit in the buffer.
      if (buffer.size() >= max_semantic_line) return;
    }
  });
  return backend;
}

LineSemanticBackend::~LineSemanticBackend() { close(); }

std::expected<void, std::string> LineSemanticBackend::send(const json& command) {
  std::lock_guard lock(mu_);
  if (closed_ || !writer_) return std::unexpected("semantic adapter closed");
  return writer_->send(command);
}

void LineSemanticBackend::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (writer_) writer_->shut();
  }
  (void)process_.kill();
  (void)process_.wait();
  // Whatever the adapter started and left holding its output would hold the reader, and this close.
  (void)job_.terminate();
  if (reader_.joinable()) reader_.join();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  stdout_fd_ = -1;
}

}  // namespace quelby::publisher
