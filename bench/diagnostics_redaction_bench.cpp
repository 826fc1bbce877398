// Redaction of a whole diagnostics report, shown as a ratio to one JIT scan of the same text for a
// literal, beside inputs built to make the patterns work hard; and the hardest inputs of a
// megabyte, with the secrets a computer holds searched too, as a ratio to an ordinary report of
// the same size redacted in the same run (the goal: under 3).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "host/diagnostics/crafted_values_for_tests.hpp"
#include "host/diagnostics/held_secrets.hpp"
#include "host/diagnostics/pattern.hpp"
#include "host/diagnostics/redaction.hpp"
#include "host/diagnostics/report_probes.hpp"
#include "bench/redaction_held_values.hpp"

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

namespace {

constexpr std::size_t worst_bytes = 1 << 20;

// Ten held values of the lengths the stores keep.
const std::vector<std::string>& held_values() { return quelby::bench::redaction_held_values(); }

std::string sized(std::string text) {
  const std::string unit = text;
  while (text.size() < worst_bytes) text += unit;
  text.resize(worst_bytes);
  return text;
}

double redaction_seconds(const std::string& text, const std::vector<std::string>& values = held_values()) {
  const auto start = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(redact_diagnostics(text, "/home/jane", "jane", {"lab-pc.local"}, values));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run_against_ordinary(benchmark::State& state, const std::string& unit,
                          const std::vector<std::string>& values = held_values()) {
  const std::string ordinary = [] {
    std::string text = realistic_report();
    while (text.size() < worst_bytes) text += text;
    text.resize(worst_bytes);
    return text;
  }();
  const std::string worst = sized(unit);
  double ordinary_total = 0;
  double worst_total = 0;
  for (auto _ : state) {
    ordinary_total += redaction_seconds(ordinary, values);
    worst_total += redaction_seconds(worst, values);
  }
  state.counters["ratio_to_ordinary"] = worst_total / ordinary_total;
  state.counters["worst_seconds"] = worst_total / static_cast<double>(state.iterations());
}

void BM_WorstRepeatedKeyWord(benchmark::State& state) { run_against_ordinary(state, "token "); }
BENCHMARK(BM_WorstRepeatedKeyWord)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WorstKeyWordsBeforeArrows(benchmark::State& state) { run_against_ordinary(state, "secret token password => "); }
BENCHMARK(BM_WorstKeyWordsBeforeArrows)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WorstJoinedKeyWords(benchmark::State& state) { run_against_ordinary(state, "tokentokentoken_"); }
BENCHMARK(BM_WorstJoinedKeyWords)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WorstOptionWords(benchmark::State& state) { run_against_ordinary(state, "--token --password "); }
BENCHMARK(BM_WorstOptionWords)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WorstKeysWithoutValues(benchmark::State& state) { run_against_ordinary(state, "api_key: \"\\\\\\\" token= "); }
BENCHMARK(BM_WorstKeysWithoutValues)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WorstLongLogLines(benchmark::State& state) {
  // Setup-log entries of 2,000 characters under the host's prefix, each searched for the held values.
  run_against_ordinary(state, "[install_service] " + std::string(1980, 'x') + "\n");
}
BENCHMARK(BM_WorstLongLogLines)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WorstRejectedNames(benchmark::State& state) { run_against_ordinary(state, "tokenizer=ab,secret_store:c,"); }
BENCHMARK(BM_WorstRejectedNames)->Unit(benchmark::kMillisecond)->Iterations(3);

// The setup log redacts each entry of up to 2,000 characters as it comes: a megabyte of entries,
// one call each, against the same text in one call.
void BM_WorstEntryByEntry(benchmark::State& state) {
  const std::vector<std::string> texts = held_secret_texts(held_values());
  const std::string entry = std::string(1990, 'e') + "\n";
  const std::string whole = sized(entry);
  double whole_total = 0;
  double entries_total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(redact_secrets(redact_held_secret_texts(whole, texts, 0).text, 0));
    whole_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < whole.size(); at += entry.size())
      benchmark::DoNotOptimize(redact_secrets(redact_held_secret_texts(std::string_view(whole).substr(at, entry.size()), texts, 0).text, 0));
    entries_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["ratio_to_ordinary"] = entries_total / whole_total;
}
BENCHMARK(BM_WorstEntryByEntry)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WorstDumpLines(benchmark::State& state) {
  run_against_ordinary(state, "00000000: 4142 4344 4546 4748  ABCDEFGH\n00000008  41 42 43 44  45 46 47 48  |ABCDEFGH|\n");
}
BENCHMARK(BM_WorstDumpLines)->Unit(benchmark::kMillisecond)->Iterations(3);

// A held value that starts with the redaction's own marker, each followed by its last part again
// and again: taking out one copy writes the marker where the next copy then begins, so a redaction
// that searched what it wrote would need a search per repeat. Range 0: one such value among an
// ordinary report's lines (five in the megabyte); 1: a megabyte of them.
void BM_WorstValuesTheMarkerMakesAnew(benchmark::State& state) {
  const std::string value = std::string(secret_marker) + "2024!";
  std::vector<std::string> values = held_values();
  values.push_back(value);
  std::string chain = "signed in with " + value;
  for (std::size_t i = 0; i < 200; ++i) chain += "2024!";
  chain += "\n";
  if (state.range(0) == 0) {
    std::string unit = realistic_report();
    unit.insert(unit.size() / 2, chain);
    run_against_ordinary(state, unit, values);
  } else {
    run_against_ordinary(state, chain, values);
  }
}
BENCHMARK(BM_WorstValuesTheMarkerMakesAnew)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// Two values that start with the marker, their last parts after one marker in an order that never
// repeats, so each look beside the marker takes in one part only; beside them (range 1) one long
// held value that holds a bracket (a JSON credential), which sets how far every look reads.
void BM_WorstMarkerValuesInNoOrderBesideALongValue(benchmark::State& state) {
  std::vector<std::string> values = held_values();
  values.push_back(std::string(secret_marker) + "2024!");
  values.push_back(std::string(secret_marker) + "abcd!");
  if (state.range(0) == 1) {
    std::string long_value = "{\"keys\":[";
    for (std::size_t i = 0; long_value.size() < 2000; ++i)
      long_value.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"[(i * 29 + 7) % 62]);
    long_value += "]}";
    values.push_back(long_value);
  }
  std::string unit = "signed in with " + std::string(secret_marker);
  std::uint32_t chance = 96;
  for (std::size_t i = 0; i < 20000; ++i) {
    chance = chance * 1103515245u + 12345u;
    unit += (chance >> 16) % 2 ? "2024!" : "abcd!";
  }
  unit += "\n";
  run_against_ordinary(state, unit, values);
}
BENCHMARK(BM_WorstMarkerValuesInNoOrderBesideALongValue)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// Markers standing close together beside dates and times, with a held value that starts with the
// marker's text: each marker is looked around for the value's rest. Range 0: markers written
// as they stand; 1: markers the name rules write, at the end of each line, the next line's time
// beginning with the value's next characters.
void BM_WorstDenseMarkersBesideDates(benchmark::State& state) {
  std::vector<std::string> values = held_values();
  values.push_back(std::string(secret_marker) + "2024!");
  const std::string unit = state.range(0) == 0 ? std::string(secret_marker) + " 2024-01-05 " + std::string(secret_marker) + "202\n"
                                               : std::string("2024-01-05T10:00:00Z password=hunter2hunter2\n");
  run_against_ordinary(state, unit, values);
}
BENCHMARK(BM_WorstDenseMarkersBesideDates)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_WorstNumberListsAndRegistryHex(benchmark::State& state) {
  run_against_ordinary(state, "[1, -2, 3 4,255 \"v\"=hex(7):0a,1b,\\\n  2c,3d &#65;&#x41;=4F=\n\\101 ");
}
BENCHMARK(BM_WorstNumberListsAndRegistryHex)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WorstWindowsToolWords(benchmark::State& state) {
  run_against_ordinary(state, "net use schtasks /RP <add key=\"ApiKey\" NetworkCredential( -enc &quot;token&quot;: <Password> ");
}
BENCHMARK(BM_WorstWindowsToolWords)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WorstScheduledTaskPasswords(benchmark::State& state) { run_against_ordinary(state, "schtasks /RP "); }
BENCHMARK(BM_WorstScheduledTaskPasswords)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WorstNetUseWithoutUser(benchmark::State& state) { run_against_ordinary(state, "net use "); }
BENCHMARK(BM_WorstNetUseWithoutUser)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WorstPgpassLikeLines(benchmark::State& state) { run_against_ordinary(state, "h:1:d:u:\nh:*:d:u:p\\:q\n"); }
BENCHMARK(BM_WorstPgpassLikeLines)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WorstHexBytes(benchmark::State& state) { run_against_ordinary(state, "0x0a, 0x1b, 10,11,\\x0a\\101&#65;%41=41 "); }
BENCHMARK(BM_WorstHexBytes)->Unit(benchmark::kMillisecond)->Iterations(3);

// Passwords of command-line tools: program names and their password options over and over on one
// line, and password words before quotes that never close.
void BM_WorstToolOptionWords(benchmark::State& state) {
  run_against_ordinary(state, "mysql -p sshpass -p curl -u a: docker login -p smbclient -U % keytool -x-pass ");
}
BENCHMARK(BM_WorstToolOptionWords)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WorstUnclosedQuotedPasswords(benchmark::State& state) {
  run_against_ordinary(state, "passphrase \"password 'Pass Word: Key Content : ");
}
BENCHMARK(BM_WorstUnclosedQuotedPasswords)->Unit(benchmark::kMillisecond)->Iterations(3);

// End markers of keys whose begin lines are gone, each under a line of key body.
void BM_WorstKeyEndsWithoutBegins(benchmark::State& state) {
  run_against_ordinary(state, "2026-12-29 07:40:01,301 INFO MIIEvQIBADANBgkqhkiG9w0B\n2026-12-29 07:40:01,302 INFO -----END PRIVATE KEY-----\n");
}
BENCHMARK(BM_WorstKeyEndsWithoutBegins)->Unit(benchmark::kMillisecond)->Iterations(3);

// Lines that read as od -c and uuencode lines, so the dump views take every byte of them.
void BM_WorstOdCharacterAndUuencodeLines(benchmark::State& state) {
  run_against_ordinary(state, "0000000   a   b  \\n 303   c   d   e   f   g   h   i   j   k   l   m   n\n"
                              "M" + std::string(60, 'A') + "\n");
}
BENCHMARK(BM_WorstOdCharacterAndUuencodeLines)->Unit(benchmark::kMillisecond)->Iterations(3);

// Text in the base85 and base58 alphabets that nearly holds the held values: every place passes the
// index's first look and is looked up.
void BM_WorstNearMissesOfEncodedValues(benchmark::State& state) {
  std::string unit;
  for (const std::string& text : held_secret_texts(held_values())) {
    std::string near = text;
    for (std::size_t at = 11; at < near.size(); at += 12) near[at] = near[at] == '~' ? '}' : '~';
    unit += near + " ";
    if (unit.size() > 64 * 1024) break;
  }
  run_against_ordinary(state, unit);
}
BENCHMARK(BM_WorstNearMissesOfEncodedValues)->Unit(benchmark::kMillisecond)->Iterations(3);

// Short lines of short words that are each a part of a held value, never in the value's order: every
// word continues the chains of the line before and is searched across the joint to the next line.
void BM_WorstShortLinesOfValueParts(benchmark::State& state) {
  std::string unit;
  const std::vector<std::string>& values = held_values();
  for (std::size_t i = 0; i < values.size(); ++i)
    for (std::size_t at = 10; at + 24 <= values[i].size(); at += 3) {
      unit += i % 2 ? "err: " : "out: ";
      for (std::size_t word = 0; word < 5; ++word) unit += values[i].substr(at + word * 5 % 24, 2 + word % 2) + " ";
      unit += "\n";
    }
  run_against_ordinary(state, unit);
}
BENCHMARK(BM_WorstShortLinesOfValueParts)->Unit(benchmark::kMillisecond)->Iterations(3);

// Short lines whose five words each continue a different held value in its order, 3 characters a
// line, stopping 2 characters before each value's end: every chain lives on for 15 lines, more
// than the few longest kept, and never completes.
void BM_WorstShortLinesContinuingFiveValues(benchmark::State& state) {
  std::string unit;
  const std::vector<std::string>& values = held_values();
  for (std::size_t round = 0; round < 2; ++round)
    for (std::size_t at = 0; at + 5 <= values[0].size(); at += 3) {
      unit += "out: ";
      for (std::size_t word = 0; word < 5; ++word) unit += values[(round * 5 + word) % values.size()].substr(at, 3) + " ";
      unit += "\n";
    }
  run_against_ordinary(state, unit);
}
BENCHMARK(BM_WorstShortLinesContinuingFiveValues)->Unit(benchmark::kMillisecond)->Iterations(3);

// Short lines holding all ten held values side by side, 3 characters each a line, as a program
// printing columns does: every part continues its own value's chain, all ten live on for the
// value's length, and each is found.
void BM_WorstShortLinesOfTenValuesSideBySide(benchmark::State& state) {
  std::string unit;
  const std::vector<std::string>& values = held_values();
  for (std::size_t at = 0; at + 3 <= values[0].size(); at += 3) {
    unit += "out:";
    for (const std::string& value : values) unit += " " + value.substr(at, 3);
    unit += "\n";
  }
  run_against_ordinary(state, unit);
}
BENCHMARK(BM_WorstShortLinesOfTenValuesSideBySide)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same stopping 2 characters before each value's end, one character a line, as many values as
// fit a short line: thirty chains of one character live on for the length of a value each time.
void BM_WorstShortLinesOfOneCharacterPartsSideBySide(benchmark::State& state) {
  std::string unit;
  const std::vector<std::string>& values = held_values();
  for (std::size_t round = 0; round < 3; ++round)
    for (std::size_t at = 0; at + 3 <= values[0].size(); ++at) {
      unit += "o:";
      for (std::size_t i = 0; i < 30; ++i) unit += " " + values[(round + i) % values.size()].substr(at, 1);
      unit += "\n";
    }
  run_against_ordinary(state, unit);
}
BENCHMARK(BM_WorstShortLinesOfOneCharacterPartsSideBySide)->Unit(benchmark::kMillisecond)->Iterations(3);

// Short lines of as many one-character words as fit, each a held value's character: every word
// of the line's first few is a part that may continue every chain kept.
void BM_WorstShortLinesOfOneCharacterWords(benchmark::State& state) {
  std::string unit;
  for (const std::string& value : held_values())
    for (std::size_t at = 10; at + 32 <= value.size(); at += 5) {
      for (std::size_t i = 0; i < 31; ++i) unit += value.substr(at + i, 1) + " ";
      unit += "\n";
    }
  run_against_ordinary(state, unit);
}
BENCHMARK(BM_WorstShortLinesOfOneCharacterWords)->Unit(benchmark::kMillisecond)->Iterations(3);

using test_support::alternating_values;

void BM_WorstShortLinesAgainstAlternatingValues(benchmark::State& state) {
  std::string unit;
  for (std::size_t i = 0; i < 31; ++i) unit += std::string(1, i % 2 ? 'b' : 'a') + " ";
  unit += "\n";
  for (std::size_t i = 0; i < 31; ++i) unit += std::string(1, i % 3 ? 'b' : 'a') + " ";
  unit += "\n";
  run_against_ordinary(state, unit, alternating_values());
}
BENCHMARK(BM_WorstShortLinesAgainstAlternatingValues)->Unit(benchmark::kMillisecond)->Iterations(3);

// Short lines of two-character words of the alternation ("ab ba ab …") and of longer runs.
void BM_WorstShortLinesOfRunsAgainstAlternatingValues(benchmark::State& state) {
  std::string unit;
  for (std::size_t i = 0; i < 21; ++i) unit += i % 2 ? "ab " : "bab ";
  unit += "\n";
  run_against_ordinary(state, unit, alternating_values());
}
BENCHMARK(BM_WorstShortLinesOfRunsAgainstAlternatingValues)->Unit(benchmark::kMillisecond)->Iterations(3);

// A thousand held values: the index of all their texts is built once per list, then ordinary
// text is searched with it (the seconds per report include the building).
void BM_OrdinaryTextWithAThousandHeldValues(benchmark::State& state) {
  std::vector<std::string> values;
  for (int i = 0; i < 1000; ++i) {
    std::string value = "base64url:";
    for (int j = 0; j < 43; ++j) value.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[(i * 37 + j * 11 + i * j) % 64]);
    values.push_back(value);
  }
  std::string text = realistic_report();
  while (text.size() < worst_bytes) text += text;
  text.resize(worst_bytes);
  double first = 0, rest = 0;
  for (auto _ : state) {
    if (first == 0) first = redaction_seconds(text, values);
    else rest += redaction_seconds(text, values);
  }
  state.counters["first_seconds"] = first;
  state.counters["ratio_to_ten"] = first / redaction_seconds(text);
}
BENCHMARK(BM_OrdinaryTextWithAThousandHeldValues)->Unit(benchmark::kMillisecond)->Iterations(2);

