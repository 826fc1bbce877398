// Passes a byte stream through several stages (digests, a file write) at once: the receiving
// thread copies each chunk into a large block of a small ring and goes on receiving, while every
// stage, on a thread of its own, takes the full blocks in order. Memory stays bounded by the
// ring; a receiver that outruns the slowest stage waits for a free block.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace quelby::foundation {

class BlockPipeline {
 public:
  // One stage's work on one block; false (or an exception) stops that stage (it sees no later
  // block) and marks the pipeline failed.
  using Stage = std::function<bool(std::string_view block)>;

  static constexpr std::size_t default_block_size = 4u << 20;
  static constexpr std::size_t default_block_count = 4;

  explicit BlockPipeline(std::vector<Stage> stages, std::size_t block_size = default_block_size,
                         std::size_t block_count = default_block_count);
  // Hands over what is buffered, lets every stage finish it and ends the threads.
  ~BlockPipeline();
  BlockPipeline(const BlockPipeline&) = delete;
  BlockPipeline& operator=(const BlockPipeline&) = delete;

  // Copies the bytes in; waits only while every block is still in use.
  void append(std::string_view bytes);
  // Hands over the partly filled block and waits until every stage has taken every byte so far.
  // False when a stage failed.
  bool finish();
  bool failed() const;

 private:
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::size_t pending = 0;  // stages yet to take it
  };

  void publish_locked();
  void run_stage(std::size_t stage);
  void end_threads();
  // One stage's work on one block; a stage that failed once takes no more.
  bool take(std::size_t stage, std::string_view bytes);

  std::vector<Stage> stages_;
  std::size_t block_size_;
  std::vector<Block> blocks_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable freed_;
  std::size_t filling_ = 0;    // sequence number of the block being filled
  std::size_t published_ = 0;  // blocks handed to the stages so far
  bool acquired_ = false;      // the block being filled was free when filling began
  bool failed_ = false;
  bool stopping_ = false;
  bool inline_ = false;               // the stages run on the receiving thread
  std::vector<char> stopped_;         // per stage, touched only by the thread that runs it
  std::vector<std::thread> threads_;
};

}  // namespace quelby::foundation
