#include "panestream-helper/session_probes.hpp"
#include "platform/pause.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

#include "panestream-helper/enumerate.hpp"
#include "panestream-helper/output.hpp"
#include "platform/process.hpp"
#include "platform/process_facts.hpp"
#include "platform/sessions.hpp"

namespace quelby::panestream {
namespace {

constexpr std::size_t desktop_name_units = 63;
constexpr int watcher_waits = 10;
constexpr auto watcher_wait = std::chrono::milliseconds(100);

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> capped_name(std::optional<std::string> name) {
  if (!name) return name;
  if (const auto end = name->find('\0'); end != std::string::npos) name->resize(end);
  if (name->size() > desktop_name_units * 3) name->resize(desktop_name_units * 3);
  return name;
}

LockState probe_lock_state() {
  auto session = own_session_id();
  if (!session || *session == 0) return LockState::unknown;
  const LockState state = session_lock_state(*session);
  if (state != LockState::unknown) return state;
  return is_secure_desktop(*session, input_desktop_name()) ? LockState::locked : LockState::unlocked;
}

void run_session_watcher(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<ScreenState> state) {
  while (!stop->load()) {
    const LockState probe = probe_lock_state();
    {
      std::lock_guard lock(state->mutex);
      if (probe != LockState::unknown && probe != state->last_reported) {
        state->last_reported = probe;
        write_screen_state(probe == LockState::locked);
      }
    }
    for (int wait = 0; wait < watcher_waits && !stop->load(); ++wait) quelby::platform::pause_for(watcher_wait);
  }
}

}  // namespace

std::optional<std::uint32_t> own_session_id() {
  return platform::process_id_to_session_id(platform::this_process_id_as_proc_shows_it());
}

LockState session_lock_state(std::uint32_t session) {
  auto locked = platform::session_locked(session);
  if (!locked) return LockState::unknown;
  return *locked ? LockState::locked : LockState::unlocked;
}

std::optional<std::string> input_desktop_name() { return capped_name(platform::input_desktop_name()); }

bool is_secure_desktop(std::uint32_t session, const std::optional<std::string>& input_desktop) {
  if (session_lock_state(session) == LockState::locked) return true;
  return !(input_desktop && equal_ignoring_ascii_case(*input_desktop, "default"));
}

bool session_zero_agent_screen() {
  auto session = own_session_id();
  if (session && *session != 0) return false;
  auto own = capped_name(platform::thread_desktop_name());
  auto input = input_desktop_name();
  if (!own || !input || !equal_ignoring_ascii_case(*own, *input)) return false;
  return !equal_ignoring_ascii_case(*own, "winlogon") && !equal_ignoring_ascii_case(*own, "default");
}

std::expected<void, std::string> require_interactive_session() {
  auto session = own_session_id();
  if ((session && *session != 0) || session_zero_agent_screen()) return {};
  return std::unexpected("capture unavailable: not_interactive_session");
}

std::optional<std::string> session_refusal() {
  auto session = own_session_id();
  if (session && *session != 0) {
    if (is_secure_desktop(*session, input_desktop_name())) return "secure_desktop";
    return std::nullopt;
  }
  if (session_zero_agent_screen()) return std::nullopt;
  return "not_interactive_session";
}

std::optional<std::uint32_t> process_integrity(pid_t pid) { return platform::process_integrity_level(pid); }

std::optional<std::uint32_t> window_process_integrity(std::uint32_t pid) {
  const pid_t shown = shown_id_of_window_process(pid);
  if (shown == 0) return std::nullopt;
  return process_integrity(shown);
}

bool own_ui_access() {
  static const bool ui_access = platform::process_ui_access(platform::this_process_id_as_proc_shows_it());
  return ui_access;
}

bool any_window_elevated(Desktop& desktop, const std::vector<WindowHandle>& windows) {
  const auto own = process_integrity(platform::this_process_id_as_proc_shows_it());
  std::uint32_t limit = 0;
  if (own) {
    limit = own_ui_access() ? std::max<std::uint32_t>(*own, platform::integrity_high) : *own;
  } else if (own_ui_access()) {
    limit = platform::integrity_high;
  } else {
    return false;
  }
  for (const WindowHandle window : windows) {
    if (window == 0) continue;
    const std::uint32_t pid = desktop.window_process_id(window);
    if (pid == 0) return true;
    auto level = window_process_integrity(pid);
    if (!level || *level > limit) return true;
  }
  return false;
}

void write_screen_state(bool locked) {
  write_line({{"type", "screen_state"}, {"locked", locked}, {"physical", true}, {"remote_unlock", false}});
}

SessionWatcherThread::SessionWatcherThread() : thread_(run_session_watcher, stop_flag_, state_) {}

SessionWatcherThread::~SessionWatcherThread() { stop(); }

void SessionWatcherThread::stop() {
  stop_flag_->store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace quelby::panestream
