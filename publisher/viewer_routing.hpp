// The one entry for every admitted viewer message: it decides by the message's "kind" which
// service takes it, keeps the control lease and the services' per-viewer state consistent when
// control moves or a viewer leaves, and answers with control status where the lease decides.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>

#include "publisher/viewer_caps.hpp"
#include "publisher/viewer_input.hpp"

namespace quelby::publisher {

// Given to the source so that it lets go of every key and button held for a viewer.
inline constexpr const char* release_all_message = R"({"kind":"release_all","reason":"publisher_cleanup"})";

// The services behind the router. An empty function is a service that is off (or a step that
// does nothing); the lease, the capability registry, the source and the sender are required.
struct ViewerServices {
  bool input_enabled = true;
  std::shared_ptr<ControlLease> lease;
  std::shared_ptr<ViewerCaps> caps;
  std::function<ControlLease::Clock::time_point()> now;
  // The capture source's data handler and its pointer shape.
  std::function<void(const std::string& payload)> source_data;
  std::function<void()> resend_pointer_shape;
  // Reliable or lossy to one viewer, or to all with the empty identity.
  std::function<void(const std::string& identity, const std::string& payload, bool reliable)> send;

  // Semantic access answers its own messages.
  std::function<void(const std::string& identity, const std::string& payload)> semantic_handle;
  std::function<void(const std::string& identity)> semantic_disconnect;

  // The clipboard controller, when one is ready.
  std::function<bool()> clipboard_ready;
  std::function<bool(const std::string& identity)> clipboard_permitted;
  std::function<void(const std::string& identity, const std::string& payload)> clipboard_handle;
  std::function<void(const std::string& identity)> clipboard_stop_watch;
  std::function<void(const std::string& identity)> clipboard_forget;

  // File transfers, when on.
  std::function<bool()> files_on;
  std::function<void(const std::string& identity, const std::string& payload)> files_handle;
  std::function<void(const std::string& identity, const std::string& payload)> files_observe;

  // The controller tracker and human driving.
  std::function<void(const std::string& identity)> controller_admit;
  std::function<void(const std::string& identity)> controller_end;
  // Returns whether this viewer is now the driver.
  std::function<bool(const std::string& identity, bool on)> driving_set;
  std::function<void(const std::string& identity, const std::string& kind, const std::string& action)> driving_input;

  // The window fitter's queue; false when it is full.
  std::function<bool(const std::string& identity, const std::string& payload)> fit_enqueue;

  // Screen encryption forgets a viewer's keys.
  std::function<void(const std::string& identity)> e2ee_forget;
};

class ViewerRouter {
 public:
  explicit ViewerRouter(ViewerServices services) : s_(std::move(services)) {}

  void route(const std::string& identity, const std::string& payload);
  // Drops all per-viewer state; nothing is sent to the viewer.
  void viewer_gone(const std::string& identity);
  // Some of the viewer's messages were lost on the way (dropped over its budget): a key-up or a
  // button release may be among them, so what the controller holds down is let go. The empty
  // identity: any viewer's messages may have been lost.
  void input_lost(const std::string& identity);
  void send_control_status(const std::string& identity, bool granted, const std::string& reason);

 private:
  // A window list costs the source a round of work: one per viewer in this interval.
  static constexpr std::chrono::milliseconds list_interval{1000};
  bool list_allowed(const std::string& identity);

  ViewerServices s_;
  std::mutex lists_mutex_;
  std::map<std::string, ControlLease::Clock::time_point> last_list_;  // by viewer
};

// The helper's window list with "caps": 1, and "paste_text": true when the helper pastes
// text; a message that does not decode passes unchanged.
std::string advertise_caps(const std::string& message);
std::string advertise_paste_text(const std::string& message);

}  // namespace quelby::publisher
