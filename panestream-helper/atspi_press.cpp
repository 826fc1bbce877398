// Presses under X11 go through the AT-SPI2 accessibility bus: the granted process's top-level
// accessible whose extents hold the point, the deepest element there, and the first of it and three
// ancestors that is an enabled push button, link or menu item with a "click" action.
#include <atspi/atspi.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "panestream-helper/press.hpp"

namespace quelby::panestream {
namespace {

constexpr int kAncestorsExamined = 3;
constexpr int kMaxDepth = 64;
constexpr int kCallTimeoutMs = 1000;

// libatspi keeps one bus connection and one cache for the process; calls are made one at a time.
std::mutex& atspi_mutex() {
  static std::mutex mutex;
  return mutex;
}

struct ObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
using Accessible = std::unique_ptr<AtspiAccessible, ObjectUnref>;

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() { reset(); }
  void reset() {
    if (error) g_error_free(error);
    error = nullptr;
  }
  GError** out() {
    reset();
    return &error;
  }
  explicit operator bool() const { return error != nullptr; }
};

std::optional<AtspiRect> screen_extents(AtspiAccessible* accessible) {
  std::unique_ptr<AtspiComponent, ObjectUnref> component(atspi_accessible_get_component_iface(accessible));
  if (!component) return std::nullopt;
  ErrorHolder error;
  AtspiRect* rect = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, error.out());
  if (!rect) return std::nullopt;
  AtspiRect copy = *rect;
  g_free(rect);
  return copy;
}

bool holds(const AtspiRect& rect, std::int32_t x, std::int32_t y) {
  return rect.width > 0 && rect.height > 0 && x >= rect.x && y >= rect.y &&
         static_cast<std::int64_t>(x) < static_cast<std::int64_t>(rect.x) + rect.width &&
         static_cast<std::int64_t>(y) < static_cast<std::int64_t>(rect.y) + rect.height;
}

bool inside(const AtspiRect& rect, const WindowBounds& bounds) {
  return rect.x >= bounds.x && rect.y >= bounds.y &&
         static_cast<std::int64_t>(rect.x) + rect.width <= static_cast<std::int64_t>(bounds.x) + bounds.width &&
         static_cast<std::int64_t>(rect.y) + rect.height <= static_cast<std::int64_t>(bounds.y) + bounds.height;
}

Accessible child_at(AtspiAccessible* parent, int index) {
  ErrorHolder error;
  return Accessible(atspi_accessible_get_child_at_index(parent, index, error.out()));
}

// The top-level accessible of the process whose extents hold the point and lie within the
// granted window: a press never reaches another window of the same process.
Accessible top_level_at(std::uint32_t process_id, std::int32_t x, std::int32_t y, const WindowBounds& bounds) {
  Accessible desktop(atspi_get_desktop(0));
  if (!desktop) return {};
  ErrorHolder error;
  const int apps = atspi_accessible_get_child_count(desktop.get(), error.out());
  for (int a = 0; a < apps; ++a) {
    Accessible app = child_at(desktop.get(), a);
    if (!app) continue;
    const guint pid = atspi_accessible_get_process_id(app.get(), error.out());
    if (error || pid != process_id) continue;
    const int windows = atspi_accessible_get_child_count(app.get(), error.out());
    for (int w = 0; w < windows; ++w) {
      Accessible window = child_at(app.get(), w);
      if (!window) continue;
      const auto extents = screen_extents(window.get());
      if (extents && holds(*extents, x, y) && inside(*extents, bounds)) return window;
    }
  }
  return {};
}

Accessible deepest_at(Accessible element, std::int32_t x, std::int32_t y) {
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    std::unique_ptr<AtspiComponent, ObjectUnref> component(atspi_accessible_get_component_iface(element.get()));
    if (!component) break;
    ErrorHolder error;
    Accessible inner(atspi_component_get_accessible_at_point(component.get(), x, y, ATSPI_COORD_TYPE_SCREEN,
                                                             error.out()));
    if (!inner || inner.get() == element.get()) break;
    element = std::move(inner);
  }
  return element;
}

