/*
 * Spreads a byte stream over a ring of blocks that every stage reads in the same order. append
 * fills the current block and publishes it when full; run_stage passes it to take and counts down
 * the block's pending, and at zero the slot may be filled again. One mutex guards the counters,
 * while bytes are copied and worker threads run their stages outside it.
 */
#include "host/foundation/block_pipeline.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace quelby::foundation {

BlockPipeline::BlockPipeline(std::vector<Stage> stages, std::size_t block_size, std::size_t block_count)
    : stages_(std::move(stages)), block_size_(std::max<std::size_t>(block_size, 1)),
      blocks_(std::max<std::size_t>(block_count, 1)) {
  // Sized before any thread starts, because take indexes it without the lock. Its char elements
  // let neighbouring stages write their own flags at the same time, which packed bits would not.
  stopped_.assign(stages_.size(), false);
  try {
    threads_.reserve(stages_.size());
    for (std::size_t i = 0; i < stages_.size(); ++i) threads_.emplace_back([this, i] { run_stage(i); });
  } catch (const std::system_error&) {
    // No threads to be had: the stages run on the receiving thread instead, one block at a time.
    end_threads();
    inline_ = true;
  }
}

BlockPipeline::~BlockPipeline() {
  finish();
  end_threads();
}

void BlockPipeline::end_threads() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

bool BlockPipeline::take(std::size_t stage, std::string_view bytes) {
  // Only the first failure answers false; later blocks are skipped but still counted down in
  // run_stage, so a stopped stage does not hold up the ring.
  if (stopped_[stage]) return true;
  bool ok = false;
  try {
    ok = stages_[stage](bytes);
  } catch (...) {
    // A stage that throws on a worker thread would end the process: it fails like one that
    // answers false.
  }
  if (ok) return true;
  stopped_[stage] = true;
  return false;
}

void BlockPipeline::append(std::string_view bytes) {
  std::unique_lock lock(mutex_);
  while (!bytes.empty()) {
    Block& block = blocks_[filling_ % blocks_.size()];
    if (!acquired_) {
      // With 4 blocks, sequence number 5 maps to slot 1, which stays with the stages until the
      // last of them is done with block 1.
      freed_.wait(lock, [&] { return block.pending == 0; });
      if (!block.bytes) block.bytes = std::make_unique_for_overwrite<char[]>(block_size_);
      block.size = 0;
      acquired_ = true;
    }
    // The block is this thread's alone until it is published: copy without the lock.
    const std::size_t take = std::min(bytes.size(), block_size_ - block.size);
    lock.unlock();
    std::memcpy(block.bytes.get() + block.size, bytes.data(), take);
    lock.lock();
    block.size += take;
    bytes.remove_prefix(take);
    if (block.size == block_size_) publish_locked();
  }
}

void BlockPipeline::publish_locked() {
  Block& block = blocks_[filling_ % blocks_.size()];
  if (inline_) {
    for (std::size_t i = 0; i < stages_.size(); ++i) {
      if (!take(i, std::string_view(block.bytes.get(), block.size))) failed_ = true;
    }
  }
  // Inline stages have already run here, and no worker would count the block down.
  block.pending = inline_ ? 0 : stages_.size();
  ++filling_;
  published_ = filling_;
  acquired_ = false;
  work_.notify_all();
}

bool BlockPipeline::finish() {
  std::unique_lock lock(mutex_);
  if (acquired_ && blocks_[filling_ % blocks_.size()].size > 0) publish_locked();
  freed_.wait(lock, [&] {
    return std::all_of(blocks_.begin(), blocks_.end(), [](const Block& b) { return b.pending == 0; });
  });
  return !failed_;
}

bool BlockPipeline::failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

void BlockPipeline::run_stage(std::size_t stage) {
  std::size_t next = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return next < published_ || stopping_; });
    // Tests published_, not stopping_: with next 1 and published_ 3 at shutdown, blocks 1 and 2
    // are still taken before the thread ends.
    if (next >= published_) return;
    Block& block = blocks_[next % blocks_.size()];
    const std::string_view bytes(block.bytes.get(), block.size);
    lock.unlock();
    const bool ok = take(stage, bytes);
    lock.lock();
    if (!ok) failed_ = true;
    ++next;
    if (--block.pending == 0) freed_.notify_all();
  }
}

}  // namespace quelby::foundation
