#include "host/common/shell_helpers.hpp"

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "host/foundation/secret_forms.hpp"
#include "host/foundation/signals.hpp"
#include "host/foundation/unicode.hpp"

namespace quelby::common {
namespace {

// A fixed ring of 400 slots, reserved once so that adding a line never grows it. A holder that
// fails part-way leaves the ring unusable: later lines are dropped and reading gives nothing.
struct SetupLogRing {
  std::mutex mutex;
  std::vector<std::string> slots;
  std::size_t first = 0;
  std::size_t count = 0;
  bool broken = false;
  SetupLogRing() { slots.resize(setup_log_capacity); }
};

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
  try {
    kept = foundation::cut_redacted(line, setup_log_line_chars, false);
  } catch (...) {
    return;
  }
  SetupLogRing& ring = setup_log_ring();
  std::lock_guard lock(ring.mutex);
  if (ring.broken) return;
  try {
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
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !foundation::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string cell_config_read_error(std::string_view error) {
  return "read Vizavuru Dizo config: " + std::string(error);
}

std::string cell_config_parse_error(std::string_view error) {
  return "parse Vizavuru Dizo config: " + std::string(error);
}

}  // namespace quelby::common
