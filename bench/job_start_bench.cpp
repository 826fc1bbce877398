// What a start of a program in a job costs while the starting process holds a large image (as a
// test program under the sanitizers does, some 150 MB): each start forks the holder for the keeper,
// and the keeper starts the program; a copy of the page tables at each of those steps grows with
// the image. Measured with a small image and with 256 MiB touched.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "platform/process.hpp"

namespace {

void BM_StartInAJob(benchmark::State& state) {
  std::vector<char> image(static_cast<std::size_t>(state.range(0)) << 20);
  for (std::size_t at = 0; at < image.size(); at += 4096) image[at] = 1;
  benchmark::DoNotOptimize(image.data());
  quelby::platform::Job job;
  quelby::platform::ProcessOptions options;
  options.program = "/bin/true";
  options.job = &job;
  for (auto _ : state) {
    auto started = quelby::platform::start_process(options);
    if (!started || !started->wait()) {
      state.SkipWithError("the program did not start or end");
      break;
    }
  }
}
BENCHMARK(BM_StartInAJob)->Arg(0)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
