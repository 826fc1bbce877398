// Keeps the repeated polls of the owner's agents and of this host's agents from asking the
// coordinator what cannot succeed: a session it rejected, a host it no longer has, and, after
// failures, anything before an exponentially growing pause. It also tells the poller once that
// polling should stop.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelby::clients {

using Digest = std::array<std::uint8_t, 32>;
using MonoTime = std::chrono::steady_clock::time_point;

enum class PollOutcome { success, signed_out, host_gone, failure };
enum class StopNotice { none, signed_out, host_gone };

Digest session_digest(std::string_view base, std::string_view token);
Digest host_poll_key(std::string_view base, std::string_view token, std::string_view host_id);

struct PollSlot {
  std::optional<MonoTime> deadline;
  std::uint32_t failures = 0;
};

struct PollState {
  PollSlot agents_slot;
  PollSlot host_slot;
  std::optional<Digest> signed_out;
  std::optional<Digest> notified_signed_out;
  std::optional<Digest> host_gone;
  StopNotice stop_notice = StopNotice::none;
};

// The rules on one state and one slot, for any clock.
std::expected<void, std::string> check_poll(const PollState& state, const PollSlot& slot, const Digest& session,
                                            const std::optional<Digest>& host_key, MonoTime now);
void record_poll_outcome(PollState& state, PollSlot& slot, const Digest& session,
                         const std::optional<Digest>& host_key, PollOutcome outcome, MonoTime now);

// The process-wide guard.
std::expected<void, std::string> check_agents_poll(const Digest& session);
std::expected<void, std::string> check_host_poll(const Digest& session, const Digest& host_key);
void record_agents_poll_outcome(const Digest& session, PollOutcome outcome);
void record_host_poll_outcome(const Digest& session, const Digest& host_key, PollOutcome outcome);
StopNotice take_poll_stop_reason();
void reset_poll_state();
void remember_session_accepted(std::string_view base, std::string_view token, bool accepted);

// The pause after the (n+1)-th failure in a row: 6 s doubling, at most 300 s.
std::chrono::seconds poll_backoff_delay(std::uint32_t previous_failures);

// Every wanted name is a cached agent's (ASCII case-insensitively) or, lower-cased, a cached
// missing name.
bool cached_agents_cover(const std::vector<std::string>& cached_agent_names,
                         const std::vector<std::string>& cached_missing_names,
                         const std::vector<std::string>& wanted_names);

struct MachineSeen {
  std::string name;
  MonoTime seen_at;
};
// Every current machine was known when the report was fetched: in its verdicts, or missing from
// it for at least 60 s already.
bool cached_host_agents_fresh(const std::vector<std::string>& cached_verdict_names, MonoTime report_time,
                              const std::vector<std::string>& cached_missing_names,
                              const std::vector<MachineSeen>& current_machines);

// "session expired — sign in again [host_error:signed_out]".
std::string signed_out_text();
// Full Unicode lower-casing.
std::string unicode_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace quelby::clients
