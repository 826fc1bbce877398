/*
 * Keeps a table of viewers and reports to two callbacks when what they can all do changes. A
 * change edits the table under mu_, then notify derives the new values and compares them with the
 * last reported ones. notify_mu_ is taken before mu_ and held until the callbacks return.
 */
#include "publisher/viewer_caps.hpp"

#include <nlohmann/json.hpp>

namespace quelby::publisher {

CapsMessage parse_caps(const std::string& payload) {
  CapsMessage caps;
  // With exceptions off, bad JSON gives a discarded value, which is not an object, so the defaults
  // are returned.
  auto message = nlohmann::json::parse(payload, nullptr, false);
  if (!message.is_object()) return caps;
  auto integer = [&](const char* key) -> std::int64_t {
    auto it = message.find(key);
    if (it == message.end() || !it->is_number_integer()) return 0;
    return it->get<std::int64_t>();
  };
  if (auto it = message.find("kind"); it != message.end() && it->is_string()) caps.kind = it->get<std::string>();
  caps.pointer = integer("pointer");
  caps.targets = integer("targets");
  caps.declaration = caps.kind == "caps";
  return caps;
}

ViewerCaps::Derived ViewerCaps::derive_locked() const {
  Derived d;
  // Without this an empty room would count as fully capable, as the loop below would find nobody
  // to object.
  if (viewers_.empty()) return d;
  d.all_pointer = d.all_targets = true;
  for (const auto& [identity, abilities] : viewers_) {
    d.all_pointer = d.all_pointer && abilities.pointer;
    d.all_targets = d.all_targets && abilities.targets;
    d.older = d.older || !abilities.pointer;
  }
  return d;
}

// The caller holds notify_mu_. Callbacks run after mu_ is released, so they may call all_targets,
// but calling declare, seen, forget or a setter from one would deadlock on notify_mu_.
void ViewerCaps::notify() {
  std::pair<bool, bool> pair;
  bool older = false, pair_changed = false, older_changed = false;
  ChangeCallback on_change;
  OlderCallback on_older;
  {
    std::lock_guard lock(mu_);
    auto d = derive_locked();
    pair = {d.all_pointer, d.all_targets};
    older = d.older;
    pair_changed = pair != last_;
    older_changed = older != last_older_;
    last_ = pair;
    last_older_ = older;
    on_change = on_change_;
    on_older = on_older_;
  }
  if (pair_changed && on_change) on_change(pair.first, pair.second);
  if (older_changed && on_older) on_older(older);
}

bool ViewerCaps::declare(const std::string& identity, std::int64_t pointer, std::int64_t targets) {
  if (identity.empty()) return false;
  std::lock_guard serial(notify_mu_);
  bool newly_pointer = false;
  {
    std::lock_guard lock(mu_);
    auto it = viewers_.find(identity);
    bool had_pointer = it != viewers_.end() && it->second.pointer;
    // Compared with the stored entry before it is overwritten: declaring 1, 0, 1 returns true,
    // false, true.
    newly_pointer = pointer > 0 && !had_pointer;
    viewers_[identity] = {pointer > 0, targets > 0};
  }
  notify();
  return newly_pointer;
}

void ViewerCaps::seen(const std::string& identity) {
  if (identity.empty()) return;
  std::lock_guard serial(notify_mu_);
  {
    std::lock_guard lock(mu_);
    // Adds a viewer with no abilities, but leaves an existing entry and its declarations alone.
    viewers_.try_emplace(identity);
  }
  notify();
}

void ViewerCaps::forget(const std::string& identity) {
  if (identity.empty()) return;
  std::lock_guard serial(notify_mu_);
  {
    std::lock_guard lock(mu_);
    viewers_.erase(identity);
  }
  notify();
}

bool ViewerCaps::all_targets() {
  std::lock_guard lock(mu_);
  return derive_locked().all_targets;
}

void ViewerCaps::set_on_change(ChangeCallback callback) {
  std::lock_guard serial(notify_mu_);
  std::pair<bool, bool> pair;
  {
    std::lock_guard lock(mu_);
    on_change_ = callback;
    auto d = derive_locked();
    // Recording the value as last reported keeps the next notify from repeating it to the new
    // callback.
    pair = last_ = {d.all_pointer, d.all_targets};
  }
  if (callback) callback(pair.first, pair.second);
}

void ViewerCaps::set_on_older(OlderCallback callback) {
  std::lock_guard serial(notify_mu_);
  bool older = false;
  {
    std::lock_guard lock(mu_);
    on_older_ = callback;
    older = last_older_ = derive_locked().older;
  }
  if (callback) callback(older);
}

}  // namespace quelby::publisher
