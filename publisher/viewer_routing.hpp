// The one entry for every admitted viewer message: it decides by the message's "kind" which
// service takes it, keeps the control lease and the services' per-viewer state consistent when
// control moves or a viewer leaves, and answers with control status where the lease decides.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <set>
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

  // Runs `fn` after `delay` on another thread; the returned function cancels it. None: a key or
  // button the controller holds down waits for its release, a loss or the controller's leave.
  std::function<std::function<void()>(std::chrono::milliseconds delay, std::function<void()> fn)> after;
  // The controller holds a key or button down and nothing at all has come from it for this long:
  // the relay may be holding back its release, so what it holds is let go. A person's held key
  // repeats its press; the lease counts a controller this quiet as idle anyway.
  std::chrono::milliseconds held_input_silence{30'000};
};

class ViewerRouter {
 public:
  explicit ViewerRouter(ViewerServices services) : s_(std::move(services)) {}
  // A silence check that is running ends first; none starts afterwards.
  ~ViewerRouter();
  ViewerRouter(const ViewerRouter&) = delete;
  ViewerRouter& operator=(const ViewerRouter&) = delete;

  void route(const std::string& identity, const std::string& payload);
  // Drops all per-viewer state; nothing is sent to the viewer.
  void viewer_gone(const std::string& identity);
  // Some of the viewer's messages were lost on the way (dropped over its budget): a key-up or a
  // button release may be among them, so what the controller holds down is let go. The empty
  // identity: any viewer's messages may have been lost.
  void input_lost(const std::string& identity);
  // The viewer's grant no longer gives it control: as when it leaves, its driving and clipboard
  // watch end, its lease goes and what it holds down is let go; the rest of its state stays.
  void control_ended(const std::string& identity);
  void send_control_status(const std::string& identity, bool granted, const std::string& reason);

 private:
  // A window list costs the source a round of work: one per viewer in this interval.
  static constexpr std::chrono::milliseconds list_interval{1000};
  bool list_allowed(const std::string& identity);

  // The keys and buttons the controller holds down as far as its messages tell, and when it was
  // last heard from; a timer lets go of them after a silence.
  struct Held {
    std::mutex mutex;
    std::condition_variable idle;
    bool closed = false;
    int checking = 0;  // silence checks running
    std::string owner;
    std::set<std::string> down;  // "key <code>" or "button <n>"
    ControlLease::Clock::time_point heard{};
    std::function<void()> cancel;  // of the armed check; empty when none is armed
  };
  void heard_from(const std::string& identity);
  void note_input(const std::string& identity, const std::string& payload);
  // Lets go of everything held for any viewer.
  void release_held();
  // Under `held_->mutex`.
  void arm_check(std::chrono::milliseconds delay);
  void check_silence();

  ViewerServices s_;
  std::shared_ptr<Held> held_ = std::make_shared<Held>();
  std::mutex lists_mutex_;
  std::map<std::string, ControlLease::Clock::time_point> last_list_;  // by viewer
};

// The helper's window list with "caps": 1, and "paste_text": true when the helper pastes
// text; a message that does not decode passes unchanged.
std::string advertise_caps(const std::string& message);
std::string advertise_paste_text(const std::string& message);

}  // namespace quelby::publisher
