// The fakes of outside services serve on threads of the test process, and a child of the test's
// code forked beside those threads holds a copy of every lock they held at that instant (the
// allocator's, a mutex of the fake's own), which nobody in the child ever lets go. A fake that runs
// threads registers here and can pause: it ends and joins its threads but keeps its listening
// sockets, its connections, its script and its records, so a client that connects while it is
// paused waits in the listen backlog and is served once it resumes. A fork of the test's code
// pauses every registered fake, forks only once no other thread runs, and resumes them in the
// parent alone: the child's copies of the fakes stay inert, and the child reaches the parent's
// fakes over their sockets, which the resumed parent serves and records.
#pragma once

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quelby::testing {

// A fake that runs threads and can stop them for a while without losing what it serves.
class PausableFake {
 public:
  // Ends and joins every thread of the fake; sockets, connections and records stay. Does nothing
  // when the fake is paused or stopped already.
  virtual void pause() = 0;
  // Starts the threads again; they serve what waited meanwhile. Does nothing unless paused.
  virtual void resume() = 0;

 protected:
  ~PausableFake() = default;
};

namespace paused_fakes_detail {
struct Registry {
  std::mutex mutex;
  std::vector<PausableFake*> fakes;
};
inline Registry& registry() {
  static Registry registry;
  return registry;
}
}  // namespace paused_fakes_detail

// Registers a fake for as long as it lives. A fake registers once its threads run and leaves
// before it stops them for good.
inline void register_pausable_fake(PausableFake& fake) {
  auto& registry = paused_fakes_detail::registry();
  std::lock_guard lock(registry.mutex);
  registry.fakes.push_back(&fake);
}
inline void unregister_pausable_fake(PausableFake& fake) {
  auto& registry = paused_fakes_detail::registry();
  std::lock_guard lock(registry.mutex);
  std::erase(registry.fakes, &fake);
}

// For a fake that serves a connection on a thread of its own: waits until the client sent its first
// bytes (or closed), true, or until `halt` is set first, false: a connection that has asked nothing
// yet is carried over a pause untouched instead of holding the pause up. Each wait is bounded, so
// that a pause ends it.
inline bool first_bytes_before_halt(int fd, const std::atomic<bool>& halt) {
  while (!halt) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 100) > 0) return true;
  }
  return false;
}

// Joins a fake's acceptor, then the threads of its connections, which the acceptor adds under
// `mutex`: once it ended, no other starts.
inline void join_serving_threads(std::thread& acceptor, std::vector<std::thread>& workers, std::mutex& mutex) {
  if (acceptor.joinable()) acceptor.join();
  std::vector<std::thread> joined;
  {
    std::lock_guard lock(mutex);
    joined.swap(workers);
  }
  for (auto& worker : joined)
    if (worker.joinable()) worker.join();
}

// What `mutex` guards in `items`, taken whole.
template <typename Item>
std::vector<Item> take_under(std::mutex& mutex, std::vector<Item>& items) {
  std::lock_guard lock(mutex);
  return std::exchange(items, {});
}

// Every registered fake paused while this lives, resumed in the order it was paused when it goes,
// unless stay_paused() was called (the child of a fork, whose copies of the fakes never run).
class FakesPaused {
 public:
  FakesPaused() {
    auto& registry = paused_fakes_detail::registry();
    std::lock_guard lock(registry.mutex);
    paused_ = registry.fakes;
    // The last registered first: a fake that relays to one registered before it stops relaying
    // before the one it relays to.
    for (auto it = paused_.rbegin(); it != paused_.rend(); ++it) (*it)->pause();
  }
  ~FakesPaused() {
    if (stay_paused_) return;
    auto& registry = paused_fakes_detail::registry();
    std::lock_guard lock(registry.mutex);
    for (PausableFake* fake : paused_)
      if (std::find(registry.fakes.begin(), registry.fakes.end(), fake) != registry.fakes.end()) fake->resume();
  }
  FakesPaused(const FakesPaused&) = delete;
  FakesPaused& operator=(const FakesPaused&) = delete;

  void stay_paused() { stay_paused_ = true; }
  std::size_t count() const { return paused_.size(); }

 private:
  std::vector<PausableFake*> paused_;
  bool stay_paused_ = false;
};

}  // namespace quelby::testing
