// The secrets this computer holds, by their exact values: whatever the name and form rules miss
// (a token quoted bare in an error, a key written in an encoding no pattern knows) is still
// removed when the value itself, or one of the encodings it travels in, appears in a report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/diagnostics/redaction.hpp"

namespace quelby::diagnostics {

// Values shorter than this are never searched for: they would match ordinary text. It is also the
// length of the pieces of a value that are searched for on their own.
inline constexpr std::size_t min_held_secret_bytes = 12;
// The fewest last bytes of a value looked for alone at a line's start, where a rotation or a cut
// may have left them.
inline constexpr std::size_t min_held_edge_bytes = 6;

// The texts a value may appear as: itself, percent-encoded, JSON-escaped, standard and URL-safe
// base64 (with and without padding, and the part its own bits decide at each of the three places
// it can start inside a longer base64 text), lower- and upper-case hexadecimal (also grouped by ":" or "-"), base32 at each of
// its five alignments, its UTF-16LE text in base64 (PowerShell's encoded command), and base64 of
// its base64 (a pull secret's "auth" inside a .dockerconfigjson kept in base64); base85 in the
// Ascii85, Z85 and RFC 1924 alphabets (alone, and the whole groups at each of four alignments),
// uuencode at each of three alignments, and base58 of the value alone. Inside a longer text an
// encoding's end characters hold some of the value's bits and some of the text's beside: of
// base64, uuencode, the UTF-16LE text's base64 and the outer base64 of base64 they are
// searched for too, in each character the text's bits may make them. The same for the
// bytes it stands for: the body of a value written "hex:…" or "base64url:…", a bare value read as
// hexadecimal and as URL-safe base64, those bytes also in hexadecimal grouped by ":" or "-" and
// in base32. Longest first, none shorter than min_held_secret_bytes.
std::vector<std::string> held_secret_texts(const std::vector<std::string>& values);

// Every piece of min_held_secret_bytes of each text replaced by "[redacted]", so a text that stands
// only in part (cut at a bound, split under another program's line prefixes) goes too: as
// written; as the text reads with NUL bytes (UTF-16), white space and escaped line ends passed
// over and each byte escape read as its byte ("\u00XX", "\xXX", strace's octal "\217", "0xXX",
// "%XX", quoted-printable "=XX" and its soft line breaks, XML and HTML character entities, lists
// of numbers as JSON, Python, Go and Java print bytes, a registry export's "hex:0a,1b,\" lines);
// and as a hex dump's bytes and its character column read joined over the dump's lines (xxd of
// any width, hexdump -C, od -c and od -b, uuencode's lines decoded), so a value shown a few bytes a
// line is found whole; and with white space passed over, base32 in the extended hex alphabet
// (basenc --base32hex, either case) read as the standard alphabet, base2 (basenc --base2msbf and
// --base2lsbf) read as bytes, and runs of base64 dense in zero bytes read as the wide text (UTF-32LE,
// UTF-16LE) they stand for. The marker is no secret: a piece counts only the bytes it holds besides
// whole markers, so a find needs a piece's length of those, or a whole held text that holds
// fewer ("[redacted]2024!" goes where it stands whole; a date after a marker the name rules wrote
// stays). What a search finds joined to a marker it wrote (a value that holds the
// marker's own characters, "[redacted]2024!" followed by "2024!" again and again) goes with the
// marker in the same round, so no marker written makes a copy of a value with what follows it. The
// result is searched again until a search finds nothing in it, so a later search leaves it as it
// is; answers false in the one case it may not (a search that kept finding new places round after
// round up to its bound).
bool redact_held_secret_texts(std::string& text, const std::vector<std::string>& texts);
// The same with a position carried to the output (see replace_spans), for a text that is cut there
// next: a secret the cut would split goes whole first, so no piece of it is left behind.
RedactedText redact_held_secret_texts(std::string_view text, const std::vector<std::string>& texts,
                                      std::size_t offset);

// The bytes made valid UTF-8 for a report, each held text that stands in them as they are replaced
// first: a value's UTF-16 or UTF-32 text of characters from U+0100 on is mostly bytes that are
// no UTF-8 (Hebrew's UTF-16LE "D0 05"), which the making of valid text would turn into
// replacement characters before any search saw them. A text that is valid already is searched
// where it is used, as it was.
std::string held_searched_valid_text(std::string_view bytes, const std::vector<std::string>& texts);

// Whether any of the texts stands in the text, read as above.
bool holds_held_secret_text(std::string_view text, const std::vector<std::string>& texts);

// The secrets of this computer's stores as they are now: the Vizavuru Dizo's seven secrets and
// the recovery code made from its backup root key, the same of every other sealed record under
// the Cells root (another Cell's, the copy a replacement keeps, an installation's rollback copy),
// the coordinator session and the host's own key. A store that cannot be read adds nothing.
//
// While this library is part of the program it also gives the lower libraries (see
// foundation/secret_forms.hpp) the redaction of a text before its cut and the check of a signal's
// attributes against these secrets.
std::vector<std::string> read_held_secrets();

}  // namespace quelby::diagnostics
