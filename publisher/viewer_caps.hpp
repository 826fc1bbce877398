// What the viewers in the room can do: draw the pointer themselves from pointer messages, and
// follow a change of video track. Older viewers never declare either; the capture source embeds
// the pointer for them and no spare track is kept while one of them watches.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace quelby::publisher {

struct CapsMessage {
  std::string kind;
  std::int64_t pointer = 0;
  std::int64_t targets = 0;
  bool declaration = false;  // the message parsed and its kind is "caps"
};

CapsMessage parse_caps(const std::string& payload);

class ViewerCaps {
 public:
  using ChangeCallback = std::function<void(bool all_pointer, bool all_targets)>;
  using OlderCallback = std::function<void(bool older)>;

  // True when the viewer now draws the pointer and did not before.
  bool declare(const std::string& identity, std::int64_t pointer, std::int64_t targets);
  // A viewer that talks to the publisher without having declared anything.
  void seen(const std::string& identity);
  void forget(const std::string& identity);
  bool all_targets();
  // Each reports the current value to the new callback at once.
  void set_on_change(ChangeCallback callback);
  void set_on_older(OlderCallback callback);

 private:
  struct Abilities {
    bool pointer = false, targets = false;
  };
  struct Derived {
    bool all_pointer = false, all_targets = false, older = false;
  };
  Derived derive_locked() const;
  void notify();

  // Held for a whole change with its notifications, so callbacks see changes in order.
  std::mutex notify_mu_;
  std::mutex mu_;
  std::map<std::string, Abilities> viewers_;
  ChangeCallback on_change_;
  OlderCallback on_older_;
  std::pair<bool, bool> last_{false, false};
  bool last_older_ = false;
};

}  // namespace quelby::publisher
