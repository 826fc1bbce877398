// The owner activity watcher under X11: XInput2 raw events on the root window name the device
// that produced them. The XTEST devices of the core master are where the helper's own injection
// (and any other XTEST client's) comes from; every other source is a person at the machine.
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "panestream-helper/activity_watcher.hpp"
#include "panestream-helper/grant.hpp"
#include "panestream-helper/input_actions.hpp"
#include "platform/runtime.hpp"
#include "platform/x11_connection.hpp"

namespace quelby::panestream {
namespace {

constexpr std::uint16_t core_pointer = 2;
constexpr auto watcher_start_wait = std::chrono::milliseconds(200);
constexpr std::uint16_t core_keyboard = 3;

// The XTEST slaves of the core master devices.
std::set<std::uint16_t> core_xtest_devices(xcb_connection_t* connection) {
  std::set<std::uint16_t> ids;
  auto* reply = xcb_input_xi_query_device_reply(
      connection, xcb_input_xi_query_device(connection, XCB_INPUT_DEVICE_ALL), nullptr);
  if (reply == nullptr) return ids;
  for (auto it = xcb_input_xi_query_device_infos_iterator(reply); it.rem > 0; xcb_input_xi_device_info_next(&it)) {
    const std::string_view name(xcb_input_xi_device_info_name(it.data),
                                static_cast<std::size_t>(xcb_input_xi_device_info_name_length(it.data)));
    if ((it.data->attachment == core_pointer || it.data->attachment == core_keyboard) &&
        name.find("XTEST") != std::string_view::npos)
      ids.insert(it.data->deviceid);
  }
  std::free(reply);
  return ids;
}

void watch(xcb_connection_t* connection, std::uint8_t opcode) {
  const std::set<std::uint16_t> own = core_xtest_devices(connection);
  while (auto* event = xcb_wait_for_event(connection)) {
    if ((event->response_type & 0x7F) == XCB_GE_GENERIC) {
      auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
      if (generic->extension == opcode && generic->event_type >= XCB_INPUT_RAW_KEY_PRESS &&
          generic->event_type <= XCB_INPUT_RAW_MOTION) {
        // Every raw event starts like the raw key press.
        auto* raw = reinterpret_cast<xcb_input_raw_key_press_event_t*>(event);
        if (!own.contains(raw->sourceid)) stamp_person_input();
      }
    }
    std::free(event);
  }
}

// Tells the first caller, once, that the watcher has settled: on, or failed for good.
class Settled {
 public:
  explicit Settled(std::shared_ptr<std::promise<void>> promise) : promise_(std::move(promise)) {}
  ~Settled() { (*this)(); }
  Settled(const Settled&) = delete;
  Settled& operator=(const Settled&) = delete;
  void operator()() {
    if (promise_) std::exchange(promise_, nullptr)->set_value();
  }

 private:
  std::shared_ptr<std::promise<void>> promise_;
};

void run_watcher(std::shared_ptr<std::promise<void>> promise) {
  Settled settled(std::move(promise));
  xcb_connection_t* connection = platform::connect_x11(nullptr, nullptr);
  if (xcb_connection_has_error(connection) != 0) {
    // Off for good, and silent by design: the idle time then rests on the display's last-input
    // time alone, and the input connection's own refusal is what the log shows.
    xcb_disconnect(connection);
    return;
  }
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_input_id);
  auto* version = extension != nullptr && extension->present
                      ? xcb_input_xi_query_version_reply(connection, xcb_input_xi_query_version(connection, 2, 2), nullptr)
                      : nullptr;
  if (version == nullptr) {
    xcb_disconnect(connection);
    return;
  }
  std::free(version);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t mask;
  } selection{{XCB_INPUT_DEVICE_ALL, 1},
              XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
                  XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE |
                  XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
  if (auto* error = xcb_request_check(connection, xcb_input_xi_select_events_checked(connection, root, 1, &selection.head))) {
    std::free(error);
    xcb_disconnect(connection);
    return;
  }
  raw_watch_on() = true;
  settled();
  watch(connection, extension->major_opcode);
  raw_watch_on() = false;
  xcb_disconnect(connection);
}

}  // namespace

void ensure_activity_watcher() {
  static std::once_flag started;
  // The first grant compares the watcher's state before and after its checks: a watcher that turned
  // itself on in between would refuse that grant as if a person had come back. So the first caller
  // waits until the watcher is on (or has failed for good), bounded so that a slow display costs a
  // grant little. Later callers of the once-guard wait for the first.
  std::call_once(started, [] {
    now_mark();  // the start clock
    auto promise = std::make_shared<std::promise<void>>();
    auto ready = promise->get_future();
    // Named, as a thread the helper keeps for its whole run: it watches until the display goes.
    platform::spawn_named_thread("activity-watch", [promise] { run_watcher(promise); }).detach();
    (void)ready.wait_for(watcher_start_wait);
  });
}

}  // namespace quelby::panestream
