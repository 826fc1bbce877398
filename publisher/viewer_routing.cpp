#include "publisher/viewer_routing.hpp"

#include <nlohmann/json.hpp>

#include "publisher/file_transfers.hpp"
#include "publisher/outside_json.hpp"
#include "publisher/publisher_log.hpp"

namespace quelby::publisher {

using json = nlohmann::json;

namespace {

std::string string_member(const json& message, const char* key) {
  if (!message.is_object()) return {};
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_clipboard_kind(const std::string& kind) {
  return kind == "clipboard_read" || kind == "clipboard_set" || kind == "clipboard_watch";
}

template <typename F, typename... A>
void call_if(const F& f, A&&... args) {
  if (f) f(std::forward<A>(args)...);
}

std::string with_member(const std::string& message, const char* key, const json& value) {
  auto decoded = parse_outside_json(message);
  if (!decoded.is_object()) return message;
  decoded[key] = value;
  try {
    return decoded.dump();
  } catch (const json::exception&) {
    return message;
  }
}

}  // namespace

std::string advertise_caps(const std::string& message) { return with_member(message, "caps", 1); }
std::string advertise_paste_text(const std::string& message) { return with_member(message, "paste_text", true); }

void ViewerRouter::send_control_status(const std::string& identity, bool granted, const std::string& reason) {
  if (identity.empty()) return;
  s_.send(identity, json{{"type", "control_status"}, {"granted", granted}, {"reason", reason}}.dump(), true);
}

ViewerRouter::~ViewerRouter() {
  std::unique_lock lock(held_->mutex);
  held_->closed = true;
  if (held_->cancel) held_->cancel();
  held_->cancel = nullptr;
  held_->idle.wait(lock, [&] { return held_->checking == 0; });
}

void ViewerRouter::heard_from(const std::string& identity) {
  std::lock_guard lock(held_->mutex);
  if (!identity.empty() && identity == held_->owner) held_->heard = s_.now();
}

void ViewerRouter::note_input(const std::string& identity, const std::string& payload) {
  auto event = parse_input_event(payload);
  if (!event) return;
  std::lock_guard lock(held_->mutex);
  if (held_->owner != identity) {
    // Control moved, and what the previous controller held was let go with it.
    held_->owner = identity;
    held_->down.clear();
  }
  held_->heard = s_.now();
  if (event->kind == "key" && !(event->code.empty() && event->key.empty())) {
    const std::string id = "key " + (event->code.empty() ? event->key : event->code);
    if (event->action == "down") {
      held_->down.insert(id);
    } else if (event->action == "up") {
      held_->down.erase(id);
    }
  } else if (event->kind == "mouse") {
    const std::string id = "button " + std::to_string(event->button);
    if (event->action == "down") {
      held_->down.insert(id);
    } else if (event->action == "up") {
      held_->down.erase(id);
    }
  } else if (event->kind == "paste") {
    // The source lets go of every held key before it pastes.
    held_->down.clear();
  }
  if (!held_->down.empty() && !held_->cancel) arm_check(s_.held_input_silence);
}

void ViewerRouter::release_held() {
  std::lock_guard lock(held_->mutex);
  held_->down.clear();
  s_.source_data(release_all_message);
}

void ViewerRouter::arm_check(std::chrono::milliseconds delay) {
  if (!s_.after || held_->closed) return;
  held_->cancel = s_.after(delay, [this, weak = std::weak_ptr<Held>(held_)] {
    auto held = weak.lock();
    if (!held) return;
    {
      std::lock_guard lock(held->mutex);
      if (held->closed) return;
      ++held->checking;
    }
    check_silence();
    std::lock_guard lock(held->mutex);
    --held->checking;
    held->idle.notify_all();
  });
}

void ViewerRouter::check_silence() {
  // The release goes to the source under the lock, so a message that arrives meanwhile is
  // either heard before the check or reaches the source after the release.
  std::lock_guard lock(held_->mutex);
  held_->cancel = nullptr;
  if (held_->closed || held_->down.empty()) return;
  const auto quiet = s_.now() - held_->heard;
  if (quiet < s_.held_input_silence) {
    arm_check(std::chrono::ceil<std::chrono::milliseconds>(s_.held_input_silence - quiet));
    return;
  }
  log_line("input of " + held_->owner + ": nothing heard for " +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count()) +
           " ms while it holds keys or buttons down; releasing them");
  held_->down.clear();
  s_.source_data(release_all_message);
}

void ViewerRouter::route(const std::string& identity, const std::string& payload) {
  heard_from(identity);
  auto message = json::parse(payload, nullptr, false);
  const std::string kind = string_member(message, "kind");
  const bool files_on = s_.files_on && s_.files_on();

  if (kind == "caps") {
    auto caps = parse_caps(payload);
    if (s_.caps->declare(identity, caps.pointer, caps.targets)) call_if(s_.resend_pointer_shape);
    return;
  }
  if (kind == "list" || kind == "select" || kind == "keyframe") s_.caps->seen(identity);
  if (kind == "list" && !list_allowed(identity)) return;
  if (kind.starts_with("semantic_")) {
    call_if(s_.semantic_handle, identity, payload);
    return;
  }
  if (!s_.input_enabled && !allow_view_only_data(payload)) return;

  if (kind == "release_all" || kind == "control_release") {
    // Only the controller's release ends what it holds down for a drag out of the desktop.
    if (files_on && s_.lease->current_owner() == identity) call_if(s_.files_observe, identity, payload);
    if (kind == "control_release") call_if(s_.controller_end, identity);
    call_if(s_.clipboard_stop_watch, identity);
    if (s_.lease->release(identity)) {
      release_held();
      send_control_status(identity, true, "released");
    }
    return;
  }

  const bool clipboard_kind = is_clipboard_kind(kind);
  if (clipboard_kind) {
    if (!s_.clipboard_ready || !s_.clipboard_ready()) return;
    if (kind == "clipboard_watch" && message.is_object() && message.contains("on") && message["on"].is_boolean() &&
        !message["on"].get<bool>()) {
      call_if(s_.clipboard_stop_watch, identity);
      return;
    }
    if (!s_.clipboard_permitted || !s_.clipboard_permitted(identity)) return;
  }

  auto [allowed, previous] = s_.lease->allow(identity, kind, s_.now());
  if (!allowed) {
    send_control_status(identity, false, "another_viewer");
    return;
  }
  if (!previous.empty()) {
    release_held();
    call_if(s_.clipboard_stop_watch, previous);
  }
  if (is_controlled_kind(kind)) call_if(s_.controller_admit, identity);

  if (clipboard_kind) {
    call_if(s_.clipboard_handle, identity, payload);
    return;
  }
  if (kind == "driving") {
    if (!message.is_object() || !message.contains("on") || !message["on"].is_boolean()) return;
    if (!s_.driving_set) return;
    bool driver = s_.driving_set(identity, message["on"].get<bool>());
    s_.send(identity, json{{"type", "driving_status"}, {"on", driver}}.dump(), true);
    return;
  }
  if (kind == "fit" || kind == "fit_restore") {
    if (s_.fit_enqueue && !s_.fit_enqueue(identity, payload)) log_line("fit queue full; dropping " + kind);
    return;
  }
  if (is_file_kind(kind)) {
    if (files_on) call_if(s_.files_handle, identity, payload);
    return;
  }
  s_.source_data(payload);
  // Past the lease: the sender of a controlled kind is the controller.
  if (is_controlled_kind(kind)) note_input(identity, payload);
  const std::string action = string_member(message, "action");
  call_if(s_.driving_input, identity, kind, action);
  if (files_on) call_if(s_.files_observe, identity, payload);
  if (kind == "select" || ((kind == "mouse" || kind == "key") && action == "down")) {
    send_control_status(identity, true, "granted");
  }
}

bool ViewerRouter::list_allowed(const std::string& identity) {
  auto now = s_.now();
  std::lock_guard lock(lists_mutex_);
  auto [it, first] = last_list_.try_emplace(identity, now);
  if (!first && now - it->second < list_interval) return false;
  it->second = now;
  return true;
}

void ViewerRouter::input_lost(const std::string& identity) {
  const auto owner = s_.lease->current_owner();
  if (owner.empty() || (!identity.empty() && owner != identity)) return;
  log_line("input of " + owner + " may have been lost; releasing what it holds");
  release_held();
}

void ViewerRouter::control_ended(const std::string& identity) {
  call_if(s_.controller_end, identity);
  call_if(s_.clipboard_stop_watch, identity);
  if (s_.lease->release(identity)) release_held();
}

void ViewerRouter::viewer_gone(const std::string& identity) {
  {
    std::lock_guard lock(lists_mutex_);
    last_list_.erase(identity);
  }
  call_if(s_.e2ee_forget, identity);
  s_.caps->forget(identity);
  if (s_.clipboard_ready && s_.clipboard_ready()) call_if(s_.clipboard_forget, identity);
  call_if(s_.semantic_disconnect, identity);
  call_if(s_.controller_end, identity);
  if (s_.lease->release(identity)) release_held();
}

}  // namespace quelby::publisher
