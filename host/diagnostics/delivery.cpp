/*
 * A setup report goes two ways here, to the coordinator or into a file in Downloads, and both pass
 * through the same redaction and size limit first. A send that gets past the label and blank
 * checks leaves its outcome in one in-memory slot, whichever way it ends. A save reads that slot
 * and appends a failed send to the file, so the two paths meet there and the slot's mutex guards
 * it. Failures come back as short strings in the error of `std::expected`.
 */
#include "host/diagnostics/delivery.hpp"

#include <mutex>

#include "host/clients/agent_calls.hpp"
#include "host/clients/coordinator.hpp"
#include "host/diagnostics/held_secrets.hpp"
#include "host/diagnostics/redaction.hpp"
#include "host/diagnostics/report_probes.hpp"
#include "host/foundation/unicode.hpp"
#include "platform/files.hpp"
#include "quelby/build_settings.hpp"

namespace quelby::diagnostics {
namespace {

constexpr std::size_t max_outcome_chars = 64;

// The record of the last send, in memory only. A holder that fails part-way leaves it unusable:
// recording does nothing and the summary is empty from then on.
struct LastSendSlot {
  std::mutex mutex;
  std::optional<LastSend> record;
  bool broken = false;
};

// The reference comes back unlocked: callers take `mutex` before they touch `record` or `broken`.
LastSendSlot& last_send_slot() {
  static LastSendSlot slot;
  return slot;
}

// Redaction sees the whole text and the byte limit is applied to its result. Cut first, a secret
// split at the limit would no longer match in full and part of it could stay.
std::string prepare_outgoing_text(std::string_view home, std::string_view text) {
  return redact_tail(redact_diagnostics(text, home, current_user_name(), report_host_names(), read_held_secrets()),
                     report_limit_bytes);
}

bool is_blank(std::string_view text) { return foundation::trim_unicode_white_space(text).empty(); }

}  // namespace

// The time comes from default-made sources, not from a caller's context, so a clock set in a
// `DiagnosticsContext` does not reach the record.
void record_last_send(std::string_view outcome, std::uint16_t status) {
  LastSendSlot& slot = last_send_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.broken) return;
  // Building the record allocates and may throw. The exception ends here, so a failed note never
  // replaces the send's own answer.
  try {
    slot.record = LastSend{is_lower_word(outcome, max_outcome_chars) ? std::string(outcome) : std::string("other"),
                           diagnostics_unix_now(DiagnosticsSources{}), status};
  } catch (...) {
    slot.broken = true;
  }
}

// Hands out a copy made under the lock. A broken slot and a slot without a send look the same to
// callers.
std::optional<LastSend> last_send() {
  LastSendSlot& slot = last_send_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.broken) return std::nullopt;
  return slot.record;
}

// The flag is true for a failure, which lets `append_send_status` decide without reading the line.
std::optional<std::pair<bool, std::string>> last_send_summary() {
  auto record = last_send();
  if (!record) return std::nullopt;
  if (record->outcome == "sent") return std::pair{false, "last send: sent at unix " + std::to_string(record->time)};
  return std::pair{true, "last send: failed with " + record->outcome + " (HTTP status " + std::to_string(record->status) +
                             ", 0 = no answer) at unix " + std::to_string(record->time)};
}

std::string delivery_status_text(bool signed_in) {
  std::string text = "signed in to Quelby: ";
  text.append(signed_in ? "yes" : "no").push_back('\n');
  auto summary = last_send_summary();
  text.append(summary ? summary->second : "last send: none since the app opened");
  return text;
}

std::string append_send_status(std::string_view text) {
  auto summary = last_send_summary();
  // The match covers the whole line with its time, so the line of an earlier failure in the text
  // does not keep a newer one out.
  if (!summary || !summary->first || text.find(summary->second) != std::string_view::npos) return std::string(text);
  std::string out(text);
  out.append("\n\n").append(send_status_title).append("\n").append(summary->second).append("\n");
  return out;
}

void break_last_send_for_testing() {
  std::lock_guard lock(last_send_slot().mutex);
  last_send_slot().broken = true;
}

void reset_last_send_for_testing() {
  std::lock_guard lock(last_send_slot().mutex);
  last_send_slot().broken = false;
  last_send_slot().record.reset();
}

