/*
 * Turns a raw link into visible effects: the text is parsed, the main window is shown, and a goal
 * may land in one mutex-guarded slot for the whole process. The interface learns of it through an
 * event whose payload is just "null", so the goal itself has to be fetched by taking it.
 */
#include "host/shell/connect_link.hpp"

#include <iostream>
#include <mutex>
#include <utility>

#include "host/shell/desktop_app.hpp"
#include "platform/bounded_log.hpp"

namespace quelby::shell {
namespace {

struct PendingGoal {
  std::mutex mutex;
  std::optional<ConnectGoal> goal;
};

PendingGoal& pending_goal() {
  static PendingGoal slot;
  return slot;
}

}  // namespace

void handle_connect_link(AppShell& app, std::string link,
                         const std::function<bool()>& linked_to_service) {
  auto parsed = parse_connect_link(link);
  if (!parsed) {
    std::cerr << "ignored a quelbyhost link: " << platform::outside_text(connect_link_rejection_text(parsed.error()))
              << "\n";
    return;
  }
  show_main_window(app);
  if (linked_to_service && linked_to_service()) {
    // A linked computer has nothing left to set up; an older goal would only mislead.
    take_pending_connect_goal();
    return;
  }
  // Accepted but without a goal: a goal kept earlier stays in the slot.
  if (!*parsed) return;
  {
    // The lock ends with this block, before the event goes out, so a listener that takes the goal
    // at once cannot block on the same mutex.
    auto& slot = pending_goal();
    std::lock_guard lock(slot.mutex);
    slot.goal = **parsed;
  }
  (void)app.emit("host://connect-goal", "null");
}

std::optional<ConnectGoal> take_pending_connect_goal() {
  auto& slot = pending_goal();
  std::lock_guard lock(slot.mutex);
  return std::exchange(slot.goal, std::nullopt);
}

}  // namespace quelby::shell
