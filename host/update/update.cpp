/*
 * Turns the words, versions and notes of an update run into decisions, records and sentences for
 * the owner. host_busy_reason reads an inhibitor note and says what the update has to wait for;
 * waiting_result, failed_result and agent_down_result build the record of a run, and
 * update_status_document turns such a record into the status, with an event when result_event_code
 * names one. describe_update_result picks the sentence to show and falls back on
 * update_failed_message, which looks the reason up in update_reason_message. No state is kept
 * between calls, and the time is passed in as an argument; unix_now reads the clock.
 */
#include "host/update/update.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include "host/foundation/messages.hpp"
#include "platform/ascii.hpp"

namespace quelby::update {

namespace {

using platform::is_ascii_digit;
bool is_lower_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_hex(char c) { return is_lower_hex(c) || (c >= 'A' && c <= 'F'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view trim_update_text(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// One leading '+' is allowed: "+7" gives 7, while "+", "++7", "-7" and an empty part give none.
// Leading zeros are accepted, so "007" is 7 too.
std::optional<std::uint64_t> parse_version_part(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty() || !std::all_of(part.begin(), part.end(), is_ascii_digit)) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  // from_chars reports a number beyond 64 bits as an error, so an oversized part makes the version
  // unreadable instead of wrapping to a small one.
  if (error != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  return value;
}

// Tests against max - b before adding, because the sum itself could wrap: with b = 1, an a of max
// stays max, and max - 1 gives max.
std::uint64_t update_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

constexpr std::string_view busy_key = "native.linux_update.busy";
constexpr std::string_view busy_text = "Your Agents are busy on this computer right now. Try again when they're done.";
constexpr std::string_view turned_off_key = "native.linux_update.turned_off";
constexpr std::string_view turned_off_text =
    "This computer's administrator turned off or paused Quelby Host updates here.";
constexpr std::string_view none_available_key = "native.update.none_available";
constexpr std::string_view none_available_text = "no update available";
constexpr std::string_view failed_key = "native.linux_update.failed";
// The names in braces must stay the ones update_failed_message fills in.
constexpr std::string_view failed_text =
    "The update didn't install ({reason}). Quelby Host is still on version {version}. Details: {journal}.";
constexpr std::string_view update_log_text = "%ProgramData%\\Quelby\\Host\\logs\\host-update.log";
constexpr std::size_t failed_reason_max = 64;

std::string message(std::string_view key, std::string_view english) {
  return foundation::native_text(key, english);
}

}  // namespace

std::optional<VersionTriple> parse_version_triple(std::string_view text) {
  text = trim_update_text(text);
  std::size_t first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto major = parse_version_part(text.substr(0, first));
  auto minor = parse_version_part(text.substr(first + 1, second - first - 1));
  auto patch = parse_version_part(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  return VersionTriple{*major, *minor, *patch};
}

// Parts are compared as numbers, so 1.10.0 is newer than 1.9.0, which a text comparison would
// deny. If either text cannot be parsed the answer is false, so false does not mean that b is the
// same or newer.
bool is_newer_version(std::string_view a, std::string_view b) {
  auto left = parse_version_triple(a);
  auto right = parse_version_triple(b);
  return left && right && *left > *right;
}

bool is_version_text(std::string_view text) { return records::parse_update_version(text).has_value(); }

// Takes exactly 32 lower-case hex digits and trims nothing, so a capital letter or a trailing
// newline is refused.
bool is_run_id(std::string_view text) {
  constexpr std::size_t run_id_length = 32;
  return text.size() == run_id_length && std::all_of(text.begin(), text.end(), is_lower_hex);
}

// Unlike a run id, a digest may have capitals here; a caller that compares digests as text has to
// settle the letter case itself.
bool is_sha256_text(std::string_view text) {
  constexpr std::size_t digest_length = 64;
  return text.size() == digest_length && std::all_of(text.begin(), text.end(), is_hex);
}

bool check_update_plan(const records::Plan& plan) { return records::plan_is_sane(plan); }

// Looks the word up by exact match. None means the word has no sentence of its own, which
// update_failed_message uses to choose its other wording and update_held_up_message to say
// nothing.
std::optional<foundation::NativeError> update_reason_message(std::string_view reason) {
  // The words a run ends with where the update itself was refused or could not be had: each said
  // in the owner's words, never as the word.
  struct Said {
    std::string_view word, key, english;
  };
  static constexpr Said said[] = {
      {"check", "native.update.reason.check", "checking for the update with Quelby failed"},
      {"download", "native.update.reason.download", "the update couldn't be downloaded"},
      {"signature", "native.update.reason.signature", "the downloaded update's signature didn't check out"},
      {"rollback_copy", "native.update.reason.rollback_copy",
       "the installer of the version on this computer, kept to go back to it, couldn't be downloaded"},
      {"verify", "native.update.reason.verify",
       "the downloaded installer couldn't be checked, or isn't the one that was downloaded"},
      {"authenticode", "native.update.reason.authenticode", "the downloaded installer's Windows signature didn't check out"},
      {"version_mismatch", "native.update.reason.version_mismatch", "the downloaded installer is for another version"},
      {"runner", "native.update.reason.runner", "Quelby Host's update runner didn't get to install it"},
      {"interrupted", "native.update.reason.interrupted", "installing it was interrupted too many times"},
      {"result_unreadable", "native.update.reason.result_unreadable", "what the installation recorded couldn't be read back"},
      {"result_unkept", "native.update.reason.result_unkept", "how the installation ended couldn't be recorded"},
      {"low_disk", "native.update.reason.low_disk", "there isn't enough free space on the disk"},
      {"plan_unreadable", "native.update.reason.plan_unreadable", "what the update was to install couldn't be read back"},
      {"unhealthy", "native.update.reason.unhealthy", "Quelby Host's service didn't answer properly once it was installed"},
      {"programs_open", "native.update.reason.programs_open",
       "Quelby Host was open on this computer and couldn't be closed, so the installer didn't start"},
      {"rollback_programs_open", "native.update.reason.rollback_programs_open",
       "Quelby Host's service didn't answer properly once it was installed, and going back to the earlier version "
       "didn't start because Quelby Host was open on this computer and couldn't be closed"},
  };
  for (const auto& one : said) {
    if (one.word == reason) return foundation::NativeError::coded(std::string(one.key), one.english);
  }
  return std::nullopt;
}

std::optional<std::string> update_held_up_message(std::string_view reason) {
  auto why = update_reason_message(reason);
  if (!why) return std::nullopt;
  // The reason goes in as an error with its own key, not as finished text, so it keeps its key
  // beside that of the sentence around it.
  return foundation::localized_text(foundation::NativeError::coded(
      "native.update.held_up", "The update hasn't finished: {why}. Quelby Host will try again.",
      {{"why", std::move(*why)}}));
}

// A reason in the table gets its sentence. Any other word is put into the text itself, cut down to
// ASCII letters, digits and underscores: "exit-code: 5" shows as "exitcode5".
std::string update_failed_message(std::string_view reason, std::string_view running_version) {
  if (auto why = update_reason_message(reason)) {
    return foundation::localized_text(foundation::NativeError::coded(
        "native.update.not_installed_because",
        "The update didn't install: {why}. Quelby Host is still on version {version}. Details: {journal}.",
        {{"why", std::move(*why)},
         {"version", foundation::NativeError::plain(std::string(running_version))},
         {"journal", foundation::NativeError::plain(std::string(update_log_text))}}));
  }
  std::string kept;
  for (char c : reason) {
    // The limit counts characters kept, not characters read, so dropped ones do not use up the 64.
    if (kept.size() == failed_reason_max) break;
    bool allowed = is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (allowed) kept.push_back(c);
  }
  return foundation::fill_placeholders(message(failed_key, failed_text), {{"reason", kept},
                                                                         {"version", std::string(running_version)},
                                                                         {"journal", std::string(update_log_text)}});
}

// The tests run from top to bottom and the first match decides; a state or reason that matches
// none ends as a failure message. None means there is nothing to tell.
std::optional<std::string> describe_update_result(std::string_view state, std::string_view reason,
                                                  std::string_view installed_version,
                                                  std::string_view running_version) {
  // A newer installed version outranks every state: with 1.3.0 installed and 1.2.0 running, even
  // "busy" yields no sentence. A version that cannot be parsed does not count as newer, and the
  // state is then looked at.
  if (is_newer_version(installed_version, running_version)) return std::nullopt;
  if (state == "busy") return message(busy_key, busy_text);
  if (state == "deferred") {
    // A deferral is normally told as being busy, but waiting would not free the disk, so low_disk
    // is told as a failure with its reason.
    return reason == "low_disk" ? update_failed_message(reason, running_version) : message(busy_key, busy_text);
  }
  if (state == "disabled" && (reason == "package_held" || reason == "turned_off"))
    return message(turned_off_key, turned_off_text);
  if (state == "up_to_date" && reason == "pinned") return message(turned_off_key, turned_off_text);
  if (state == "up_to_date" && reason == "current") return message(none_available_key, none_available_text);
  if (state == "waiting_rollout") return message(none_available_key, none_available_text);
  // An empty reason becomes "unknown", which is not in the table, so the brackets of the general
  // sentence are not left empty.
  return update_failed_message(reason.empty() ? std::string_view("unknown") : reason, running_version);
}

std::optional<std::vector<std::string>> fresh_inhibitor_reasons(std::string_view note, std::uint64_t now) {
  return records::fresh_update_inhibitor(note, now);
}

// The order of the list decides, not the order of the three comparisons: the first entry that
// equals one of them is returned.
std::optional<std::string> find_blocking_reason(const std::vector<std::string>& reasons) {
  for (const std::string& reason : reasons) {
    if (reason == busy_secure_access_session || reason == busy_cell_migration || reason == busy_vm) return reason;
  }
  return std::nullopt;
}

// Blocking reasons are looked for first and win over agent ones wherever they stand in the note. A
// note that yields no reasons and a list without a matching word both give none, so the caller
// cannot tell them apart.
std::optional<std::string> host_busy_reason(std::string_view note, std::uint64_t now, std::uint64_t horizon) {
  auto reasons = fresh_inhibitor_reasons(note, now);
  if (!reasons) return std::nullopt;
  if (auto blocking = find_blocking_reason(*reasons)) return blocking;
  auto listed = [&](std::string_view word) { return std::find(reasons->begin(), reasons->end(), word) != reasons->end(); };
  if (listed("agent_turn")) return std::string(busy_agent);
  // A recent agent counts only while now plus the constant lies strictly before horizon; when the
  // two are equal it no longer holds the update up. The saturating add matters for a huge now: a
  // wrapped sum would be small and wrongly count as before horizon.
  if (listed("agent_recent") && update_saturating_add(now, agent_recent_horizon_seconds) < horizon)
    return std::string(busy_agent);
  return std::nullopt;
}

// Maps any word it does not know to busy_vm, so the result is one of four fixed names even for a
// reason added elsewhere.
std::string busy_reason_name(std::string_view reason) {
  if (reason == busy_secure_access_session || reason == busy_cell_migration || reason == busy_agent)
    return std::string(reason);
  return std::string(busy_vm);
}

// The only one of the three builders that sets opening_end to a real time; the others put 0 there.
// The designated initialisers must follow the order of the fields in TimerResult.
records::TimerResult waiting_result(std::uint64_t request, std::string reason, std::string installed_version,
                                    std::uint64_t window_end) {
  return {.request = request, .outcome = "waiting", .state = "deferred", .reason = std::move(reason),
          .installed_version = std::move(installed_version), .opening_end = window_end};
}

records::TimerResult failed_result(std::uint64_t request, std::string state, std::string reason,
                                   std::string installed_version) {
  return {.request = request, .outcome = "failed", .state = std::move(state), .reason = std::move(reason),
          .installed_version = std::move(installed_version), .opening_end = 0};
}

// The installation itself succeeded, so the outcome is "installed"; the reason is the word
// result_event_code looks for to raise an event all the same.
records::TimerResult agent_down_result(std::uint64_t request, std::string target_version) {
  return {.request = request, .outcome = "installed", .state = "installed", .reason = "agent_not_running",
          .installed_version = std::move(target_version), .opening_end = 0};
}

std::optional<std::string> result_event_code(const records::TimerResult& result) {
  if (result.outcome == "installed") {
    if (result.reason == "agent_not_running") return "agent_not_running";
    return std::nullopt;
  }
  // A waiting run raises no event, nor does a failed one whose state is "up_to_date".
  if (result.outcome != "failed" || result.state == "up_to_date") return std::nullopt;
  if (result.state == "rolled_back" || result.state == "rollback_failed" || result.state == "check_failed")
    return result.state;
  return "install_failed";
}

// A status that cannot be read, or has no usable number, starts the count at 1. A seq of 7 gives
// 8, while 7.0 and -7 give 1; at the 64-bit maximum the number stays there instead of wrapping to
// 0.
std::uint64_t next_event_seq(std::string_view current_status) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so takes the same way out as a wrong type.
  nlohmann::json status = nlohmann::json::parse(current_status, nullptr, false);
  if (!status.is_object()) return 1;
  auto event = status.find("last_event");
  if (event == status.end() || !event->is_object()) return 1;
  auto seq = event->find("seq");
  // Parsed numbers with a fraction or an exponent are floating point, negative ones signed.
  if (seq == event->end() || !seq->is_number_unsigned()) return 1;
  return update_saturating_add(seq->get<std::uint64_t>(), 1);
}

nlohmann::json update_status_document(const records::TimerResult& result, std::string_view target_version,
                                      std::uint64_t now, std::uint64_t seq) {
  nlohmann::json document = nlohmann::json::object();
  document["installed_version"] = result.installed_version;
  if (auto code = result_event_code(result)) {
    // next_event_seq reads "last_event" and "seq" back by these names, so both places must change
    // together. Without an event code the member is left out and seq goes unused.
    document["last_event"] = {{"at", now}, {"code", *code}, {"reason", result.reason}, {"seq", seq}};
  }
  document["reason"] = result.reason;
  document["stage"] = "";
  document["state"] = result.state;
  document["target_version"] = std::string(target_version);
  document["updated_at"] = now;
  return document;
}

std::uint64_t unix_now() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // The count is signed, and a clock set before 1970 makes it negative; a plain cast would turn
  // that into a time far in the future, so it becomes 0.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace quelby::update
