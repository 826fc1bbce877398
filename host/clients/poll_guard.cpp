/*
 * Decides whether a poll may go out and turns each outcome into state that later checks read. The
 * agents poll and the host poll have separate backoff slots, but share the rejected session, so a
 * sign-out seen by one stops both. check_poll and record_poll_outcome hold the rules and take the
 * state and time as arguments; the wrappers below them supply the process-wide state under its
 * mutex and the steady clock. Sessions and hosts are remembered as SHA-256 digests, so a new token
 * or host id is not held back by an old mark. The last functions judge whether cached agent
 * reports can still be used.
 */
#include "host/clients/poll_guard.hpp"

#include <openssl/evp.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "host/foundation/error_text.hpp"

namespace quelby::clients {

namespace {

constexpr std::chrono::seconds first_backoff{6};
constexpr std::chrono::seconds max_backoff{300};
// Bounds the shift in poll_backoff_delay: 6 s * 2^16 still fits easily, while a shift by 64 or
// more would be undefined.
constexpr std::uint32_t max_doublings = 16;
constexpr std::chrono::seconds missing_machine_age{60};

Digest sha256_lines(std::initializer_list<std::string_view> parts) {
  Digest digest{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  bool first = true;
  for (std::string_view part : parts) {
    // The separator keeps part boundaries in the digest: without it "ab", "c" and "a", "bc" would
    // hash alike.
    if (!first) EVP_DigestUpdate(ctx, "\n", 1);
    EVP_DigestUpdate(ctx, part.data(), part.size());
    first = false;
  }
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx, digest.data(), &size);
  EVP_MD_CTX_free(ctx);
  return digest;
}

struct GuardState {
  std::mutex mutex;
  std::optional<PollState> state;
  // Call with the mutex held. The state is created on first use and again after reset_poll_state
  // empties it.
  PollState& get() {
    if (!state) state.emplace();
    return *state;
  }
};

GuardState& guard() {
  static GuardState g;
  return g;
}

}  // namespace

Digest session_digest(std::string_view base, std::string_view token) { return sha256_lines({base, token}); }

Digest host_poll_key(std::string_view base, std::string_view token, std::string_view host_id) {
  return sha256_lines({base, token, host_id});
}

std::string signed_out_text() {
  return foundation::tag_host_error_str("session expired \u2014 sign in again", foundation::host_error_code::signed_out);
}

std::chrono::seconds poll_backoff_delay(std::uint32_t previous_failures) {
  // With 0 earlier failures this gives 6 s, with 3 it gives 48 s, and with 6 it gives 384 s, which
  // the next line cuts to 300 s.
  auto delay = first_backoff * (std::int64_t{1} << std::min(previous_failures, max_doublings));
  return std::min<std::chrono::seconds>(delay, max_backoff);
}

std::expected<void, std::string> check_poll(const PollState& state, const PollSlot& slot, const Digest& session,
                                            const std::optional<Digest>& host_key, MonoTime now) {
  // Tested first, so a rejected session reports sign-out even while a backoff is also running.
  if (state.signed_out == session) return std::unexpected(signed_out_text());
  // The host_key test matters for the agents poll: two empty optionals compare equal, so without
  // it that poll would be refused as host_gone.
  if (host_key && state.host_gone == host_key)
    return std::unexpected(foundation::tag_host_error_str("Quelby has no report for this computer",
                                                          foundation::host_error_code::host_gone));
  // A poll exactly at the deadline is allowed.
  if (slot.deadline && now < *slot.deadline)
    return std::unexpected(foundation::tag_host_error_str("waiting before asking Quelby again",
                                                          foundation::host_error_code::poll_backoff));
  return {};
}

void record_poll_outcome(PollState& state, PollSlot& slot, const Digest& session,
                         const std::optional<Digest>& host_key, PollOutcome outcome, MonoTime now) {
  // Without a key there is no host to mark, so the outcome is handled as a plain failure and backs
  // off.
  if (outcome == PollOutcome::host_gone && !host_key) outcome = PollOutcome::failure;
  switch (outcome) {
    case PollOutcome::success:
      // Success clears this slot's backoff alone; the signed_out and host_gone marks stay.
      slot.deadline.reset();
      slot.failures = 0;
      break;
    case PollOutcome::signed_out:
      state.signed_out = session;
      // One notice per session: the repeat is recognised even after remember_session_accepted has
      // cleared signed_out. A sign-out also replaces a pending host_gone notice.
      if (state.notified_signed_out != session) {
        state.notified_signed_out = session;
        state.stop_notice = StopNotice::signed_out;
      }
      break;
    case PollOutcome::host_gone:
      // The same host reported gone again must not raise a notice that was already taken.
      if (state.host_gone == host_key) break;
      state.host_gone = host_key;
      if (state.stop_notice == StopNotice::none) state.stop_notice = StopNotice::host_gone;
      break;
    case PollOutcome::failure: {
      std::uint32_t before = slot.failures;
      // Stops at the maximum, since wrapping to 0 would restart the pauses at 6 s.
      if (slot.failures != UINT32_MAX) ++slot.failures;
      slot.deadline = now + poll_backoff_delay(before);
      break;
    }
  }
}

std::expected<void, std::string> check_agents_poll(const Digest& session) {
  std::lock_guard lock(guard().mutex);
  auto& state = guard().get();
  return check_poll(state, state.agents_slot, session, std::nullopt, std::chrono::steady_clock::now());
}

std::expected<void, std::string> check_host_poll(const Digest& session, const Digest& host_key) {
  std::lock_guard lock(guard().mutex);
  auto& state = guard().get();
  return check_poll(state, state.host_slot, session, host_key, std::chrono::steady_clock::now());
}

void record_agents_poll_outcome(const Digest& session, PollOutcome outcome) {
  std::lock_guard lock(guard().mutex);
  auto& state = guard().get();
  record_poll_outcome(state, state.agents_slot, session, std::nullopt, outcome, std::chrono::steady_clock::now());
}

void record_host_poll_outcome(const Digest& session, const Digest& host_key, PollOutcome outcome) {
  std::lock_guard lock(guard().mutex);
  auto& state = guard().get();
  record_poll_outcome(state, state.host_slot, session, host_key, outcome, std::chrono::steady_clock::now());
}

StopNotice take_poll_stop_reason() {
  std::lock_guard lock(guard().mutex);
  // Reads and clears under one lock, so two callers cannot both get the same notice.
  return std::exchange(guard().get().stop_notice, StopNotice::none);
}

void reset_poll_state() {
  std::lock_guard lock(guard().mutex);
  // Also drops a notice not yet taken and the memory of which session was notified.
  guard().state.reset();
}

void remember_session_accepted(std::string_view base, std::string_view token, bool accepted) {
  Digest digest = session_digest(base, token);
  std::lock_guard lock(guard().mutex);
  auto& state = guard().get();
  if (accepted) {
    // Accepting one session leaves the mark of a different rejected session in place.
    if (state.signed_out == digest) state.signed_out.reset();
  } else {
    // The caller learned of the rejection itself, so no stop notice is raised.
    state.signed_out = digest;
    // A later signed_out outcome for this session finds it already notified and stays quiet.
    state.notified_signed_out = digest;
  }
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  // Comparing sizes first keeps std::equal from reading past the end of b. Bytes outside A-Z must
  // match exactly.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool cached_agents_cover(const std::vector<std::string>& cached_agent_names,
                         const std::vector<std::string>& cached_missing_names,
                         const std::vector<std::string>& wanted_names) {
  return std::all_of(wanted_names.begin(), wanted_names.end(), [&](const std::string& wanted) {
    bool listed = std::any_of(cached_agent_names.begin(), cached_agent_names.end(),
                              [&](const std::string& name) { return ascii_iequals(name, wanted); });
    if (listed) return true;
    std::string lowered = unicode_lower(wanted);
    // The cached missing names are compared as they stand, so they must already be lower-cased. An
    // empty wanted list counts as covered.
    return std::find(cached_missing_names.begin(), cached_missing_names.end(), lowered) != cached_missing_names.end();
  });
}

bool cached_host_agents_fresh(const std::vector<std::string>& cached_verdict_names, MonoTime report_time,
                              const std::vector<std::string>& cached_missing_names,
                              const std::vector<MachineSeen>& current_machines) {
  for (const auto& machine : current_machines) {
    // A sighting newer than the report makes it stale even if the machine has a verdict. It also
    // keeps the age computed below from being negative.
    if (machine.seen_at > report_time) return false;
    if (std::find(cached_verdict_names.begin(), cached_verdict_names.end(), machine.name) != cached_verdict_names.end())
      continue;
    bool missing = std::find(cached_missing_names.begin(), cached_missing_names.end(), machine.name) !=
                   cached_missing_names.end();
    // With a report at 100 s, a machine seen at 40 s is old enough to stay missing, while one seen
    // at 41 s makes the report stale.
    if (missing && report_time - machine.seen_at >= missing_machine_age) continue;
    return false;
  }
  return true;
}

}  // namespace quelby::clients