// The first search of long held values (range: how many, each 1,000 printable bytes, 100 being a
// hundred times the store), which builds the index of their texts, against a later search of the
// same report with the index kept. Each round holds values no round before held, so each first
// search builds.
void BM_FirstSearchOfLongHeldValues(benchmark::State& state) {
  std::mt19937 random(4711);
  std::string report = realistic_report();
  double first = 0, later = 0;
  for (auto _ : state) {
    std::vector<std::string> values;
    for (long i = 0; i < state.range(0); ++i) {
      std::string value;
      for (int j = 0; j < 1000; ++j) value.push_back(static_cast<char>('!' + random() % 94));
      values.push_back(value);
    }
    const std::vector<std::string> texts = held_secret_texts(values);
    const std::string text = report + "token " + values.back() + " ok\n";
    auto seconds = [&] {
      std::string searched = text;
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(redact_held_secret_texts(searched, texts));
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const double took = seconds();
    state.SetIterationTime(took);
    first += took;
    later += seconds();
  }
  const auto rounds = static_cast<double>(state.iterations());
  state.counters["first_seconds"] = first / rounds;
  state.counters["later_seconds"] = later / rounds;
  state.counters["ratio_to_later"] = later > 0 ? first / later : 0;
}
BENCHMARK(BM_FirstSearchOfLongHeldValues)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// A log's tail read from its first byte beside 100,000 other names in its folder (range 0: names
// unlike a copy's; 1: every one named as a dated copy): the copies beside it are looked for once.
void BM_LogTailBesideAHundredThousandNames(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("quelby-bench-names-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  for (int i = 0; i < 100000; ++i) {
    const std::string name = state.range(0) ? "host-daemon.log-2026" + std::to_string(10000000 + i) : "other-" + std::to_string(i);
    std::ofstream(folder / name) << "a line\n";
  }
  std::ofstream(folder / "host-daemon.log") << "er22 (401)\nthe next line\n";
  for (auto _ : state) benchmark::DoNotOptimize(report_file_tail(folder / "host-daemon.log", 24576, ::getuid(), held_secret_texts(held_values())));
  fs::remove_all(folder);
}
BENCHMARK(BM_LogTailBesideAHundredThousandNames)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// A log whose compressed copy beside it is a bomb: 200 MiB of zeros in about 200 KB (1000:1), and
// the same copy under 64 names: the reading stops at what the copies may stand for together.
void BM_LogTailBesideGzipBombs(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("quelby-bench-bomb-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path bomb = folder / "host-daemon.log.1.gz";
  if (std::system(("head -c 209715200 /dev/zero | gzip -1 > '" + bomb.string() + "'").c_str()) != 0) {
    state.SkipWithError("gzip could not make the bomb");
    return;
  }
  for (int i = 2; i < 1 + state.range(0); ++i) fs::copy_file(bomb, folder / ("host-daemon.log." + std::to_string(i) + ".gz"));
  std::ofstream(folder / "host-daemon.log") << "er22 (401)\nthe next line\n";
  for (auto _ : state) benchmark::DoNotOptimize(report_file_tail(folder / "host-daemon.log", 24576, ::getuid(), held_secret_texts(held_values())));
  state.counters["bomb_bytes"] = static_cast<double>(fs::file_size(bomb));
  fs::remove_all(folder);
}
BENCHMARK(BM_LogTailBesideGzipBombs)->Arg(1)->Arg(63)->Unit(benchmark::kMillisecond)->Iterations(3);

// Lines of columns of the alternation against its needles: a line of `letters` one-character
// words, then one of `pairs` words of "ab " and "b ".
void run_column_lines_against_alternating_values(benchmark::State& state, std::size_t letters, std::size_t pairs) {
  std::string unit;
  for (std::size_t i = 0; i < letters; ++i) unit += std::string(1, i % 2 ? 'b' : 'a') + " ";
  unit += "\n";
  for (std::size_t i = 0; i < pairs; ++i) unit += i % 2 ? "ab " : "b ";
  unit += "\n";
  run_against_ordinary(state, unit, alternating_values());
}

// At the short bound: every word of the line is tried by every chain.
void BM_WorstLongColumnLinesAgainstAlternatingValues(benchmark::State& state) {
  run_column_lines_against_alternating_values(state, 79, 52);
}
BENCHMARK(BM_WorstLongColumnLinesAgainstAlternatingValues)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same with each line of pairs one word on from the one before (three words in turn), so that
// no column holds the same word on the lines around it (which would be the lines' own text, passed over): every word
// is a part.
void BM_WorstShiftingColumnLinesAgainstAlternatingValues(benchmark::State& state) {
  std::string unit;
  constexpr const char* words[] = {"ab ", "b ", "ba "};
  for (std::size_t shift = 0; shift < 3; ++shift) {
    for (std::size_t i = 0; i < 79; ++i) unit += std::string(1, i % 2 ? 'b' : 'a') + " ";
    unit += "\n";
    for (std::size_t i = 0; i < 52; ++i) unit += words[(i + shift) % 3];
    unit += "\n";
  }
  run_against_ordinary(state, unit, alternating_values());
}
BENCHMARK(BM_WorstShiftingColumnLinesAgainstAlternatingValues)->Unit(benchmark::kMillisecond)->Iterations(3);

// Short lines of runs, each line one word on from the one before (three words in turn).
void BM_WorstShiftingRunsAgainstAlternatingValues(benchmark::State& state) {
  std::string unit;
  constexpr const char* words[] = {"ab ", "bab ", "abab "};
  for (std::size_t shift = 0; shift < 3; ++shift) {
    for (std::size_t i = 0; i < 21; ++i) unit += words[(i + shift) % 3];
    unit += "\n";
  }
  run_against_ordinary(state, unit, alternating_values());
}
BENCHMARK(BM_WorstShiftingRunsAgainstAlternatingValues)->Unit(benchmark::kMillisecond)->Iterations(3);

// Long lines that repeat their words in every column (a table printed again and again): each line
// is the one before written again, so no word is told as the lines' own text and every chain goes
// on through every line, crowded columns of chains in few states.
void BM_WorstLongLinesOfRepeatedColumnWords(benchmark::State& state) {
  std::string line;
  for (std::size_t i = 0; i < 8000; ++i) line += i % 2 ? "abab " : "bab ";
  run_against_ordinary(state, line + "\n", alternating_values());
}
BENCHMARK(BM_WorstLongLinesOfRepeatedColumnWords)->Unit(benchmark::kMillisecond)->Iterations(3);

// Lines of two-character words in two turns, each word the same as two lines before and after
// (two of the four lines around, too few for a two-character word to be told as the lines' own
// text, so every word is a part), against values that go on with either character.
void BM_WorstLinesOfTwoCharacterWordsInTurns(benchmark::State& state) {
  std::string unit;
  for (const char* word : {"ab ", "ba "}) {
    for (std::size_t i = 0; i < 600; ++i) unit += i % 3 ? word : "bb ";
    unit += "\n";
  }
  run_against_ordinary(state, unit, alternating_values());
}
BENCHMARK(BM_WorstLinesOfTwoCharacterWordsInTurns)->Unit(benchmark::kMillisecond)->Iterations(3);

// Lines of words that join a stream to one character ("[o]a", as a stream written without a blank
// before a value's part shows it), the same in their column on every line but for a count at the
// line's end: judged by the character they end in, none is passed over as the lines' own text, so
// every word is a part, against values that go on with either character.
void BM_WorstLinesOfWordsJoinedToOneCharacter(benchmark::State& state) {
  std::string unit;
  for (std::size_t line = 0; line < 4; ++line) {
    for (std::size_t i = 0; i < 600; ++i) unit += i % 2 ? "[o]b " : "[o]a ";
    unit += std::to_string(line) + "\n";
  }
  run_against_ordinary(state, unit, alternating_values());
}
BENCHMARK(BM_WorstLinesOfWordsJoinedToOneCharacter)->Unit(benchmark::kMillisecond)->Iterations(3);

// Past any short bound, over ten times as long: each chain tries only the words near its own
// column. And lines of the ten held values' characters side by side.
void BM_WorstVeryLongColumnLinesAgainstAlternatingValues(benchmark::State& state) {
  run_column_lines_against_alternating_values(state, 1000, 660);
}
BENCHMARK(BM_WorstVeryLongColumnLinesAgainstAlternatingValues)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WorstVeryLongLinesOfHeldValuesSideBySide(benchmark::State& state) {
  std::string unit;
  const std::vector<std::string>& values = held_values();
  for (std::size_t at = 0; at + 1 <= values[0].size(); ++at) {
    unit += "2026-12-30T07:39:12Z out:";
    for (std::size_t i = 0; i < 500; ++i) unit += " " + values[i % values.size()].substr(at, 1 + i % 3);
    unit += "\n";
  }
  run_against_ordinary(state, unit);
}
BENCHMARK(BM_WorstVeryLongLinesOfHeldValuesSideBySide)->Unit(benchmark::kMillisecond)->Iterations(3);

// Long lines of two-character words of the held values' alphabet, a value's two characters a line
// jumping between columns far apart: each line's first jumps are told by four lines of such words.
void BM_WorstLongLinesOfTwoCharacterWordsJumpingColumns(benchmark::State& state) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::string& value = held_values()[3];
  std::mt19937 random(9701);
  std::string unit;
  for (std::size_t at = 0; at + 2 <= value.size(); at += 2) {
    unit += "2026-12-30T07:39:12Z out:";
    for (std::size_t word = 0; word < 130; ++word) {
      std::string decoy{alphabet[random() % alphabet.size()], alphabet[random() % alphabet.size()]};
      unit += " " + (word == (at % 4 ? 65u : 20u) ? value.substr(at, 2) : decoy);
    }
    unit += "\n";
  }
  run_against_ordinary(state, unit);
}
BENCHMARK(BM_WorstLongLinesOfTwoCharacterWordsJumpingColumns)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same with the value going round five columns far apart (20, 65, 110, 155, 200 of 210
// words): each line's round is told by four lines of such words, and the chains going round look
// past the columns they know.
void BM_WorstLongLinesOfTwoCharacterWordsGoingRoundColumns(benchmark::State& state) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::string& value = held_values()[3];
  std::mt19937 random(9703);
  std::string unit;
  for (std::size_t at = 0, line = 0; at + 2 <= value.size(); at += 2, ++line) {
    unit += "2026-12-30T07:39:12Z out:";
    for (std::size_t word = 0; word < 210; ++word) {
      std::string decoy{alphabet[random() % alphabet.size()], alphabet[random() % alphabet.size()]};
      unit += " " + (word == 20 + 45 * (line % 5) ? value.substr(at, 2) : decoy);
    }
    unit += "\n";
  }
  run_against_ordinary(state, unit);
}
BENCHMARK(BM_WorstLongLinesOfTwoCharacterWordsGoingRoundColumns)->Unit(benchmark::kMillisecond)->Iterations(3);

// The whole text one line without a break, of one-character words of the held values' alphabet.
void BM_WorstOneLineOfOneCharacterWords(benchmark::State& state) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::mt19937 random(9702);
  std::string unit;
  for (std::size_t word = 0; word < 4096; ++word) unit += std::string(1, alphabet[random() % alphabet.size()]) + " ";
  run_against_ordinary(state, unit);
}
BENCHMARK(BM_WorstOneLineOfOneCharacterWords)->Unit(benchmark::kMillisecond)->Iterations(3);

