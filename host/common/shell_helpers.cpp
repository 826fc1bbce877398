#include "host/common/shell_helpers.hpp"

#include <cstdlib>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "host/foundation/signals.hpp"
#include "host/foundation/unicode.hpp"

namespace quelby::common {
namespace {

struct SetupLogRing {
  std::mutex mutex;
  std::deque<std::string> lines;
};

SetupLogRing& setup_log_ring() {
  static SetupLogRing ring;
  return ring;
}

}  // namespace

void push_setup_log_line(std::string_view step, std::string_view line) {
  std::string entry = "[";
  entry.append(step).append("] ").append(foundation::first_scalars(line, setup_log_line_chars));
  SetupLogRing& ring = setup_log_ring();
  std::lock_guard lock(ring.mutex);
  ring.lines.push_back(std::move(entry));
  while (ring.lines.size() > setup_log_capacity) ring.lines.pop_front();
}

std::vector<std::string> setup_log_lines() {
  SetupLogRing& ring = setup_log_ring();
  std::lock_guard lock(ring.mutex);
  return {ring.lines.begin(), ring.lines.end()};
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
