#include "host/foundation/block_pipeline.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace quelby::foundation {
namespace {

std::string random_text(std::mt19937& rng, std::size_t size) {
  std::string text(size, '\0');
  for (auto& c : text) c = static_cast<char>(rng());
  return text;
}

// Every stage sees every byte once, in order, whatever the chunk, block and ring sizes (a ring of
// one block makes the receiver wait for the slowest stage on every block).
TEST(BlockPipeline, EveryStageSeesTheWholeStreamInOrder) {
  std::mt19937 rng(54);
  struct Shape {
    std::size_t block_size, blocks, stream, largest_chunk;
  };
  for (const Shape& shape : {Shape{7, 2, 1000, 20}, Shape{64, 1, 5000, 300}, Shape{4096, 4, 100000, 10000},
                             Shape{16, 3, 0, 1}, Shape{100, 2, 100, 100}}) {
    const std::string stream = random_text(rng, shape.stream);
    std::vector<std::string> seen(3);
    {
      std::vector<BlockPipeline::Stage> stages;
      for (auto& s : seen) {
        stages.emplace_back([&s](std::string_view block) {
          s.append(block);
          return true;
        });
      }
      BlockPipeline pipeline(std::move(stages), shape.block_size, shape.blocks);
      std::uniform_int_distribution<std::size_t> chunk(0, shape.largest_chunk);
      for (std::size_t at = 0; at < stream.size();) {
        const std::size_t n = std::min(chunk(rng), stream.size() - at);
        pipeline.append(std::string_view(stream).substr(at, n));
        at += n;
      }
      EXPECT_TRUE(pipeline.finish());
      for (const auto& s : seen) EXPECT_EQ(s, stream) << shape.block_size << "/" << shape.blocks;
      // More after a finish goes on from where it stopped.
      pipeline.append("tail");
    }
    for (const auto& s : seen) EXPECT_EQ(s, stream + "tail");
  }
}

TEST(BlockPipeline, AFailingStageStopsAloneAndFailsThePipeline) {
  std::string kept;
  int failing_calls = 0;
  BlockPipeline pipeline({[&](std::string_view block) {
                            kept.append(block);
                            return true;
                          },
                          [&](std::string_view) {
                            ++failing_calls;
                            return false;
                          }},
                         4, 2);
  pipeline.append("0123456789abcdef");
  EXPECT_FALSE(pipeline.finish());
  EXPECT_TRUE(pipeline.failed());
  EXPECT_EQ(kept, "0123456789abcdef");
  EXPECT_EQ(failing_calls, 1);
}

// A stage that throws, on its worker thread or inline, fails the pipeline like one that answers
// false instead of ending the process; the other stages still see the whole stream.
TEST(BlockPipeline, AThrowingStageFailsThePipelineAndEndsNothingElse) {
  std::string kept;
  int throwing_calls = 0;
  BlockPipeline pipeline({[&](std::string_view block) {
                            kept.append(block);
                            return true;
                          },
                          [&](std::string_view) -> bool {
                            ++throwing_calls;
                            throw std::runtime_error("stage broke");
                          }},
                         4, 2);
  pipeline.append("0123456789abcdef");
  EXPECT_FALSE(pipeline.finish());
  EXPECT_EQ(kept, "0123456789abcdef");
  EXPECT_EQ(throwing_calls, 1);
}

}  // namespace
}  // namespace quelby::foundation
