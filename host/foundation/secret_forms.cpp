/*
 * Judges whether a text holds a credential and shortens texts so that a cut does not leave part of
 * one behind. The judgement first looks for user information in front of a host, then tries each
 * word start against the prefixes and minimum lengths of the known token forms. Shortening through
 * `cut_redacted` redacts the whole text first and cuts afterwards, dropping the run of characters
 * that the cut splits. Redaction and the check for held secrets are function pointers installed
 * from outside and kept in atomics; until they are installed, text passes unchanged and no held
 * secret is reported.
 */
#include "host/foundation/secret_forms.hpp"

#include <algorithm>
#include <atomic>
#include <string>

#include "host/foundation/unicode.hpp"
#include "platform/ascii.hpp"
#include "quelby/build_settings.hpp"

namespace quelby::foundation {
namespace {

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_token_char(char c) { return is_word_char(c) || c == '-'; }
bool is_hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `at` must not exceed the text's size, since the unsigned subtraction would wrap around.
bool starts_with_at(std::string_view text, std::size_t at, std::string_view prefix, bool fold_case = false) {
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[at + i], b = prefix[i];
    if (fold_case ? lower(a) != lower(b) : a != b) return false;
  }
  return true;
}

// The length of the run of characters from `at` that satisfy `pred`.
template <class Pred>
std::size_t run_length(std::string_view text, std::size_t at, Pred pred) {
  std::size_t end = at;
  while (end < text.size() && pred(text[end])) ++end;
  return end - at;
}

// Whether one of the forms starts at `at` (a word's start).
bool form_at(std::string_view text, std::size_t at) {
  const TokenPrefixes& p = token_prefixes();
  // `minimum` counts the characters after the prefix, so a bare prefix in ordinary prose does not
  // match. `fold` ignores case in the prefix alone. The prefix is compared first, which keeps the
  // start of the run inside the text.
  auto after = [&](std::string_view prefix, std::size_t minimum, auto pred, bool fold = false) {
    return starts_with_at(text, at, prefix, fold) && run_length(text, at + prefix.size(), pred) >= minimum;
  };
  if (after("QUELBY1-", 8, is_token_char, true)) return true;
  if (after(p.vendor_secret_key, 12, is_token_char)) return true;
  if (after(p.cloud_api_key, 20, is_token_char)) return true;
  if (after(p.cloud_access_token, 10, is_token_char)) return true;
  if (after(p.code_host_fine_grained, 20, is_word_char)) return true;
  // The size test comes first because the two index reads after it need both the kind letter and
  // the underscore to exist. With the letters "gh", "ghp_" plus 20 token characters or dots is the
  // shortest match.
  if (starts_with_at(text, at, p.code_host_letters) && text.size() - at > p.code_host_letters.size() + 1 &&
      p.code_host_kinds.find(text[at + p.code_host_letters.size()]) != std::string_view::npos &&
      text[at + p.code_host_letters.size() + 1] == '_' &&
      run_length(text, at + p.code_host_letters.size() + 2, [](char c) { return is_token_char(c) || c == '.'; }) >= 20)
    return true;
  if (starts_with_at(text, at, p.host_key)) {
    // A dot is not a hex digit, so the first run stops at it. Both sides need at least 8
    // characters; any other character between the digits and the dot rules the form out.
    const std::size_t digits = run_length(text, at + p.host_key.size(), is_hex_char);
    const std::size_t dot = at + p.host_key.size() + digits;
    if (digits >= 8 && dot < text.size() && text[dot] == '.' && run_length(text, dot + 1, is_token_char) >= 8) return true;
  }
  for (std::string_view credential : p.service_credentials)
    if (after(std::string(credential) + "_", 8, is_token_char)) return true;
  if (starts_with_at(text, at, "eyJ") && run_length(text, at + 3, is_token_char) >= 8 &&
      text.find('.', at) != std::string_view::npos)
    return true;
  if (after("hex:", 16, is_hex_char, true)) return true;
  // Both spellings are needed: "base64:" does not match "base64url:", because its colon falls
  // where the "u" stands.
  if (after("base64url:", 16, is_token_char, true) || after("base64:", 16, is_token_char, true)) return true;
  return starts_with_at(text, at, "-----BEGIN");
}

// Characters that end a host name or stand between values: an "@" with none of these between it
// and a ":" before it writes credentials in front of a host.
bool ends_authority(char c) {
  // Neither ":" nor "@" is listed, so the walk back from an "@" passes over the colon that it is
  // looking for.
  constexpr std::string_view enders = " \t\r\n\f\v/\\\"'<>()[]{},;`|";
  return enders.find(c) != std::string_view::npos;
}

bool is_host_char(char c) { return is_word_char(c) || c == '-' || c == '.'; }

// Whether a host stands at `at`: a dotted name or address, "localhost", a bracketed address, or a
// name with a port.
bool host_at(std::string_view text, std::size_t at) {
  // `at` equals the size when the "@" is the last character of the text.
  if (at >= text.size()) return false;
  if (text[at] == '[') return true;
  const std::size_t length = run_length(text, at, is_host_char);
  if (length == 0) return false;
  const std::string_view host = text.substr(at, length);
  if (host == "localhost" || host.find('.') != std::string_view::npos) return true;
  // "proxy:3128" has neither a dot nor a known name, so the colon followed by a digit is what
  // makes it a host.
  return at + length + 1 < text.size() && text[at + length] == ':' && text[at + length + 1] >= '0' &&
         text[at + length + 1] <= '9';
}

using platform::is_ascii_digit;
bool is_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Model files and image digests after "@" are names, not hosts: "llama3:8b@q4_k_m.gguf",
// "engine:2.4.1@sha256:0d3f…".
bool names_a_file_or_digest(std::string_view after_at) {
  std::size_t at = 0;
  if (after_at.starts_with("sha") || after_at.starts_with("SHA")) {
    at = 3;
    while (at < after_at.size() && is_ascii_digit(after_at[at])) ++at;
    // For "sha256:…" `at` moves from 3 to 6, where the colon stands. At least one digit is
    // required; without it the text is judged by its extension below.
    if (at > 3 && at < after_at.size() && after_at[at] == ':') return true;
  }
  std::size_t end = 0;
  while (end < after_at.size() && (is_alnum(after_at[end]) || after_at[end] == '_' || after_at[end] == '-' ||
                                   after_at[end] == '.'))
    ++end;
  // "q4_k_m.gguf" gives the extension "gguf" and is a file; "proxy.example/v1" stops at the slash,
  // gives "example" and stays a possible host. The comparison is case-sensitive.
  const std::string_view word = after_at.substr(0, end);
  const std::size_t dot = word.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = word.substr(dot + 1);
  for (std::string_view model : {"gguf", "ggml", "safetensors", "onnx", "bin", "pt", "pth", "ckpt"})
    if (extension == model) return true;
  return false;
}

namespace {

// "user:password@host" anywhere in the text: after "scheme://", after "//" alone, after an option
// ("curl -x owner:pw@proxy:3128") or bare ("owner:pw@proxy.example/v1"). A "user:tag@…" after a
// single "/" is a path ("org/model:7b@q4"), not credentials.
bool holds_credentials_before_host(std::string_view text) {
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    // An "@" that fails a test does not end the search; the next one is tried.
    if (!host_at(text, at + 1) || names_a_file_or_digest(text.substr(at + 1))) continue;
    // In "curl -x owner:pw@proxy:3128" the walk stops at the space before "owner", leaving
    // "owner:pw" as the user information.
    std::size_t start = at;
    while (start > 0 && !ends_authority(text[start - 1])) --start;
    if (start > 0 && text[start - 1] == '/' && (start < 2 || text[start - 2] != '/')) continue;
    const std::string_view user_info = text.substr(start, at - start);
    if (user_info.find(':') != std::string_view::npos) return true;
  }
  return false;
}


std::atomic<TextRedactor>& text_redactor() {
  // A function-local static is ready at first use, so an install made during another file's static
  // initialisation finds it constructed.
  static std::atomic<TextRedactor> redactor{nullptr};
  return redactor;
}

std::atomic<HeldSecretCheck>& held_secret_check() {
  static std::atomic<HeldSecretCheck> check{nullptr};
  return check;
}

}  // namespace

