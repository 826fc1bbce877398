// Reading and writing a record of twenty members, the size of the host's larger status records.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/foundation/json_record.hpp"

namespace bench_records {

using namespace quelby::foundation;

// The initial values describe a host with nothing configured. The two optionals start empty, which
// keeps "not set" apart from false or 0. The slot counts are eight bits wide, so they hold 0 to
// 255.
struct Wide {
  std::string profile = "personal";
  std::uint8_t slots = 2;
  bool view = false, control = false, secure = false, oversight = false, training = true, inference = true;
  std::uint64_t access_until = 0, generation = 0, oversight_until = 0, memory = 0, disk = 0, cache = 0;
  // 10 GiB: 10 * 1024 * 1024 * 1024 bytes.
  std::uint64_t min_free = 10737418240ull;
  std::string window;
  std::vector<std::string> excluded;
  std::vector<std::string> locked;
  std::optional<bool> dedicated;
  std::optional<std::uint8_t> managed_slots;
};

// The tag parameter carries only the type. Because Wide is its template argument, an unqualified
// call finds this overload in Wide's namespace by argument-dependent lookup.
inline const RecordSchema<Wide>& json_schema(std::type_identity<Wide>) {
  // Built on the first call and shared by later ones, so records don't pay for the table again. A
  // new member of Wide needs its own entry here.
  static const RecordSchema<Wide> schema{"Wide", {
      field("hostProfile", &Wide::profile),           field("slotCapacity", &Wide::slots),
      field("remoteViewEnabled", &Wide::view),        field("remoteControlEnabled", &Wide::control),
      field("secureHostAccessEnabled", &Wide::secure), field("oversightEnabled", &Wide::oversight),
      field("localTrainingEnabled", &Wide::training), field("privateInferenceEnabled", &Wide::inference),
      field("remoteSemanticAccessUntil", &Wide::access_until), field("secureHostAccessGeneration", &Wide::generation),
      field("oversightUntil", &Wide::oversight_until), field("trainingMemoryLimitBytes", &Wide::memory),
      field("trainingDiskLimitBytes", &Wide::disk),   field("modelCacheLimitBytes", &Wide::cache),
      field("modelCacheMinFreeBytes", &Wide::min_free), field("trainingWindow", &Wide::window),
      field("apprenticeExcludedApps", &Wide::excluded), field("lockedKeys", &Wide::locked),
      field("dedicatedAgentComputer", &Wide::dedicated), field("managedSlotCapacity", &Wide::managed_slots),
  }};
  return schema;
}

// Mixes changed members with ones left at their defaults, such as min_free and the empty
// managed_slots, and fills both lists so that strings and arrays are part of the work.
Wide sample() {
  Wide wide;
  wide.profile = "dedicated";
  wide.slots = 8;
  wide.view = wide.control = true;
  wide.access_until = 1734400000;
  wide.window = "22:00-06:00";
  wide.excluded = {"com.example.mail", "com.example.bank", "com.example.notes"};
  // These are JSON names from the schema, not C++ member names.
  wide.locked = {"slotCapacity", "hostProfile"};
  wide.dedicated = true;
  return wide;
}

}  // namespace bench_records

static void BM_ReadWideRecordFromText(benchmark::State& state) {
  // Written once before the loop, so the timing covers reading alone.
  const std::string text = quelby::foundation::write_json_text(bench_records::sample());
  for (auto _ : state) {
    auto wide = quelby::foundation::read_json_text<bench_records::Wide>(text);
    benchmark::DoNotOptimize(wide);
  }
  // Each iteration reads the whole text: 1,000 iterations over 600 bytes would count as 600,000.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadWideRecordFromText);

// Starts from a value already in memory, so its gap to the text benchmark is roughly the cost of
// parsing text.
static void BM_ReadWideRecordFromValue(benchmark::State& state) {
  const auto value = quelby::foundation::to_json_value(bench_records::sample());
  for (auto _ : state) {
    auto wide = quelby::foundation::read_json_value<bench_records::Wide>(value);
    benchmark::DoNotOptimize(wide);
  }
}
BENCHMARK(BM_ReadWideRecordFromValue);

static void BM_WriteWideRecordPretty(benchmark::State& state) {
  const auto wide = bench_records::sample();
  for (auto _ : state) {
    // The string is built and freed within each iteration, so its allocation is timed too.
    auto text = quelby::foundation::write_json_text(wide, quelby::foundation::JsonLayout::pretty);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteWideRecordPretty);
