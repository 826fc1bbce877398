#include "host/common/setup_report.hpp"

#include <chrono>
#include <mutex>

namespace quelby::common {
namespace {

struct SetupReportSlot {
  std::mutex mutex;
  std::optional<SetupReport> report;
};

SetupReportSlot& setup_report_slot() {
  static SetupReportSlot slot;
  return slot;
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// At most `limit` bytes of a UTF-8 text; a character the limit would split is left out whole.
void cut_text(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  std::size_t end = limit;
  while (end > 0 && is_continuation_byte(text[end])) --end;
  text.resize(end);
}

std::uint64_t unix_seconds_now() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return seconds.count() > 0 ? static_cast<std::uint64_t>(seconds.count()) : 0;
}

}  // namespace

SetupReport new_setup_report(std::string code, std::filesystem::path path, std::string output) {
  SetupReport report;
  report.code = std::move(code);
  report.path = std::move(path);
  report.output = std::move(output);
  return report;
}

void store_setup_report(SetupReport report) {
  report.time = unix_seconds_now();
  cut_text(report.detail, setup_report_detail_bytes);
  if (report.output.size() > setup_report_output_bytes) report.output.resize(setup_report_output_bytes);
  SetupReportSlot& slot = setup_report_slot();
  std::lock_guard lock(slot.mutex);
  slot.report = std::move(report);
}

void clear_setup_report() {
  SetupReportSlot& slot = setup_report_slot();
  std::lock_guard lock(slot.mutex);
  slot.report.reset();
}

void clear_flagged_setup_report() {
  SetupReportSlot& slot = setup_report_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.report && slot.report->flag) slot.report.reset();
}

std::optional<SetupReport> most_recent_setup_report() {
  SetupReportSlot& slot = setup_report_slot();
  std::lock_guard lock(slot.mutex);
  return slot.report;
}

}  // namespace quelby::common
