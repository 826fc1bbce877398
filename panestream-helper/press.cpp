#include "panestream-helper/press.hpp"
#include "platform/deadline.hpp"

#include <chrono>
#include <mutex>
#include <thread>

namespace quelby::panestream {
namespace {

std::mutex backend_mutex;
std::shared_ptr<PressBackend>& backend_slot() {
  static std::shared_ptr<PressBackend> backend;
  return backend;
}
PressLimits& limits_slot() {
  static PressLimits limits;
  return limits;
}

// Sets a promise that the other side may already have given up on.
template <typename T>
void answer(std::promise<T>& promise, T value) {
  try {
    promise.set_value(std::move(value));
  } catch (const std::future_error&) {
  }
}

}  // namespace

std::shared_ptr<PressBackend> press_backend() {
  std::lock_guard lock(backend_mutex);
  auto& backend = backend_slot();
  if (!backend) backend = make_atspi_press_backend();
  return backend;
}

PressLimits press_limits() {
  std::lock_guard lock(backend_mutex);
  return limits_slot();
}

void set_press_backend(std::shared_ptr<PressBackend> backend, PressLimits limits) {
  std::lock_guard lock(backend_mutex);
  backend_slot() = std::move(backend);
  limits_slot() = limits;
}

std::expected<PressHandle, std::string> start_press(std::int32_t x, std::int32_t y, std::uint32_t process_id,
                                                    const WindowBounds& window_bounds) {
  std::promise<std::string> ready;
  std::promise<bool> go;
  std::promise<std::string> result;
  auto ready_future = ready.get_future();
  const PressLimits limits = press_limits();
  PressHandle handle{std::move(go), result.get_future(), limits.result};
  auto go_future = handle.go.get_future();
  // The worker is not joined: a blocking tree read or invoke must not hold the grant job up.
  std::thread([backend = press_backend(), ready = std::move(ready), go = std::move(go_future),
               result = std::move(result), go_limit = limits.go, x, y, process_id, window_bounds]() mutable {
    auto target = backend->locate(x, y, process_id, window_bounds);
    if (!target) {
      answer(ready, target.error());
      return;
    }
    answer(ready, std::string());
    if (go.wait_until(platform::deadline_after(go_limit)) != std::future_status::ready) return;
    bool invoke = false;
    try {
      invoke = go.get();
    } catch (const std::future_error&) {
      return;  // the handle was dropped: the press is cancelled
    }
    if (!invoke) return;
    answer(result, (*target)->invoke());
  }).detach();

  if (ready_future.wait_until(platform::deadline_after(limits.ready)) != std::future_status::ready) return std::unexpected(std::string("input_failed"));
  try {
    auto refusal = ready_future.get();
    if (!refusal.empty()) return std::unexpected(std::move(refusal));
  } catch (const std::future_error&) {
    return std::unexpected(std::string("input_failed"));
  }
  return handle;
}

std::string await_press(PressHandle handle) {
  try {
    handle.go.set_value(true);
  } catch (const std::future_error&) {
    return "input_failed";
  }
  // A blocking invoke (a button that opens a modal dialog) or a worker gone counts as done.
  if (handle.result.wait_until(platform::deadline_after(handle.result_limit)) != std::future_status::ready) return {};
  try {
    return handle.result.get();
  } catch (const std::future_error&) {
    return {};
  }
}

}  // namespace quelby::panestream
