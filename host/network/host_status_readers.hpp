// The host status's readers of other features' state (the Cell runtime, voice, Cell hosting and
// the hosted backup), run one after another on one spare thread, each within its own time limit.
// Handing the whole row to one thread wakes one thread once, where a thread per reader woke one
// for each of them and the caller after each: on a busy machine every such wake-up is a wait for
// a free core. A reader that overruns its limit is left to end on its own thread; the readers
// after it go on another one, each again with its whole limit. A reader still running from an
// earlier status is not started again, so one that hangs for good holds one thread, not one per
// status.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelby::network {

// One reader: its name (a reader of that name runs once at a time in the whole process) and its
// work, which keeps its answer itself, since it may end long after the status gave up on it.
struct RowReader {
  std::string name;
  std::function<void()> work;
};

// Runs the readers in their order, each given `limit` from its start. For each: true when it ended
// within its limit; false when it overran it, was still running from an earlier call (not started
// again), or no thread could be had.
std::vector<bool> read_in_row(std::vector<RowReader> readers, std::chrono::milliseconds limit);

// A reader's answer, kept where the reader can still write it after the caller gave up on it.
template <typename T>
class RowAnswer {
 public:
  // The reader for `read_in_row`: runs `work` and keeps its answer (none when it throws).
  RowReader reader(std::string name, std::function<T()> work) const {
    return RowReader{std::move(name), [slot = slot_, work = std::move(work)] {
                       try {
                         *slot = work();
                       } catch (...) {
                         // A reader that throws gives no answer, like one that fails.
                       }
                     }};
  }
  // Read only after `read_in_row` said the reader ended in time.
  std::optional<T> take() { return std::move(*slot_); }

 private:
  std::shared_ptr<std::optional<T>> slot_ = std::make_shared<std::optional<T>>();
};

}  // namespace quelby::network
