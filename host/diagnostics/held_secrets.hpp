// The secrets this computer holds, by their exact values: whatever the name and form rules miss
// (a token quoted bare in an error, a key written in an encoding no pattern knows) is still
// removed when the value itself, or one of the encodings it travels in, appears in a report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/diagnostics/redaction.hpp"

namespace quelby::diagnostics {

// Values shorter than this are never searched for: they would match ordinary text.
inline constexpr std::size_t min_held_secret_bytes = 12;

// The texts a value may appear as: itself, percent-encoded, JSON-escaped, standard and URL-safe
// base64 (with and without padding), lower- and upper-case hexadecimal; for a value written with
// its encoding named in front ("hex:…", "base64url:…"), also its body alone and the decoded bytes
// in each of those encodings. Longest first, none shorter than min_held_secret_bytes.
std::vector<std::string> held_secret_texts(const std::vector<std::string>& values);

// Every occurrence of each text replaced by "[redacted]".
void redact_held_secret_texts(std::string& text, const std::vector<std::string>& texts);
// The same with a position carried to the output (see replace_spans), for a text that is cut there
// next: a secret the cut would split goes whole first, so no piece of it is left behind.
RedactedText redact_held_secret_texts(std::string_view text, const std::vector<std::string>& texts,
                                      std::size_t offset);

// The secrets of this computer's stores as they are now: the Vizavuru Dizo's seven secrets and
// the recovery code made from its backup root key, the coordinator session and the host's own
// key. A store that cannot be read adds nothing.
std::vector<std::string> read_held_secrets();

}  // namespace quelby::diagnostics
