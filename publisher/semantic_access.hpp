// Semantic access: one viewer at a time reads the accessibility tree of one captured window and
// acts on its elements, while the desktop owner's separate consent lasts. Requests go to a
// semantic back end (the helper, or an adapter program speaking JSON lines); its answers go back
// to the viewer that asked.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "publisher/helper_wire.hpp"

namespace quelby::publisher {

inline constexpr size_t max_semantic_line = 524'288;

class SemanticController {
 public:
  using SendBackend = std::function<std::expected<void, std::string>(const nlohmann::json& command)>;
  using Publish = std::function<void(const std::string& identity, const std::string& payload)>;

  // `send_backend` empty: no back end.
  SemanticController(std::int64_t consent_until, SendBackend send_backend)
      : consent_until_(consent_until), send_backend_(std::move(send_backend)) {}

  void set_publisher(Publish publish);
  // True when the payload was a semantic message and has been dealt with.
  bool handle(const std::string& identity, const std::string& payload, std::int64_t now_unix);
  void backend_message(const std::string& line);
  void disconnect(const std::string& identity);

 private:
  void status(const std::string& identity, const std::string& reason);
  void release_locked();

  std::mutex mu_;
  std::int64_t consent_until_;
  std::string owner_;
  std::uint32_t window_ = 0;
  std::uint64_t generation_ = 0;
  std::uint64_t next_request_ = 0;
  std::map<std::string, std::string> pending_;
  SendBackend send_backend_;
  Publish publish_;
};

// The adapter program with the script as its argument, JSON lines both ways.
class LineSemanticBackend {
 public:
  static std::expected<std::unique_ptr<LineSemanticBackend>, std::string> start(
      const std::string& program, const std::string& script, std::function<void(const std::string&)> on_line);
  ~LineSemanticBackend();
  std::expected<void, std::string> send(const nlohmann::json& command);
  void close();

 private:
  LineSemanticBackend() = default;
  std::mutex mu_;
  // The adapter and all it starts: what it leaves holding its output ends with it at close.
  platform::Job job_{/*kill_on_close=*/true};
  platform::Process process_;
  std::unique_ptr<HelperWriter> writer_;
  int stdout_fd_ = -1;
  std::thread reader_;
  bool closed_ = false;
};

}  // namespace quelby::publisher
