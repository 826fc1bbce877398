#include "host/network/host_status_readers.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "host/network/bounded_call.hpp"
#include "host/network/spare_threads.hpp"

namespace quelby::network {

namespace {

using Clock = std::chrono::steady_clock;

// No thread runs the reader (yet, or any more).
constexpr std::size_t no_row = static_cast<std::size_t>(-1);

struct RowState {
  explicit RowState(std::vector<RowReader> given) : readers(std::move(given)) {
    const std::size_t n = readers.size();
    row.assign(n, no_row);
    started.assign(n, std::nullopt);
    ended.assign(n, false);
  }

  // Never changed once the state is shared with a thread.
  const std::vector<RowReader> readers;

  std::mutex mutex;
  std::condition_variable changed;
  // Which thread (row) may run each reader; the caller moves the rest to a new row when one
  // overruns its limit, and the old row's thread then runs none of them.
  std::vector<std::size_t> row;
  std::vector<std::optional<Clock::time_point>> started;
  std::vector<bool> ended;
};

// The work of row `id`: every reader from `first` on that still belongs to the row.
void run_row(const std::shared_ptr<RowState>& state, std::size_t id, std::size_t first) {
  const std::size_t n = state->readers.size();
  for (std::size_t i = first; i < n; ++i) {
    {
      std::lock_guard lock(state->mutex);
      // Not this row's: no thread could be had for it, or it was moved to another row when one
      // before it overran its limit.
      if (state->row[i] != id) continue;
      state->started[i] = Clock::now();
    }
    // A reader still running from an earlier call (hanging, or for a status asked at the same
    // time) is not started again: it gives no answer here.
    auto busy = reader_in_flight(state->readers[i].name);
    bool idle = false;
    const bool ran = busy->compare_exchange_strong(idle, true);
    if (ran) {
      state->readers[i].work();
      busy->store(false);
    }
    bool last = true;
    {
      std::lock_guard lock(state->mutex);
      if (ran) {
        state->ended[i] = true;
      } else {
        state->row[i] = no_row;
      }
      for (std::size_t j = i + 1; j < n; ++j) last = last && state->row[j] != id;
    }
    // Only the end of the row wakes the caller; it looks at the readers in between by itself
    // when their limits come.
    if (last) state->changed.notify_all();
  }
}

}  // namespace

std::vector<bool> read_in_row(std::vector<RowReader> readers, std::chrono::milliseconds limit) {
  auto state = std::make_shared<RowState>(std::move(readers));
  const std::size_t n = state->readers.size();
  std::vector<bool> in_time(n, false);
  std::size_t rows = 0;

  // Hands the readers from `first` on to a new row, on a spare thread; without one they give no
  // answer.
  auto start_row = [&](std::size_t first) {
    if (first >= n) return;
    const std::size_t id = rows++;
    {
      std::lock_guard lock(state->mutex);
      for (std::size_t i = first; i < n; ++i) state->row[i] = id;
    }
    if (run_on_spare_thread([state, id, first] { run_row(state, id, first); })) return;
    std::lock_guard lock(state->mutex);
    for (std::size_t i = first; i < n; ++i) state->row[i] = no_row;
  };

  start_row(0);
  auto handed = Clock::now();

  std::unique_lock lock(state->mutex);
  for (std::size_t current = 0; current < n;) {
    if (state->ended[current]) {
      in_time[current] = true;
      ++current;
      continue;
    }
    if (state->row[current] == no_row) {
      ++current;
      continue;
    }
    // A reader's limit counts from its start; one its thread has not reached yet counts from
    // when it was handed over (or the reader before it ended).
    const auto deadline = state->started[current].value_or(handed) + limit;
    if (Clock::now() < deadline) {
      state->changed.wait_until(lock, deadline);
      continue;
    }
    // Overran (or its thread never got to it): that thread keeps it; no thread runs it now if it
    // has not started, and the readers after it go on a new thread.
    const std::size_t stalled = state->row[current];
    for (std::size_t j = current; j < n; ++j) {
      if (state->row[j] == stalled) state->row[j] = no_row;
    }
    ++current;
    lock.unlock();
    start_row(current);
    handed = Clock::now();
    lock.lock();
  }
  return in_time;
}

}  // namespace quelby::network
