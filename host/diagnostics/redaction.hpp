// Removes what must not leave the computer from diagnostics text: secrets (keys, tokens,
// passwords, credentials inside addresses), e-mail addresses, the owner's home folder, the
// computer's names and the owner's account name, each replaced by a fixed marker.
//
// Texts are UTF-8; a text that is not is read with each broken sequence replaced by U+FFFD
// first. Offsets and ranges are byte offsets on character boundaries, ranges end-exclusive.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/diagnostics/pattern.hpp"
#include "host/foundation/secret_forms.hpp"

namespace quelby::diagnostics {

inline constexpr std::string_view secret_marker = "[redacted]";
inline constexpr std::string_view email_marker = "<email>";
inline constexpr std::string_view home_marker = "~";
inline constexpr std::string_view computer_marker = "<computer>";
inline constexpr std::string_view user_marker = "<user>";
inline constexpr std::string_view cut_marker = "\xE2\x80\xA6";  // U+2026

// Names and the user pattern must never match inside one of these.
inline constexpr std::string_view marker_texts[] = {"<computer>", "<user>", "<email>", "[redacted]", "<other>"};

// The prefixes of the token forms, shared with the checks of what else leaves the computer.
using foundation::TokenPrefixes;
using foundation::token_prefixes;

struct RedactedText {
  std::string text;
  std::size_t offset = 0;
  bool operator==(const RedactedText&) const = default;
};

// Every range (merged where they touch or overlap) becomes one "[redacted]"; the offset is carried
// to the output.
RedactedText replace_spans(std::string_view text, std::vector<ByteRange> ranges, std::size_t offset);

// The credential parts (user, password and "@") inside the addresses of the text.
std::vector<ByteRange> url_credential_spans(std::string_view text);

// The secret pass alone: token forms, address credentials, property-list values and containers,
// arrow and key=value values.
RedactedText redact_secrets(std::string_view text, std::size_t offset);

// A case-insensitive literal pattern for each name whose pattern compiles.
std::vector<Pattern> computer_name_patterns(const std::vector<std::string>& names);

// One full pass: the held secrets' texts (see held_secrets.hpp) and the secret pass, then, with
// percent-escapes of printable characters decoded, those texts again and the secret pass, e-mail
// addresses, the home folder, the names, the user name.
std::string redact_pass(std::string_view text, std::string_view home, const std::optional<Pattern>& user_pattern,
                        const std::vector<Pattern>& name_patterns, const std::vector<std::string>& held_texts = {});

// The names as redact_diagnostics keeps them: trimmed, with and without ".local" and with a plain
// apostrophe, common and marker-like names dropped, longest first.
std::vector<std::string> candidate_computer_names(const std::vector<std::string>& names);

// The entry for a whole report: passes until nothing changes, at most five.
std::string redact_diagnostics(std::string_view text, std::string_view home, std::string_view user_name,
                               const std::vector<std::string>& computer_names);
// The same, with the exact values of the secrets this computer holds removed in every encoding.
std::string redact_diagnostics(std::string_view text, std::string_view home, std::string_view user_name,
                               const std::vector<std::string>& computer_names,
                               const std::vector<std::string>& held_secrets);
// The number of passes the last call of redact_diagnostics on this thread ran.
int last_redaction_passes();

// At most `limit` bytes of the text's end; when it must cut, secrets are removed first (the held
// secrets' texts among them, see held_secrets.hpp) and "…" stands in front of what is kept.
std::string redact_tail(std::string_view text, std::size_t limit, const std::vector<std::string>& held_texts = {});

// What a redacted text keeps of its end from a cut at `cut` on: from a line's start where a whole
// line follows (the partial line at the cut goes, whose start could be the end of a secret no search
// can tell apart), else without the run the cut split; whole when it starts with a marker.
std::string_view kept_from_cut(std::string_view redacted, std::size_t cut);

// USER when set, valid Unicode and not empty; else USERNAME when set and valid; else "".
std::string current_user_name();

// Every occurrence of `needle` (left to right, not overlapping) replaced; nothing for an empty one.
void replace_all_literal(std::string& text, std::string_view needle, std::string_view with);

// The length of the prefix the host's own logs put in front of a line, which stands between the
// parts of a value or key continued on the next line: a setup-log entry's "[step] " and a log
// line's time ("2026-01-02T03:04:05Z ", with or without its fraction and zone); 0 for none.
std::size_t line_prefix_length(std::string_view line);

// The first character boundary at or after the position (the text's length at most).
std::size_t next_char_boundary(std::string_view text, std::size_t position);

}  // namespace quelby::diagnostics