// A later install replaces the earlier one, and a null pointer brings back the behaviour without a
// redactor.
void install_text_redactor(TextRedactor redactor) { text_redactor().store(redactor); }
void install_held_secret_check(HeldSecretCheck check) { held_secret_check().store(check); }

std::string redact_before_cut(std::string_view text) {
  // The pointer is loaded once, so the one tested is the one called even if another thread
  // installs a new one in between.
  if (TextRedactor redactor = text_redactor().load()) return redactor(text);
  return std::string(text);
}

bool holds_held_secret(std::string_view text) {
  HeldSecretCheck check = held_secret_check().load();
  return check != nullptr && check(text);
}

bool is_run_char(char c) {
  // Characters such as ":", "=", "/" and "@" are not listed, so "key=value" counts as one run.
  // Bytes of multi-byte UTF-8 characters are not listed either, so dropping a run never splits
  // such a character.
  constexpr std::string_view between = " \t\r\n\f\v\"'`,;<>()[]{}";
  return between.find(c) == std::string_view::npos;
}

std::string_view without_first_run(std::string_view kept) {
  // "abc def" becomes " def": the separator stays. A text that is one single run becomes empty.
  std::size_t start = 0;
  while (start < kept.size() && is_run_char(kept[start])) ++start;
  return kept.substr(start);
}

std::string_view without_last_run(std::string_view kept) {
  std::size_t end = kept.size();
  while (end > 0 && is_run_char(kept[end - 1])) --end;
  return kept.substr(0, end);
}

