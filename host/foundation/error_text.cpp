/*
 * Builds the error texts that carry a machine-readable tag, and recovers codes and statuses from
 * answers and command output. For an HTTP answer the body is parsed once; its own code, or else
 * one chosen from the status, goes into the tag, and its own message, if fit to show, goes in
 * front with the technical text after a diagnostics marker. Transport and daemon failures get the
 * same kind of tag without that split. The classifiers at the end work the other way, from plain
 * text back to a code or a status. The functions keep no state between calls.
 */
#include "host/foundation/error_text.hpp"

#include "host/foundation/secret_forms.hpp"
#include "host/foundation/shown_detail.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "host/foundation/unicode.hpp"
#include "platform/ascii.hpp"

namespace quelby::foundation {
namespace {

using nlohmann::json;

constexpr std::size_t max_code_length = 64;
// Owner-facing messages from an answer body are cut to this many characters.
constexpr std::size_t max_answer_message_chars = 300;
// The same seven codes appear here as numbers and below as message text, so a change to one list
// needs the same change in the other. The closing bracket in the text keeps "curl: (5)" from
// matching "curl: (52)".
constexpr std::array curl_network_exit_codes{5, 6, 7, 28, 35, 52, 56};
constexpr std::array<std::string_view, 7> curl_network_messages{
    "curl: (5)", "curl: (6)", "curl: (7)", "curl: (28)", "curl: (35)", "curl: (52)", "curl: (56)"};
// Each pattern ends exactly where the status begins, because http_status_in_text reads the three
// characters directly after it. "returned " also matches the wording that http_status_error
// produces.
constexpr std::array<std::string_view, 4> status_patterns{
    "returned ", "with status: ", "HTTP status client error (", "HTTP status server error ("};

bool is_code_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// Accepts 1 to 64 lower-case letters, digits and underscores. It serves two opposite ends: a code
// from a body must pass it to enter a tag, which keeps colons and brackets out of the tag, while a
// message that passes it is not shown to the owner. "not_found" is a code, "Not found" is a
// message.
bool is_bare_code(std::string_view text) {
  return !text.empty() && text.size() <= max_code_length && std::all_of(text.begin(), text.end(), is_code_char);
}

std::optional<json> parse_body(std::string_view body) {
  std::string_view trimmed = trim_unicode_white_space(body);
  // With exceptions switched off, bad JSON yields a discarded value, so an empty or plain-text
  // body becomes none instead of throwing.
  json value = json::parse(trimmed.begin(), trimmed.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Returns a pointer into the given value, valid only as long as that value lives. Anything but an
// object gives null, so callers can look inside a string or an array without checking its type
// first.
const json* member(const json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(name);
  return found == value.end() ? nullptr : &*found;
}

std::optional<std::string> acceptable_code(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (!is_bare_code(text)) return std::nullopt;
  return text;
}

std::optional<std::string> code_in_body(const std::optional<json>& body) {
  if (!body) return std::nullopt;
  // The order is the precedence, and an unusable candidate does not end the search. With
  // {"error_code":"Bad Thing","code":"rate_limited"} the first value fails for its capitals and
  // space, and "rate_limited" is returned. An "error" that holds an object is passed over in the
  // same way.
  for (const char* name : {"error_code", "code", "error"}) {
    if (auto code = acceptable_code(member(*body, name))) return code;
  }
  if (const json* detail = member(*body, "detail")) return acceptable_code(member(*detail, "code"));
  return std::nullopt;
}

std::string_view default_status_code(std::uint16_t status) {
  if (status == 401) return host_error_code::signed_out;
  if (status >= 500 && status <= 599) return host_error_code::server_error;
  // Whatever is left counts as refused: 403 and 404, but also statuses outside the error ranges,
  // such as 302.
  return host_error_code::server_refused;
}

std::string status_tag(std::string_view code, std::uint16_t status) {
  std::string tag(host_error_tag_open);
  tag.append(code).append(":").append(std::to_string(status)).append("]");
  return tag;
}

// The first non-blank of `detail_localized`, `detail` and `detail.message`, trimmed.
std::optional<std::string> api_error_message(const json& body) {
  auto non_blank = [](const json* value) -> std::optional<std::string> {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    std::string_view trimmed = trim_unicode_white_space(value->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  };
  if (auto text = non_blank(member(body, "detail_localized"))) return text;
  const json* detail = member(body, "detail");
  if (auto text = non_blank(detail)) return text;
  // Reached when detail is no usable text itself. For {"detail":{"message":" Plan limit "}} the
  // result is "Plan limit"; for a blank string member gives null, and the answer is none.
  if (detail != nullptr) return non_blank(member(*detail, "message"));
  return std::nullopt;
}

bool is_control(char32_t scalar) { return scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F); }

// The answer's own message as the owner may see it: one line of at most 300 characters, and
// never something that looks like a code or carries markers of its own.
std::optional<std::string> owner_message(const json& body) {
  auto message = api_error_message(body);
  if (!message) return std::nullopt;
  const std::string bounded = cut_redacted(*message, max_answer_message_chars, false);
  std::string_view head = bounded;
  std::string cut;
  cut.reserve(head.size());
  for (std::size_t pos = 0; pos < head.size();) {
    Utf8Step step = decode_utf8_step(head.substr(pos));
    // At least one byte is consumed per round, so the loop ends even if a step reports length
    // zero. Bytes that do not decode are copied as they are, and each control character becomes
    // one space, so a carriage return and line feed leave two.
    std::size_t length = std::max<std::size_t>(step.length, 1);
    if (step.valid && is_control(step.scalar)) {
      cut.push_back(' ');
    } else {
      cut.append(head.substr(pos, length));
    }
    pos += length;
  }
  // Trimmed a second time, because control characters at either end have just become spaces. The
  // checks below then see the text exactly as it would be shown.
  std::string result(trim_unicode_white_space(cut));
  if (result.empty() || is_bare_code(result)) return std::nullopt;
  if (result.find(host_error_tag_open) != std::string::npos ||
      result.find(host_diagnostics_marker) != std::string::npos) {
    return std::nullopt;
  }
  return result;
}

using platform::is_ascii_digit;

}  // namespace

std::string tag_host_error(std::string message, std::string_view code) {
  std::string tag(host_error_tag_open);
  tag.append(code).append("]");
  message.append(" ").append(tag);
  return message;
}

std::string tag_host_error_str(std::string_view message, std::string_view code) {
  return tag_host_error(std::string(message), code);
}

std::string tag_host_error_once(std::string message, std::string_view code) {
  // Any tag counts, not just one with the same code: the tag set first, nearest the cause, is
  // kept.
  if (message.find(host_error_tag_open) != std::string::npos) return message;
  return tag_host_error(std::move(message), code);
}

std::optional<std::string> body_error_code(std::string_view body) { return code_in_body(parse_body(body)); }

std::string http_status_error(std::string_view label, std::uint16_t status, std::string_view body) {
  std::optional<json> parsed = parse_body(body);
  std::string code = code_in_body(parsed).value_or(std::string(default_status_code(status)));
  std::string_view trimmed = trim_unicode_white_space(body);
  std::string first(label);
  first.append(" returned ").append(std::to_string(status));
  if (!trimmed.empty()) first.append(": ").append(trimmed);
  std::string tag = status_tag(code, status);
  std::optional<std::string> message = parsed ? owner_message(*parsed) : std::nullopt;
  // Without a message to show, the technical text leads and no diagnostics marker is added. Label
  // "fetch", status 404 and an empty body give "fetch returned 404" followed by a tag with the
  // server_refused code and ":404".
  if (!message) return first + " " + tag;
  std::string text = std::move(*message);
  text.append(" ").append(tag).append(" ").append(host_diagnostics_marker).append(" ").append(first);
  return text;
}

std::string transport_error(std::string_view label, const HttpClientError& error) {
  std::string text(label);
  text.append(": ").append(error.description);
  // A decode failure means that an answer came but could not be read, so it is reported as a bad
  // response; every other kind counts as a network failure.
  return tag_host_error(std::move(text), error.kind == HttpFailureKind::decode ? host_error_code::bad_response
                                                                                : host_error_code::network);
}

std::string without_secret(std::string_view text, std::string_view secret) {
  std::string out(text);
  // An empty secret would be found at every position, and the loop would never end.
  if (secret.empty()) return out;
  for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at))
    out.replace(at, secret.size(), "[redacted]");
  return out;
}

std::string daemon_status_error(std::string_view operation, std::uint16_t status, std::string_view body) {
  // The code is taken from the whole body, independently of how much of the answer
  // shown_answer_text leaves for display.
  std::string code = body_error_code(body).value_or(std::string(default_status_code(status)));
  std::string text("daemon ");
  text.append(operation).append(" -> ").append(std::to_string(status));
  // The daemon's answer is its own words, never the Host's: quoted, cleaned, and cut after redaction.
  if (std::string said = shown_answer_text(body); !said.empty()) text.append(": ").append(said);
  text.append(" ").append(status_tag(code, status));
  return text;
}

std::optional<std::string_view> classify_command_failure(std::string_view program,
                                                         std::optional<int> exit_code,
                                                         std::string_view output) {
  // Disk space is tested first and for any program, so a curl run that fails with a full disk is
  // reported as disk_full even if its exit code is in the network list.
  if (output.find("No space left on device") != std::string_view::npos ||
      output.find("(os error 28)") != std::string_view::npos) {
    return host_error_code::disk_full;
  }
  std::size_t separator = program.find_last_of("/\\");
  std::string_view file_name = separator == std::string_view::npos ? program : program.substr(separator + 1);
  if (file_name == "curl" && exit_code &&
      std::find(curl_network_exit_codes.begin(), curl_network_exit_codes.end(), *exit_code) !=
          curl_network_exit_codes.end()) {
    return host_error_code::network;
  }
  // Applies to any program, since a script that calls curl has its own name and exit code but may
  // pass on curl's message.
  for (std::string_view marker : curl_network_messages) {
    if (output.find(marker) != std::string_view::npos) return host_error_code::network;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> http_status_in_text(std::string_view text) {
  // The pattern order outranks the position in the text: a usable status after "returned " wins
  // over an earlier one after "with status: ". A match that fails a check does not stop the search
  // for later matches of the same pattern.
  for (std::string_view pattern : status_patterns) {
    for (std::size_t at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, at + 1)) {
      std::size_t start = at + pattern.size();
      if (start + 3 > text.size()) continue;
      std::string_view digits = text.substr(start, 3);
      if (!std::all_of(digits.begin(), digits.end(), is_ascii_digit)) continue;
      // A fourth digit means a longer number, so "returned 5031" is not read as 503. "returned
      // 503: busy" gives 503, while "returned 099" passes the digit checks and fails the range
      // check below.
      if (start + 3 < text.size() && is_ascii_digit(text[start + 3])) continue;
      int value = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
      if (value >= 100 && value <= 599) return static_cast<std::uint16_t>(value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> daemon_update_marker_write_error(const std::optional<std::string>& write_failure) {
  // No failure in means no error out, so the result of the write can be passed straight through.
  if (!write_failure) return std::nullopt;
  return "write daemon update marker: " + *write_failure;
}

std::string_view cell_assignment_rejection_text(CellAssignmentRejection rejection) {
  switch (rejection) {
    case CellAssignmentRejection::invalid_cell_contract: return "invalid_cell_contract";
    case CellAssignmentRejection::unknown_cell_signing_key: return "unknown_cell_signing_key";
    case CellAssignmentRejection::invalid_cell_signing_key: return "invalid_cell_signing_key";
    case CellAssignmentRejection::invalid_cell_signature: return "invalid_cell_signature";
    case CellAssignmentRejection::expired_cell_assignment: return "expired_cell_assignment";
    case CellAssignmentRejection::cell_assignment_not_yet_valid: return "cell_assignment_not_yet_valid";
    case CellAssignmentRejection::cell_identity_mismatch: return "cell_identity_mismatch";
    case CellAssignmentRejection::cell_signing_key_changed: return "cell_signing_key_changed";
    case CellAssignmentRejection::stale_cell_route_revision: return "stale_cell_route_revision";
    case CellAssignmentRejection::stale_cell_generation: return "stale_cell_generation";
  }
  // Reached only by a value outside the listed enumerators, for instance one made by a cast. The
  // switch has no default, which lets a compiler warn when a new enumerator is left out.
  return "invalid_cell_contract";
}

}  // namespace quelby::foundation
