// The forms of keys and tokens that belong to outside vendors and to this system's own
// credentials, kept in one place: the diagnostics redaction builds its patterns from them, and
// texts that are stored to leave the computer (signal attributes) are judged by them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quelby::foundation {

struct TokenPrefixes {
  std::string_view vendor_secret_key;       // two letters and a hyphen
  std::string_view cloud_api_key;           // four letters
  std::string_view cloud_access_token;      // four characters ending in a dot
  std::string_view code_host_fine_grained;  // eleven characters ending in an underscore
  std::string_view code_host_letters;       // two letters, then one of the kind letters and "_"
  std::string_view code_host_kinds;         // five kind letters
  std::string_view host_key;                // four lower-case letters and an underscore
  std::vector<std::string_view> service_credentials;  // seven prefixes of two to five lower-case letters
};
const TokenPrefixes& token_prefixes();

// Whether the text holds a credential in one of the known forms (a token prefix followed by
// enough credential characters, a recovery code, a web token, a key written "hex:…" or
// "base64url:…", a private key's begin marker) or credentials in front of a host
// ("user:password@host", with or without "scheme://" or "//" before it).
bool holds_secret_form(std::string_view text);

// Whether what follows an "@" names a model file or an image digest ("q4_k_m.gguf",
// "sha256:0d3f…"), so that "llama3:8b@q4_k_m.gguf" and "engine:2.4.1@sha256:…" are names, not
// credentials in front of a host.
bool names_a_file_or_digest(std::string_view after_at);

// The full redaction of the diagnostics library (the held secrets in every encoding and the secret
// forms), which lives above this library: it installs these when it is linked in, so that texts
// cut in lower libraries (a step's output tail, a setup-log entry) are redacted before the cut.
using TextRedactor = std::string (*)(std::string_view text);
using HeldSecretCheck = bool (*)(std::string_view text);
void install_text_redactor(TextRedactor redactor);
void install_held_secret_check(HeldSecretCheck check);

// The text redacted by the installed redactor; unchanged when none is installed.
std::string redact_before_cut(std::string_view text);
// Whether the text holds one of the secrets this computer holds (in any of their encodings);
// false when no check is installed.
bool holds_held_secret(std::string_view text);

// The text when it has at most `max_scalars` characters; else its beginning (or its end when
// `keep_end` is set) with "…" on the side it was cut, `max_scalars` characters in all. When the cut
// falls inside a run of characters that may belong to one secret (anything but white space,
// quotes and the punctuation between values), the run's piece is dropped too, so that no fragment
// of a secret the cut split is left for a reader to complete; a text whose end is kept starts at a
// line's start where a whole line follows the cut.
std::string cut_between_runs(std::string_view text, std::size_t max_scalars, bool keep_end);
// What follows the first line end of a text kept from a cut on (all of it when the cut fell at a
// line's start; nothing when no line end follows): a text cut off before never starts inside a
// line, where the few last characters of a secret could stand that no search can tell apart.
std::string_view from_first_whole_line(std::string_view kept, bool cut_at_line_start);
// Keeps at most the last `cap` bytes of the text, from a line's start: the partial line at the cut
// goes. When nothing whole is left and the text ends inside a line, `inside_cut_line` is set, so
// that the caller drops what comes next up to that line's end.
void keep_last_whole_lines(std::string& text, std::size_t cap, bool& inside_cut_line);
// Characters that may belong to one secret's text: anything but white space, quotes and the
// punctuation that stands between values.
bool is_run_char(char c);
// The text without the run it starts with, for a text whose beginning was cut off before it.
std::string_view without_first_run(std::string_view kept);
// The text without the run it ends in, for a text whose rest was cut off after it.
std::string_view without_last_run(std::string_view kept);
// The one way to bound a text that can reach a report, a log, an error or a signal: unchanged
// when it fits; else redacted whole (redact_before_cut), then cut as cut_between_runs does.
std::string cut_redacted(std::string_view text, std::size_t max_scalars, bool keep_end);

}  // namespace quelby::foundation
