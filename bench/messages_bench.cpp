#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "host/foundation/messages.hpp"

namespace {

using quelby::foundation::NativeError;

constexpr int messages_per_round = 1000;

// A mix like the one command bodies produce: flat messages, one parameter, and a nested message.
std::vector<NativeError> sample_messages() {
  std::vector<NativeError> messages;
  messages.reserve(messages_per_round);
  for (int i = 0; i < messages_per_round; ++i) {
    switch (i % 3) {
      case 0:
        messages.push_back(NativeError::coded("native.quelby.sign_in_expired",
                                              "Your sign-in expired. Sign in again, then try again."));
        break;
      case 1:
        messages.push_back(NativeError::coded(
            "native.cleanup.remove_failed", "Could not remove temporary file {path}: {error}",
            {{"path", NativeError::plain("C:\\Temp\\k2k-" + std::to_string(i))},
             {"error", NativeError::plain("Access is denied. (os error 5)")}}));
        break;
      default:
        messages.push_back(NativeError::coded(
            "native.quelby.unreachable", "Could not reach Quelby: {error}",
            {{"error", NativeError::coded("native.service.not_running",
                                          "Quelby Host’s background service isn’t running. Try again in a moment.")}}));
        break;
    }
  }
  return messages;
}

void BM_LocalizeThousandMessages(benchmark::State& state) {
  const auto& catalog = quelby::foundation::native_catalog();  // the first load is not measured
  const auto messages = sample_messages();
  for (auto _ : state) {
    for (const auto& message : messages) {
      benchmark::DoNotOptimize(quelby::foundation::localize_in_language(message, catalog, "de"));
    }
  }
  state.SetItemsProcessed(state.iterations() * messages_per_round);
}
BENCHMARK(BM_LocalizeThousandMessages);

// The same through the current interface language, which is worked out afresh for every message.
void BM_LocalizedTextThousandMessages(benchmark::State& state) {
  quelby::foundation::native_catalog();
  const auto messages = sample_messages();
  for (auto _ : state) {
    for (const auto& message : messages) benchmark::DoNotOptimize(quelby::foundation::localized_text(message));
  }
  state.SetItemsProcessed(state.iterations() * messages_per_round);
}
BENCHMARK(BM_LocalizedTextThousandMessages);

void BM_FirstCatalogParse(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        quelby::foundation::load_native_catalog(quelby::foundation::embedded_catalog_document()));
  }
}
BENCHMARK(BM_FirstCatalogParse);

}  // namespace