std::string_view from_first_whole_line(std::string_view kept, bool cut_at_line_start) {
  if (cut_at_line_start) return kept;
  const std::size_t line_end = kept.find('\n');
  return line_end == std::string_view::npos ? std::string_view() : kept.substr(line_end + 1);
}

void keep_last_whole_lines(std::string& text, std::size_t cap, bool& inside_cut_line) {
  if (text.size() <= cap) return;
  // The size is above `cap` here, so `cut` is at least 1 and `text[cut - 1]` exists. With
  // "one\ntwo" and a cap of 5, the last five bytes are "e\ntwo" and "two" is kept. With a cap of 2
  // no line end follows, so nothing is kept and `inside_cut_line` becomes true.
  const std::size_t cut = text.size() - cap;
  const std::string_view kept = from_first_whole_line(std::string_view(text).substr(cut), text[cut - 1] == '\n');
  inside_cut_line = kept.empty() && text.back() != '\n';
  // `kept` is a view into `text`, so its size is read before the erase and the view must not be
  // used afterwards.
  text.erase(0, text.size() - kept.size());
}

std::string cut_redacted(std::string_view text, std::size_t max_scalars, bool keep_end) {
  if (scalar_count(text) <= max_scalars) return std::string(text);
  // Redaction has to see the whole text, because a secret split by the cut would no longer match
  // its form. If redaction shortens the text enough to fit, it comes back without a cut mark.
  return cut_between_runs(redact_before_cut(text), max_scalars, keep_end);
}

std::string cut_between_runs(std::string_view text, std::size_t max_scalars, bool keep_end) {
  constexpr std::string_view cut_mark = "\xE2\x80\xA6";  // U+2026, where the text was cut
  const std::size_t total = scalar_count(text);
  if (total <= max_scalars) return std::string(text);
  // Without this return, `max_scalars - 1` below would wrap around.
  if (max_scalars == 0) return std::string(cut_mark);
  // The mark takes one of the characters kept.
  if (!keep_end) {
    std::string_view kept = first_scalars(text, max_scalars - 1);
    // The run is dropped only when the cut splits it. "alpha beta" cut to 8 keeps "alpha b", and
    // as "e" follows, the result is "alpha …"; cut to 6 it keeps "alpha", which a space follows,
    // so the word stays whole.
    if (!kept.empty() && is_run_char(kept.back()) && is_run_char(text[kept.size()])) kept = without_last_run(kept);
    return std::string(kept) + std::string(cut_mark);
  }
  // At least two characters are skipped here, since `total` exceeds `max_scalars`, so the index of
  // the character before `kept` below cannot wrap around.
  std::string_view kept = text.substr(first_scalars(text, total - (max_scalars - 1)).size());
  // A cut inside a line keeps no part of it where a whole line follows: a line's start is what the
  // searches for a secret's rest read, and the end of a line cut off could be the end of one.
  if (const std::string_view lines = from_first_whole_line(kept, text[text.size() - kept.size() - 1] == '\n');
      lines.size() < kept.size() && !lines.empty())
    return std::string(cut_mark) + std::string(lines);
  // Reached when the cut fell at a line's start or no whole line follows. In the first case the
  // character before is a line end, so `kept` stays untouched. "alpha beta" cut to 5 gives
  // "…beta", while cut to 4 it would start with "eta", a split run, and only the mark remains.
  if (!kept.empty() && is_run_char(kept.front()) && is_run_char(text[text.size() - kept.size() - 1]))
    kept = without_first_run(kept);
  return std::string(cut_mark) + std::string(kept);
}

const TokenPrefixes& token_prefixes() {
  // The members are views, so whatever they point to must live as long as this static.
  // `code_host_kinds` is a set of single letters, not a prefix, and `service_credentials` are
  // listed without the underscore that `form_at` adds.
  static const TokenPrefixes prefixes{
      .vendor_secret_key = "sk-",
      .cloud_api_key = "AIza",
      .cloud_access_token = "ya29.",
      .code_host_fine_grained = "github_pat_",
      .code_host_letters = "gh",
      .code_host_kinds = "pousr",
      .host_key = build::host_key_prefix,
      // This system's own credentials: agent keys, session, refresh, enrolment, pairing, invitation
      // and Cell keys.
      .service_credentials = {"akey", "sess", "rtok", "enrol", "pair", "inv", "cell"},
  };
  return prefixes;
}

bool holds_secret_form(std::string_view text) {
  if (auto scheme = text.find("://"); scheme != std::string_view::npos) {
    const std::string_view rest = text.substr(scheme + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return true;
  }
  if (holds_credentials_before_host(text)) return true;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // A form must begin where a word begins; otherwise the "sk-" inside "task-" followed by a long
    // name would be taken for a key. A hyphen is not a word character, so a form right after one
    // is still tried.
    if (at > 0 && is_word_char(text[at - 1])) continue;
    if (form_at(text, at)) return true;
  }
  return false;
}

}  // namespace quelby::foundation