// The cost of 1 MiB of one-character columns of the alternation, every line the same, as its
// lines grow from the short bound's 80 words to 8,000: it stays near the shortest's (the ratio is
// the number to watch).
void BM_ColumnLinesAsTheyGrowLonger(benchmark::State& state) {
  auto seconds_at = [](std::size_t words) {
    std::string unit;
    for (std::size_t i = 0; i < words; ++i) unit += std::string(1, i % 2 ? 'b' : 'a') + " ";
    unit += "\n";
    return redaction_seconds(sized(unit), alternating_values());
  };
  double costs[3] = {0, 0, 0};
  for (auto _ : state) {
    costs[0] += seconds_at(80);
    costs[1] += seconds_at(800);
    costs[2] += seconds_at(8000);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["seconds_80_words"] = costs[0] / runs;
  state.counters["seconds_800_words"] = costs[1] / runs;
  state.counters["seconds_8000_words"] = costs[2] / runs;
  state.counters["ratio_8000_to_80_words"] = costs[2] / costs[0];
}
BENCHMARK(BM_ColumnLinesAsTheyGrowLonger)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

namespace {
// Commands whose value stands words after its name ("reg add … /v NAME /d X"), pairs of quoted
// texts, piped commands and the decimal and binary dump lines: each read once.
void BM_WorstValuesNamedApart(benchmark::State& state) {
  run_against_ordinary(state, "reg add x /v password /t ");
}
BENCHMARK(BM_WorstValuesNamedApart)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WorstQuotedPairsAndPipes(benchmark::State& state) {
  run_against_ordinary(state, "'password', 'a' | echo x | chpasswd ; - name: token\nvalue: ");
}
BENCHMARK(BM_WorstQuotedPairsAndPipes)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WorstDecimalAndBinaryDumpLines(benchmark::State& state) {
  run_against_ordinary(state, "0000000 143  18  58 255\n00000000: 01010111 01110001  Wq\n7157 6633\n12\n");
}
BENCHMARK(BM_WorstDecimalAndBinaryDumpLines)->Unit(benchmark::kMillisecond)->Iterations(3);
}  // namespace

namespace {
// Words of base58's alphabet (range: their length, up to one word the text's whole megabyte long),
// each read whole and decoded.
void BM_WorstLongBase58Words(benchmark::State& state) {
  std::string word;
  for (int i = 0; word.size() < static_cast<std::size_t>(state.range(0)); ++i)
    word.push_back("123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"[(i * 31 + 7 + i / 58) % 58]);
  run_against_ordinary(state, word + " ");
}
BENCHMARK(BM_WorstLongBase58Words)->Arg(200)->Arg(20'000)->Arg(worst_bytes)->Unit(benchmark::kMillisecond)->Iterations(3);

// One base58 word the whole text long (range: its length, 1 MB and 10 MB), the held values looked
// for, beside an ordinary report of the same length searched for them in the same run: the ratio
// stays flat from one length to the next where the word's reading is linear.
void BM_OneBase58WordTheTextLong(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  std::string word;
  word.reserve(length);
  for (std::size_t i = 0; word.size() < length; ++i)
    word.push_back("123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"[(i * 31 + 7 + i / 58) % 58]);
  std::string ordinary = realistic_report();
  while (ordinary.size() < length) ordinary += ordinary;
  ordinary.resize(length);
  const std::vector<std::string> texts = held_secret_texts(held_values());
  double word_total = 0, ordinary_total = 0;
  for (auto _ : state) {
    for (const auto& [text, total] : {std::pair{&word, &word_total}, std::pair{&ordinary, &ordinary_total}}) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(holds_held_secret_text(*text, texts));
      *total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  state.counters["word_seconds"] = word_total / static_cast<double>(state.iterations());
  state.counters["ratio_to_ordinary"] = word_total / ordinary_total;
}
BENCHMARK(BM_OneBase58WordTheTextLong)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond)->Iterations(2);

// The realistic report with the held values searched too, at its own size and ten times it (range:
// how many reports long), so a view or a bound of the held-value search is timed where it costs
// an ordinary report, not only a crafted one.
void BM_RealisticReportWithHeldValues(benchmark::State& state) {
  std::string text;
  for (long i = 0; i < state.range(0); ++i) text += realistic_report();
  double total = 0;
  for (auto _ : state) total += redaction_seconds(text);
  state.counters["seconds"] = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RealisticReportWithHeldValues)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(5);

// Texts read again in another alphabet, a megabyte of each: base32's extended hex alphabet in
// either case (lower-case hex among it), base2's digits, base64 dense in "A" as a wide text's
// is, base64 of random bytes (every run of it decoded as a wide text's), and plain words and
// upper-case letters with no digit (runs of base32hex's alphabet either case, read whatever they
// hold); each view of them is searched a window at a time.
void BM_WorstTextsReadAgainInOtherAlphabets(benchmark::State& state) {
  static const std::string random_base64 = [] {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 random(6464);
    std::string text;
    for (std::size_t line = 0; line < 64; ++line) {
      for (std::size_t i = 0; i < 76; ++i) text.push_back(alphabet[random() % alphabet.size()]);
      text += "\n";
    }
    return text;
  }();
  static const std::string units[] = {"0123456789abcdefghijklmnopqrstuv9f3a\n", "0123456789ABCDEFGHIJKLMNOPQRSTUV\n",
                                      "0110100001101001001000000111011101101111\n", "aAAAAGIAAABjAAAAZAAAAGUAAAA=\n",
                                      random_base64, "reading the settings of the host and the cell in order\n",
                                      "ABCDEFGHIJKLMNOPQRSTUV\n"};
  run_against_ordinary(state, units[state.range(0)]);
}
BENCHMARK(BM_WorstTextsReadAgainInOtherAlphabets)->DenseRange(0, 6)->Unit(benchmark::kMillisecond)->Iterations(3);
}  // namespace

namespace {
// Short lines of one-letter words: each line's end is joined to every word start near the next
// line's beginning, and each line's start is looked up as the end of a held value.
void BM_WorstWordsAtLineJoints(benchmark::State& state) {
  std::string line;
  while (line.size() < 126) line += "a ";
  run_against_ordinary(state, line + "\nb\n");
}
BENCHMARK(BM_WorstWordsAtLineJoints)->Unit(benchmark::kMillisecond)->Iterations(3);

// Quotes with long runs of blanks after them (each looked ahead for a joint to a next piece),
// other blanks everywhere, options with values and here-strings over and over.
void BM_WorstQuoteJointsAndOtherBlanks(benchmark::State& state) {
  run_against_ordinary(state, "\"" + std::string(200, ' ') + "+ '\u00a0\u3000x' -a b --password\u202f<<< c ");
}
BENCHMARK(BM_WorstQuoteJointsAndOtherBlanks)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WorstOptionsAndToolOperands(benchmark::State& state) {
  run_against_ordinary(state, "-Name v -L2tpPsk x nmcli a.psk b password c autologon u d p security add-generic-password -w ");
}
BENCHMARK(BM_WorstOptionsAndToolOperands)->Unit(benchmark::kMillisecond)->Iterations(3);

// Short lines of short words under prefixes with and without blanks: each line's last word is
// joined over the short lines before it, two ways, and both joined to every word start of the
// next line; in the folded view too, where escapes and UTF-16 read as characters.
void BM_WorstShortLinesUnderPrefixes(benchmark::State& state) {
  run_against_ordinary(state, "o: a b c d e f g h i j k l m n o p q r s t u v w x y z\n[e]ab\nx: \\x41\\u0042%43&#68;\n");
}
BENCHMARK(BM_WorstShortLinesUnderPrefixes)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WorstShortLinesInUtf16(benchmark::State& state) {
  std::string line;
  for (char c : std::string("o: a b c d e f g h\n[e]ab\n")) line += std::string(1, c) + std::string(1, '\0');
  run_against_ordinary(state, line);
}
BENCHMARK(BM_WorstShortLinesInUtf16)->Unit(benchmark::kMillisecond)->Iterations(3);

// A container's json-file entries of many streams, escapes and short pieces that never end a line.
void BM_WorstJsonFileEntries(benchmark::State& state) {
  run_against_ordinary(state, R"({"log":"a \u0041\" b\n","stream":"stdout","time":"t"})" "\n"
                              R"({"log":"c d e","stream":"stderr"})" "\n" R"({"log":"\\x","stream":"s3"})" "\n"
                              R"({"log":"q","stream":"s4"})" "\n" R"({"log":"r","stream":"s5"})" "\n" R"({"log":"unclosed \u12)" "\n");
}
BENCHMARK(BM_WorstJsonFileEntries)->Unit(benchmark::kMillisecond)->Iterations(3);

// Lines with several prefix words near their start (": ", "] ", "> "), each followed by what is
// nearly an od, decimal or hex dump's cells: every dump reader starts again after each word.
void BM_WorstPrefixWordsBeforeDumpCells(benchmark::State& state) {
  run_against_ordinary(state, "a: b] c> 0000000   y 372 036  x\nout:    y 372 03\n[e] 12 34 256\nx: 00000000: 8f12 3a zz\n");
}
BENCHMARK(BM_WorstPrefixWordsBeforeDumpCells)->Unit(benchmark::kMillisecond)->Iterations(3);

// A container's json-file entries each of a stream of its own name: as many views as entries.
void BM_WorstJsonFileEntriesOfManyStreams(benchmark::State& state) {
  std::string text;
  for (int i = 0; text.size() < worst_bytes; ++i)
    text += R"({"log":"a b\u0041 c","stream":"s)" + std::to_string(i) + R"("})" "\n";
  run_against_ordinary(state, text);
}
BENCHMARK(BM_WorstJsonFileEntriesOfManyStreams)->Unit(benchmark::kMillisecond)->Iterations(3);

// Many json-file entries of one stream, one character each: the joined view is one long line.
void BM_WorstJsonFileEntriesOfOneCharacter(benchmark::State& state) {
  run_against_ordinary(state, R"({"log":"a","stream":"stdout"})" "\n" R"({"log":"\n","stream":"stderr"})" "\n");
}
BENCHMARK(BM_WorstJsonFileEntriesOfOneCharacter)->Unit(benchmark::kMillisecond)->Iterations(3);
}  // namespace

