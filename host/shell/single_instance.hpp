// One desktop application per account: the first start holds a lock and listens on a private
// Unix socket; a later start hands its arguments and working folder over that socket and ends.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quelby::shell {

struct SecondStart {
  std::vector<std::string> args;
  std::string working_folder;
};

// The socket in the account's local application folder for the application identifier.
std::filesystem::path default_instance_socket_path();

class InstanceGuard {
 public:
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Starts accepting second starts; `on_second_start` runs on the guard's own thread.
  void listen(std::function<void(SecondStart)> on_second_start);

 private:
  friend struct InstanceGuardAccess;
  InstanceGuard() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// This start handed its arguments to the running instance and should end.
struct HandedOver {};

using InstanceOutcome = std::variant<std::unique_ptr<InstanceGuard>, HandedOver>;

// How the shell's start tells that the single-instance check failed, before the error's own text.
inline constexpr std::string_view single_instance_failure = "single-instance check failed: ";

// How long a later start waits for the running instance to let it in, and for its hand-over as a
// whole; and how long the running instance gives one start's whole exchange. A start waits for its
// acknowledgement longer than the instance gives a client that came first.
struct SingleInstanceLimits {
  std::chrono::milliseconds connect_patience = std::chrono::seconds(5);
  std::chrono::milliseconds hand_over = std::chrono::seconds(15);
  std::chrono::milliseconds serve = std::chrono::seconds(2);
};

// Becomes the first instance at `socket_path`, or hands `start` to the one that is.
std::expected<InstanceOutcome, std::string> acquire_single_instance(
    const std::filesystem::path& socket_path, const SecondStart& start, const SingleInstanceLimits& limits = {});

}  // namespace quelby::shell
