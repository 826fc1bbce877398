/*
 * Passes a booked update to the installing service, and reads back what became of it, through
 * small files named after the current account's SID. A RequestChannel, obtained first, carries the
 * two folders and the SID that the other steps build their paths from. Requests are written to one
 * folder, while the seen note, the held-up note and the timer result are read from the other. An
 * answer counts only when its request number equals the schedule's scheduled_at, so that value
 * ties the two directions together.
 */
#include "host/update/update_schedule.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <iostream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "host/foundation/messages.hpp"
#include "host/update/update_files.hpp"
#include "platform/accounts.hpp"
#include "platform/bounded_log.hpp"
#include "platform/files.hpp"
#include "platform/hex.hpp"

namespace quelby::update {

namespace fs = std::filesystem;

namespace {

// The threshold is inclusive: with auto_update on, two busy nights leave drain false and the third
// sets it.
constexpr std::uint32_t drain_after_busy_nights = 3;

std::string schedule_windows_text() {
  return foundation::native_text("native.update.schedule_windows",
                                 "On Windows, updates install when you choose Update now, because Windows asks for an "
                                 "administrator\u2019s approval.");
}

// There is one fixed name per SID, so a newer request replaces the earlier one instead of queueing
// beside it.
fs::path request_path(const RequestChannel& channel) { return channel.requests / (channel.sid + ".json"); }

// Whether a plain file is at the name, looked at without following a link. A look that fails is
// no answer: the request may still be there for the service to install.
std::expected<bool, std::string> is_plain_file(const fs::path& path) {
  auto type = platform::name_type(path);
  if (!type) return std::unexpected("look at the update request " + path.string() + ": " + type.error().text());
  return *type == fs::file_type::regular;
}

// RAND_bytes reports success only as 1; on any other return the buffer is still not random, so no
// suffix is made from it.
std::optional<std::string> random_suffix() {
  std::array<std::uint8_t, 8> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  return platform::to_hex(bytes);
}

// The removal error is dropped on purpose: the caller should hear why the write failed, not that
// the cleanup did too.
std::expected<void, std::string> fail_and_drop(const fs::path& temp, std::string text) {
  std::error_code ec;
  fs::remove(temp, ec);
  return std::unexpected(std::move(text));
}

}  // namespace

// An empty SID is refused because the file names are built from it: the request would be named
// just ".json", with no account in it.
std::optional<RequestChannel> update_request_paths(const fs::path& state_dir) {
  fs::path requests = update_requests_folder(state_dir);
  // Listing the folder proves the service's protection admits this account.
  if (!platform::open_folder_no_follow(requests)) return std::nullopt;
  std::string sid = platform::current_account_sid();
  if (sid.empty()) return std::nullopt;
  return RequestChannel{std::move(requests), update_results_folder(state_dir), std::move(sid)};
}

// The result depends on nothing but the schedule, with no clock or random value, which lets
// leave_update_request compare a stored request with a fresh one by equality.
records::update_schedule::Request build_update_request(const records::Schedule& schedule) {
  return {.schema = 1,
          .uid = 0,
          .version = schedule.version,
          .scheduled_at = schedule.scheduled_at,
          .install_at = schedule.install_at,
          .window_end_at = schedule.window_end_at,
          .drain = schedule.auto_update && schedule.busy_nights >= drain_after_busy_nights};
}

// Writes and flushes a temporary file, then renames it over the request name, so a reader finds
// either the old request or the complete new one. Failures up to the rename leave the earlier
// request in place; a failed folder sync is also reported as an error, though the new request
// already has its final name.
std::expected<void, std::string> write_update_request(const RequestChannel& channel,
                                                      const records::update_schedule::Request& request) {
  std::string bytes = records::update_request_to_json(request);
  auto suffix = random_suffix();
  if (!suffix) return std::unexpected("the system's random source failed");
  // The temporary file sits in the requests folder itself so that the rename stays on one volume.
  // The random suffix keeps two attempts by the same account apart.
  fs::path temp = channel.requests / ("." + channel.sid + "." + *suffix + ".tmp");
  auto file = platform::create_private_file(temp, platform::CreateDisposition::create_new);
  if (!file) {
    // Denied access gets the message meant for the user, since the remedy is to choose Update now;
    // other errors keep the system's text.
    if (file.error().code == platform::win_error::access_denied) return std::unexpected(schedule_windows_text());
    return std::unexpected(file.error().text());
  }
  if (auto written = write_flush_close(*file, bytes); !written) return fail_and_drop(temp, written.error().text());
  std::error_code ec;
  fs::rename(temp, request_path(channel), ec);
  if (ec) return fail_and_drop(temp, platform::os_error_from_errno(ec.value()).text());
  // The request counts as left only once its name is on disk: a power cut could otherwise bring
  // back the earlier one, or none, while the booking says it was handed over.
  if (auto flushed = platform::sync_folder(channel.requests); !flushed) return std::unexpected(flushed.error().text());
  return {};
}

std::string debug_failure_text(std::string_view cause) {
  std::string text = "Other(\"";
  for (char c : cause) {
    switch (c) {
      case '"': text += "\\\""; break;
      case '\\': text += "\\\\"; break;
      case '\n': text += "\\n"; break;
      case '\r': text += "\\r"; break;
      case '\t': text += "\\t"; break;
      default:
        // Without the cast, a signed char such as 0xC3 would be negative, fall below 0x20 and be
        // escaped by mistake.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          text += escaped;
        } else {
          text.push_back(c);
        }
    }
  }
  return text + "\")";
}

