// Whether the helper can see the owner's desktop: its session, the lock state, the input desktop,
// the Agent's own screen in session 0, the refusal codes, integrity levels, and the session watcher
// that reports lock changes during a cast.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "panestream-helper/cast.hpp"
#include "panestream-helper/desktop.hpp"

namespace quelby::panestream {

enum class LockState : std::uint8_t { unlocked = 0, locked = 1, unknown = 2 };

LockState session_lock_state(std::uint32_t session);
std::optional<std::string> input_desktop_name();
bool is_secure_desktop(std::uint32_t session, const std::optional<std::string>& input_desktop);
bool session_zero_agent_screen();
// The helper's own session; none when it cannot be read.
std::optional<std::uint32_t> own_session_id();
std::expected<void, std::string> require_interactive_session();
// "secure_desktop", "not_interactive_session" or none.
std::optional<std::string> session_refusal();
std::optional<std::uint32_t> process_integrity(pid_t pid);
// The level of the process a window names by its id (_NET_WM_PID: the id that process's own
// getpid() gave, this namespace's); none when no such process can be told.
std::optional<std::uint32_t> window_process_integrity(std::uint32_t pid);
bool own_ui_access();
bool any_window_elevated(Desktop& desktop, const std::vector<WindowHandle>& windows);

// The lock state a cast's watcher last reported, shared with the "list" command.
struct ScreenState {
  std::mutex mutex;
  LockState last_reported = LockState::unknown;
};

void write_screen_state(bool locked);

class SessionWatcherThread final : public SessionWatcher {
 public:
  SessionWatcherThread();
  ~SessionWatcherThread() override;
  void stop() override;
  const std::shared_ptr<ScreenState>& state() const { return state_; }

 private:
  std::shared_ptr<std::atomic<bool>> stop_flag_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ScreenState> state_ = std::make_shared<ScreenState>();
  std::thread thread_;
};

}  // namespace quelby::panestream