bool pressable_role(AtspiRole role) {
  return role == ATSPI_ROLE_PUSH_BUTTON || role == ATSPI_ROLE_LINK || role == ATSPI_ROLE_MENU_ITEM ||
         role == ATSPI_ROLE_PUSH_BUTTON_MENU;
}

bool enabled(AtspiAccessible* element) {
  std::unique_ptr<AtspiStateSet, ObjectUnref> states(atspi_accessible_get_state_set(element));
  return states && atspi_state_set_contains(states.get(), ATSPI_STATE_ENABLED) &&
         atspi_state_set_contains(states.get(), ATSPI_STATE_SENSITIVE);
}

// The index of the element's "click" action, if it has one.
std::optional<int> click_action(AtspiAccessible* element) {
  std::unique_ptr<AtspiAction, ObjectUnref> action(atspi_accessible_get_action_iface(element));
  if (!action) return std::nullopt;
  ErrorHolder error;
  const int count = atspi_action_get_n_actions(action.get(), error.out());
  for (int i = 0; i < count; ++i) {
    gchar* name = atspi_action_get_action_name(action.get(), i, error.out());
    const bool click = name && std::string_view(name) == "click";
    g_free(name);
    if (click) return i;
  }
  return std::nullopt;
}

bool bus_connected() {
  DBusConnection* bus = atspi_get_a11y_bus();
  return bus != nullptr && dbus_connection_get_is_connected(bus);
}

class AtspiTarget final : public PressTarget {
 public:
  AtspiTarget(Accessible element, int action) : element_(std::move(element)), action_(action) {}
  ~AtspiTarget() override {
    std::lock_guard lock(atspi_mutex());
    element_.reset();
  }
  std::string invoke() override {
    std::lock_guard lock(atspi_mutex());
    std::unique_ptr<AtspiAction, ObjectUnref> action(atspi_accessible_get_action_iface(element_.get()));
    if (!action) return "input_failed";
    ErrorHolder error;
    return atspi_action_do_action(action.get(), action_, error.out()) && !error ? "" : "input_failed";
  }

 private:
  Accessible element_;
  int action_;
};

class AtspiBackend final : public PressBackend {
 public:
  std::expected<std::unique_ptr<PressTarget>, std::string> locate(std::int32_t x, std::int32_t y,
                                                                  std::uint32_t process_id,
                                                                  const WindowBounds& window_bounds) override {
    std::lock_guard lock(atspi_mutex());
    if (!started_) {
      // libatspi is set up once per process, even when it fails: a later call would then abort
      // the whole helper on the missing bus, so a failed start fails every press.
      started_ = atspi_init() == 0;
      if (*started_) atspi_set_timeout(kCallTimeoutMs, kCallTimeoutMs);
    }
    if (!*started_) return std::unexpected(std::string("input_failed"));
    Accessible window = top_level_at(process_id, x, y, window_bounds);
    // libatspi stays on the bus it was set up on; once that bus has gone (its session ended), no
    // window is found because none can be asked, and the press failed rather than met nothing.
    if (!window && !bus_connected()) return std::unexpected(std::string("input_failed"));
    if (!window) return std::unexpected(std::string("not_pressable"));
    AtspiAccessible* top = window.get();
    Accessible element = deepest_at(Accessible(static_cast<AtspiAccessible*>(g_object_ref(top))), x, y);
    for (int step = 0; step <= kAncestorsExamined && element && element.get() != top; ++step) {
      ErrorHolder error;
      if (pressable_role(atspi_accessible_get_role(element.get(), error.out())) && !error && enabled(element.get())) {
        if (auto action = click_action(element.get())) {
          std::unique_ptr<PressTarget> target = std::make_unique<AtspiTarget>(std::move(element), *action);
          return target;
        }
      }
      element = Accessible(atspi_accessible_get_parent(element.get(), error.out()));
    }
    return std::unexpected(std::string("not_pressable"));
  }

 private:
  // Shared by every backend object: libatspi has one state for the process.
  static inline std::optional<bool> started_;
};

}  // namespace

std::shared_ptr<PressBackend> make_atspi_press_backend() { return std::make_shared<AtspiBackend>(); }

}  // namespace quelby::panestream