// Safe to repeat for the same booking: an equal, valid request already on disk is left untouched.
// One that can't be read, parsed or validated, or that differs, is written anew.
std::expected<void, std::string> leave_update_request(const RequestChannel& channel,
                                                      const records::Schedule& schedule) {
  records::update_schedule::Request request = build_update_request(schedule);
  if (auto stored = read_small_file(request_path(channel), channel_file_limit)) {
    auto parsed = records::parse_update_request(stored->bytes);
    if (parsed && records::request_is_valid(*parsed) && *parsed == request) return {};
  }
  auto written = write_update_request(channel, request);
  if (!written) {
    std::cerr << "scheduled update: couldn't leave the request for the timer: "
              << platform::line_escaped(debug_failure_text(written.error())) << std::endl;
  }
  return written;
}

std::expected<bool, std::string> update_request_left(const RequestChannel& channel) {
  return is_plain_file(request_path(channel));
}

// A missing name counts as success, and so does anything other than a plain file, which is left
// where it is. A failed look is an error, because the request might still be there.
std::expected<void, std::string> remove_update_request(const RequestChannel& channel) {
  fs::path path = request_path(channel);
  auto plain = is_plain_file(path);
  if (!plain) return std::unexpected(plain.error());
  if (!*plain) return {};
  if (auto removed = platform::remove_own_file(path); !removed) return std::unexpected(removed.error().text());
  return {};
}

bool request_seen(const RequestChannel& channel, const records::Schedule& schedule) {
  auto note = read_small_file(channel.results / (channel.sid + ".seen.json"), channel_file_limit);
  if (!note) return false;
  // With exceptions turned off, malformed JSON yields a discarded value, which is not an object
  // and so ends at the next check.
  nlohmann::json value = nlohmann::json::parse(note->bytes, nullptr, false);
  if (!value.is_object()) return false;
  auto request = value.find("request");
  // The type check must come before get: a negative, fractional or text value means no match
  // instead of a conversion or an exception.
  return request != value.end() && request->is_number_unsigned() &&
         request->get<std::uint64_t>() == schedule.scheduled_at;
}

bool request_seen(const fs::path& state_dir, const records::Schedule& schedule) {
  auto channel = update_request_paths(state_dir);
  return channel && request_seen(*channel, schedule);
}

// The reason is returned only for this booking; a note left from an earlier one, or one lacking a
// text reason, reads as no reason at all.
std::optional<std::string> read_held_up_reason(const RequestChannel& channel, const records::Schedule& schedule) {
  auto note = read_small_file(channel.results / (channel.sid + ".note.json"), channel_file_limit);
  if (!note) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(note->bytes, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto request = value.find("request");
  auto reason = value.find("reason");
  if (request == value.end() || !request->is_number_unsigned() ||
      request->get<std::uint64_t>() != schedule.scheduled_at || reason == value.end() || !reason->is_string())
    return std::nullopt;
  return reason->get<std::string>();
}

std::optional<records::TimerResult> read_timer_result(const RequestChannel& channel,
                                                      const records::Schedule& schedule) {
  auto file = read_small_file(channel.results / (channel.sid + ".json"), channel_file_limit);
  if (!file) return std::nullopt;
  auto result = records::parse_timer_result(file->bytes);
  // A result for request 100 is ignored once the schedule holds 200, so an old outcome is not
  // taken for the current booking's.
  if (!result || result->request != schedule.scheduled_at) return std::nullopt;
  return *result;
}

}  // namespace quelby::update