namespace {

// A log of long lines (a table of a few thousand columns a line), each word a held value's part
// of 3 characters as a column of values side by side shows it, at 1 MB and at 100 MB: chains go on
// at the words near their column, so the time per byte and the memory stay as at 1 MB.
void BM_LongLinesOfValuePartsAtScale(benchmark::State& state) {
  std::string line = "2026-12-17T09:31:24Z out:";
  const std::vector<std::string>& values = held_values();
  for (std::size_t word = 0; word < 6000; ++word) {
    const std::string& value = values[word % values.size()];
    line += " " + value.substr((word / values.size() * 3) % (value.size() - 3), 3);
  }
  line += "\n";
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
  std::string text;
  text.reserve(bytes + line.size());
  while (text.size() < bytes) text += line;
  for (auto _ : state)
    benchmark::DoNotOptimize(redact_diagnostics(text, "/home/jane", "jane", {"lab-pc.local"}, values));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LongLinesOfValuePartsAtScale)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

namespace {
// Ten megabytes, ten times the other worst texts, of one shape the held-value views read whole: one
// base58 word (decoded as one number), one base64 run (decoded and read as wide text of each width
// and order), UTF-16LE text (every other byte a NUL), JSON's \u escapes of characters beyond ASCII
// and of surrogate pairs, and character references of any number. The peak resident set the call
// grew the process by is counted too: run one case a process (--benchmark_filter) to read it alone.
// The last is the realistic report, as long, to compare them with.
void BM_WorstTenMegabyteRuns(benchmark::State& state) {
  constexpr std::size_t bytes = 10u << 20;
  std::string unit;
  switch (state.range(0)) {
    case 0: unit = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"; break;
    case 1: unit = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5eg"; break;
    case 2: unit = std::string("a\0b\0c\0d\0 \0", 10); break;
    case 3: unit = "\\u00e9\\u043f\\ud83d\\ude00\\udc00"; break;
    case 4: unit = "&#233;&#x43F;&#128512;&#x110000;"; break;
    default: unit = realistic_report(); break;
  }
  std::string text;
  text.reserve(bytes + unit.size());
  while (text.size() < bytes) text += unit;
  text.resize(bytes);
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  double total = 0;
  for (auto _ : state) total += redaction_seconds(text);
  ::getrusage(RUSAGE_SELF, &after);
  state.counters["seconds"] = total / static_cast<double>(state.iterations());
  state.counters["peak_grown_MB"] = static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_WorstTenMegabyteRuns)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->Iterations(1);
}  // namespace
