/*
 * Keeps two separate marks under one mutex, the viewer that declared driving and the viewer that
 * last gave input, and clears each by identity. ControllerTracker holds the current controller and
 * reports changes through callbacks run outside its lock. The remaining functions build the status
 * message and choose the state folder and socket path.
 */
#include "publisher/human_driving.hpp"

#include <nlohmann/json.hpp>

#include "platform/known_folders.hpp"

namespace quelby::publisher {

// The caller must hold mu_. Each mark is compared on its own, because the declared driver and the
// last viewer to give input can differ.
void HumanDriving::end_locked(const std::string& identity) {
  if (!owner_.empty() && owner_ == identity) {
    owner_.clear();
    since_ = {};
  }
  if (!input_owner_.empty() && input_owner_ == identity) {
    input_owner_.clear();
    last_input_ = {};
  }
}

// The latest declaration replaces an earlier owner; switching off affects just the marks that
// identity holds.
void HumanDriving::set(const std::string& identity, bool on, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (on) {
    owner_ = identity;
    since_ = now;
  } else {
    end_locked(identity);
  }
}

void HumanDriving::input(const std::string& identity, const std::string& kind, const std::string& action,
                         Clock::time_point now) {
  // The action matters for keys and mouse alone. Anything uncounted, such as a mouse "up", leaves
  // the earlier mark and its time as they were.
  bool counted = ((kind == "key" || kind == "mouse") && action == "down") || kind == "paste" || kind == "scroll";
  if (!counted) return;
  std::lock_guard lock(mu_);
  last_input_ = now;
  input_owner_ = identity;
}

void HumanDriving::end(const std::string& identity) {
  std::lock_guard lock(mu_);
  end_locked(identity);
}

void HumanDriving::end_except(const std::string& identity) {
  std::lock_guard lock(mu_);
  if (!owner_.empty() && owner_ != identity) {
    owner_.clear();
    since_ = {};
  }
  if (!input_owner_.empty() && input_owner_ != identity) {
    input_owner_.clear();
    last_input_ = {};
  }
}

bool HumanDriving::on(const std::string& identity) {
  std::lock_guard lock(mu_);
  return !owner_.empty() && owner_ == identity;
}

std::optional<HumanDriving::Clock::time_point> HumanDriving::last_input() {
  std::lock_guard lock(mu_);
  // The owner tells whether there is a mark, since a zero time point is itself a valid time.
  if (input_owner_.empty()) return std::nullopt;
  return last_input_;
}

void ControllerTracker::admit(const std::string& identity) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    changed = current_ != identity;
    current_ = identity;
  }
  // Runs after the lock is released: mu_ is not recursive, so a callback that calls current()
  // would otherwise deadlock.
  if (changed && on_new_controller_) on_new_controller_(identity);
}

void ControllerTracker::end(const std::string& identity) {
  {
    std::lock_guard lock(mu_);
    if (current_ == identity) current_.clear();
  }
  // Called even when the identity was not the current controller, so the callback can't take it to
  // mean that control ended.
  if (on_end_) on_end_(identity);
}

std::string ControllerTracker::current() {
  std::lock_guard lock(mu_);
  return current_;
}

std::string driving_status_payload(bool on) { return nlohmann::json{{"type", "driving_status"}, {"on", on}}.dump(); }

std::filesystem::path agent_state_dir(const EnvironmentReader& env) {
  if (auto configured = env("K2K_PUBLISHER_STATE_DIR"); configured && !configured->empty()) {
    std::filesystem::path path(*configured);
    if (path.is_absolute()) {
      path = path.lexically_normal();
      // Normalizing keeps a trailing slash, as in "/var/lib/k2k/", which leaves an empty filename;
      // the parent path drops it. The root "/" has no relative part and stays as it is.
      if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
      return path;
    }
  }
  if (auto home = platform::user_home_dir()) return *home / ".k2k";
  return {};
}

std::filesystem::path default_driving_path(const EnvironmentReader& env) {
  auto folder = agent_state_dir(env);
  // An empty folder is passed on, since joining it would give a socket path relative to the
  // working directory.
  return folder.empty() ? folder : folder / "human-driving.sock";
}

}  // namespace quelby::publisher
