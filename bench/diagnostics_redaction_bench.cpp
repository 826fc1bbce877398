// Redaction of a whole diagnostics report, shown as a ratio to one JIT scan of the same text for a
// literal, beside inputs built to make the patterns work hard.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "host/diagnostics/pattern.hpp"
#include "host/diagnostics/redaction.hpp"

namespace {

using namespace quelby::diagnostics;

constexpr std::size_t report_bytes = 200 * 1024;

std::string realistic_report() {
  const std::string lines[] = {
      "2026-12-17T09:31:24Z host daemon started pid 4242 on lab-pc.local\n",
      "2026-12-17T09:31:25Z GET /healthz 200 in 3 ms from /home/jane/.k2k/host_daemon.json\n",
      "2026-12-17T09:31:26Z enrol: POST https://api.quelby.example/v1/hosts ok, contact jane.doe@example.com\n",
      "2026-12-17T09:31:27Z config api_key=host_0123abcd.ABCDEFGH12 loaded\n",
      "2026-12-17T09:31:28Z Authorization: Bearer abcdefghijklmnopqrstuvwx\n",
      "2026-12-17T09:31:29Z db postgres://svc:pa55word@db.internal:5432/app reachable\n",
      "[install] copying files into C:\\Program Files\\Quelby Host (143 of 512)\n",
      "<key>Label</key><string>com.example.agent</string>\n",
      "2026-12-17T09:31:30Z runtime pack ready, 4 GiB free on the state disk, user jane\n",
  };
  std::string text = "Quelby Host setup diagnostics\n";
  for (std::size_t i = 0; text.size() < report_bytes; ++i) text += lines[i % std::size(lines)];
  text.resize(report_bytes);
  return text;
}

std::string repeat_to_size(const std::string& head, const std::string& unit) {
  std::string text = head;
  while (text.size() < report_bytes) text += unit;
  text.resize(report_bytes);
  return text;
}

double literal_scan_seconds(const std::string& text) {
  static const Pattern literal = *Pattern::compile("never-in-the-report");
  const auto start = std::chrono::steady_clock::now();
  constexpr int rounds = 50;
  for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(literal.search(text, 0));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void run_redaction(benchmark::State& state, const std::string& text) {
  const double literal = literal_scan_seconds(text);
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(redact_diagnostics(text, "/home/jane", "jane", {"lab-pc.local"}));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["ratio_to_literal_scan"] = total / static_cast<double>(state.iterations()) / literal;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_LiteralScan(benchmark::State& state) {
  const std::string text = realistic_report();
  const Pattern literal = *Pattern::compile("never-in-the-report");
  for (auto _ : state) benchmark::DoNotOptimize(literal.search(text, 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LiteralScan);

void BM_RedactRealisticReport(benchmark::State& state) { run_redaction(state, realistic_report()); }
BENCHMARK(BM_RedactRealisticReport)->Unit(benchmark::kMillisecond);

void BM_RedactDottedRunAfterAt(benchmark::State& state) { run_redaction(state, repeat_to_size("x@", "a.")); }
BENCHMARK(BM_RedactDottedRunAfterAt)->Unit(benchmark::kMillisecond);

void BM_RedactUnclosedPrivateKeys(benchmark::State& state) {
  run_redaction(state, repeat_to_size("", "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n"));
}
BENCHMARK(BM_RedactUnclosedPrivateKeys)->Unit(benchmark::kMillisecond);

void BM_RedactManyPasswordKeys(benchmark::State& state) { run_redaction(state, repeat_to_size("", "password=")); }
BENCHMARK(BM_RedactManyPasswordKeys)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
void BM_RedactDottedRunBeforeScheme(benchmark::State& state) {
  std::string text = repeat_to_size("", "a.");
  text.replace(text.size() - 3, 3, "://");
  run_redaction(state, text);
}
BENCHMARK(BM_RedactDottedRunBeforeScheme)->Unit(benchmark::kMillisecond);
}  // namespace
