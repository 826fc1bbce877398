#include "host/common/shell_helpers.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>

#include "host/foundation/secret_forms.hpp"
#include "host/foundation/signals.hpp"
#include "host/foundation/unicode.hpp"
#include "platform/environment.hpp"

namespace quelby::common {
namespace {

// What stands for a line of a private key's body in the ring (the diagnostics' secret marker).
constexpr std::string_view key_part_marker = "[redacted]";

// A fixed ring of 400 slots, reserved once so that adding a line never grows it. A holder that
// fails part-way leaves the ring unusable: later lines are dropped and reading gives nothing.
struct SetupLogRing {
  std::mutex mutex;
  std::vector<std::string> slots;
  std::size_t first = 0;
  std::size_t count = 0;
  bool broken = false;
  // The step whose output is inside a private key (its begin marker seen, its end not yet): its
  // lines of the key's body are kept only as the marker, so that no entry holds a part of a key
  // whose begin marker the ring may drop first.
  std::optional<std::string> key_step;
  SetupLogRing() { slots.resize(setup_log_capacity); }
};

// What a line is to a private key written over several lines.
struct KeyLine {
  bool begins = false;  // a begin marker with no end marker after it on the line
  bool ends = false;
  bool body = false;  // base64 alone, a header line ("Proc-Type: …") or blank
};

KeyLine key_line(std::string_view line) {
  auto marker = [&](std::string_view word) {
    const std::size_t at = line.find(word);
    if (at == std::string_view::npos) return std::string_view::npos;
    const std::size_t label = line.find("PRIVATE KEY", at);
    return label == std::string_view::npos || label - at > 80 ? std::string_view::npos : at;
  };
  KeyLine kind;
  const std::size_t begin = marker("-----BEGIN ");
  const std::size_t end = marker("-----END ");
  kind.ends = end != std::string_view::npos;
  kind.begins = begin != std::string_view::npos && (!kind.ends || end < begin);
  std::string_view trimmed = foundation::trim_unicode_white_space(line);
  const std::size_t colon = trimmed.find(": ");
  const bool header = colon != std::string_view::npos && colon > 0 && colon <= 32 &&
                      std::all_of(trimmed.begin(), trimmed.begin() + static_cast<std::ptrdiff_t>(colon),
                                  [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '-'; });
  kind.body = header || std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
              });
  return kind;
}

SetupLogRing& setup_log_ring() {
  static SetupLogRing ring;
  return ring;
}

}  // namespace

void push_setup_log_line(std::string_view step, std::string_view line) {
  // A line longer than an entry holds is redacted whole before it is cut, and a run the cut
  // splits goes too: a secret cut in two is no longer found by its value, and its piece would
  // leave in the report. The work is done before the ring's lock is taken.
  std::string kept;
  const KeyLine kind = key_line(line);
  try {
    kept = foundation::cut_redacted(line, setup_log_line_chars, false);
  } catch (...) {
    return;
  }
  SetupLogRing& ring = setup_log_ring();
  std::lock_guard lock(ring.mutex);
  if (ring.broken) return;
  try {
    if (ring.key_step && *ring.key_step == step) {
      if (kind.ends || kind.body) kept.assign(key_part_marker);
      if (!kind.body || kind.ends) ring.key_step.reset();
    }
    if (kind.begins) ring.key_step = std::string(step);
    std::size_t slot = (ring.first + ring.count) % setup_log_capacity;
    if (ring.count == setup_log_capacity) {
      slot = ring.first;
      ring.first = (ring.first + 1) % setup_log_capacity;
    } else {
      ++ring.count;
    }
    std::string& entry = ring.slots[slot];
    entry.assign("[").append(step).append("] ").append(kept);
  } catch (...) {
    ring.broken = true;
  }
}

std::vector<std::string> setup_log_lines() {
  SetupLogRing& ring = setup_log_ring();
  std::lock_guard lock(ring.mutex);
  if (ring.broken) return {};
  std::vector<std::string> lines;
  lines.reserve(ring.count);
  for (std::size_t i = 0; i < ring.count; ++i) lines.push_back(ring.slots[(ring.first + i) % setup_log_capacity]);
  return lines;
}

std::string setup_log_text() {
  std::string text;
  for (const std::string& line : setup_log_lines()) {
    text.append(line).push_back('\n');
  }
  if (!text.empty()) text.pop_back();
  return text;
}

void break_setup_log_for_testing() {
  std::lock_guard lock(setup_log_ring().mutex);
  setup_log_ring().broken = true;
}

void reset_setup_log_for_testing() {
  SetupLogRing& ring = setup_log_ring();
  std::lock_guard lock(ring.mutex);
  ring.broken = false;
  ring.first = 0;
  ring.count = 0;
  ring.key_step.reset();
}

void emit_setup_log(AppHandle* app, std::string_view step, std::string_view line) {
  push_setup_log_line(step, line);
  if (app == nullptr) return;
  // Lossy, so that a stray byte in a program's output can never make the payload unwritable.
  nlohmann::json payload = {{"step", foundation::utf8_lossy(step)}, {"line", foundation::utf8_lossy(line)}};
  (void)app->emit("setup://log", payload.dump());
}

void emit_setup_log(AppHandle& app, std::string_view step, std::string_view line) {
  emit_setup_log(&app, step, line);
}

void record_host_app_error(std::string_view code) {
  foundation::record_signal(foundation::SignalComponent::host_app, code, foundation::SignalSeverity::error);
}

foundation::NativeError message_param_text(std::string text) {
  return foundation::NativeError::plain(std::move(text));
}

foundation::NativeError message_param_number(std::uint64_t number) {
  return foundation::NativeError::plain(std::to_string(number));
}

std::optional<std::string> lookup_env_var(std::string_view name) {
  auto value = platform::environment_value(name);
  if (!value || !foundation::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::string cell_config_read_error(std::string_view error) {
  return "read Vizavuru Dizo config: " + std::string(error);
}

std::string cell_config_parse_error(std::string_view error) {
  return "parse Vizavuru Dizo config: " + std::string(error);
}

}  // namespace quelby::common