nlohmann::json diagnostics_send_body(std::string_view app_version, std::string_view step,
                                     const std::optional<std::string>& host_id, std::string_view reason,
                                     std::string_view text) {
  // The object's keys come out sorted, which is the order the coordinator documents.
  nlohmann::json body = nlohmann::json::object();
  // nlohmann::json throws by default when it serialises invalid UTF-8, so these two free-form
  // values are repaired first. `step` and `reason` are copied as they are and rely on the caller's
  // label check.
  body["app_version"] = foundation::utf8_lossy(app_version);
  body["code"] = "host_app.setup." + std::string(step) + "_failed";
  // Without a host id the key stays in the body, with null.
  body["host_id"] = host_id ? nlohmann::json(foundation::utf8_lossy(*host_id)) : nlohmann::json(nullptr);
  body["platform"] = std::string(build::platform_text);
  body["reason"] = std::string(reason);
  body["text"] = std::string(text);
  return body;
}

std::expected<nlohmann::json, std::string> setup_diagnostics_send(const DiagnosticsContext& context,
                                                                  std::string_view step, std::string_view reason,
                                                                  std::string_view text) {
  // A bad label or a blank text returns before anything is recorded, so the previous send's record
  // stays. From the token lookup on, the outcome is recorded.
  if (!is_diagnostics_label(step) || !is_diagnostics_label(reason)) return std::unexpected(std::string(invalid_label_error));
  const std::string prepared = prepare_outgoing_text(home_folder_text(context.sources), text);
  if (is_blank(prepared)) return std::unexpected(std::string("empty"));

  auto token = clients::stored_session_token(context.coordinator_base);
  if (!token) {
    record_last_send("signed_out", 0);
    return std::unexpected(std::string("signed_out"));
  }
  auto host_id = context.sources.configured_host_id ? context.sources.configured_host_id() : std::nullopt;
  nlohmann::json body = diagnostics_send_body(context.app_version, step, host_id, reason, prepared);
  // A client of its own: no program user agent and no interface-language header.
  clients::CoordinatorClient client("", std::nullopt);
  auto answer = clients::post_cell_proxy(client, std::chrono::duration_cast<std::chrono::milliseconds>(send_time_limit),
                                         context.coordinator_base, *token, diagnostics_proxy_path, body, "diagnostics");
  if (answer) {
    // Success is noted as 200 whatever the exact code was: a 201 answer is stored as 200 too.
    record_last_send("sent", 200);
    return std::move(*answer);
  }
  const auto& error = answer.error();
  // A 401 wins over the detail code: 401 with "expired" gives "signed_out". The caller gets a
  // detail code unchanged, while the record may hold "other" for it, as with "Bad_Code".
  std::string outcome = error.status == 401 ? "signed_out" : error.detail_code.value_or("send_failed");
  record_last_send(outcome, error.status);
  return std::unexpected(std::move(outcome));
}

std::expected<std::string, std::string> setup_diagnostics_save(const DiagnosticsContext& context,
                                                               std::string_view text) {
  auto home = context.sources.user_home_dir ? context.sources.user_home_dir() : std::nullopt;
  if (!home || !foundation::is_valid_utf8(home->string())) return std::unexpected(std::string("no $HOME"));
  const std::string home_text = home->string();
  // The status line is added before redaction, so it is redacted and counted against the limit
  // like the rest.
  const std::string prepared = prepare_outgoing_text(home_text, append_send_status(text));
  // The time is the part of the name that varies: two saves with the same value share a name and
  // the later replaces the earlier.
  const std::uint64_t now = diagnostics_unix_now(context.sources);
  const std::filesystem::path file = *home / "Downloads" / (std::string(saved_report_prefix) + std::to_string(now) + ".txt");
  // Through a temporary sibling and a rename: a link planted at the name is replaced, never
  // followed, and a reader never sees half a report. The report describes the owner's computer,
  // so it is the owner's alone, whatever the umask or a file it replaces allowed.
  if (auto written = platform::write_file_durable(file, prepared, /*private_file=*/true); !written)
    return std::unexpected("save diagnostics: " + written.error().text());
  std::string shown = foundation::utf8_lossy(file.string());
  replace_all_literal(shown, home_text, "~");
  return shown;
}

}  // namespace quelby::diagnostics
