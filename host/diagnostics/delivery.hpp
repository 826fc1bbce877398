// Handing a diagnostics report on: sending it to the coordinator or saving it into the owner's
// Downloads folder, with the record of the last send that the report and the saved file show.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "host/diagnostics/setup_diagnostics.hpp"

namespace quelby::diagnostics {

inline constexpr std::chrono::seconds send_time_limit{60};
inline constexpr std::string_view diagnostics_proxy_path = "/me/host-diagnostics";
inline constexpr std::string_view saved_report_prefix = "quelby-host-diagnostics-";
inline constexpr std::string_view send_status_title = "===== Send to Quelby (when this file was saved) =====";

struct LastSend {
  std::string outcome;
  std::uint64_t time = 0;
  std::uint16_t status = 0;
  bool operator==(const LastSend&) const = default;
};

// Keeps the outcome ("other" unless it is 1 to 64 of a-z, 0-9 and "_"), the time and the status.
void record_last_send(std::string_view outcome, std::uint16_t status);
std::optional<LastSend> last_send();
// Whether the last attempt failed, and its line; none before the first attempt.
std::optional<std::pair<bool, std::string>> last_send_summary();
// "signed in to Quelby: yes|no", a line feed, and the last send's line.
std::string delivery_status_text(bool signed_in);
// The text with the failed last send's line appended once (for saved files).
std::string append_send_status(std::string_view text);

// Tests: behave as after a failed holder of the record, and forget it again.
void break_last_send_for_testing();
void reset_last_send_for_testing();

// The send request's JSON body (keys in the coordinator's order).
nlohmann::json diagnostics_send_body(std::string_view app_version, std::string_view step,
                                     const std::optional<std::string>& host_id, std::string_view reason,
                                     std::string_view text);

// The interface command bodies. Send answers the coordinator's JSON answer, or "invalid
// diagnostics label", "empty", "signed_out", "send_failed" or the coordinator's detail code. Save
// answers the written file's path with the home folder shown as "~", or "no $HOME" or
// "save diagnostics: <error>".
std::expected<nlohmann::json, std::string> setup_diagnostics_send(const DiagnosticsContext& context,
                                                                  std::string_view step, std::string_view reason,
                                                                  std::string_view text);
std::expected<std::string, std::string> setup_diagnostics_save(const DiagnosticsContext& context,
                                                               std::string_view text);

}  // namespace quelby::diagnostics
