#include "host/foundation/shown_detail.hpp"

#include <algorithm>
#include <set>

#include <unicode/uchar.h>

#include "host/foundation/messages.hpp"
#include "host/foundation/secret_forms.hpp"
#include "host/foundation/unicode.hpp"

namespace quelby::foundation {

namespace {

constexpr std::string_view native_prefix = "native.";
// Coded parameters nest no deeper than the writers nest them.
constexpr int deepest_parameter = 4;

// Marks that draw nothing of their own (controls, formats, direction marks, joiners, zero-width
// spaces, tag characters): kept, they let a text read otherwise than its bytes.
bool is_hidden(char32_t scalar) {
  const auto c = static_cast<UChar32>(scalar);
  return scalar == 0xfffd || (U_GET_GC_MASK(c) & (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK)) != 0 ||
         u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

// A quotation mark of any language, or one that looks like it: inside a Host sentence that quotes
// the text (“…”, „…“, ״…״, «…»), one of them would close the quote early and let the rest read as
// the Host's own. Each is shown as an apostrophe, which closes none of them.
bool is_quote_like(char32_t scalar) {
  if (scalar == U'\'') return false;
  if (u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_QUOTATION_MARK)) return true;
  // Drawn as quotation marks, though Unicode calls them letters, primes, accents or ornaments.
  static constexpr char32_t look_alikes[] = {
      0x05f3, 0x05f4,                                  // Hebrew geresh and gershayim
      0x02ba, 0x02bb, 0x02bc, 0x02dd, 0x02ee,          // modifier letters: double prime, commas, double acute, double apostrophe
      0x02f5, 0x02f6,                                  // modifier letters: middle double grave and acute
      0x2032, 0x2033, 0x2034, 0x2035, 0x2036, 0x2037,  // primes and reversed primes
      0x275b, 0x275c, 0x275d, 0x275e, 0x275f, 0x2760,  // the dingbats' quotation mark ornaments
      0x3003,                                          // ditto mark
      0x1f676, 0x1f677, 0x1f678,                       // the ornaments' quotation marks
  };
  return std::find(std::begin(look_alikes), std::end(look_alikes), scalar) != std::end(look_alikes);
}

bool is_mark(char32_t scalar) { return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & U_GC_M_MASK) != 0; }

// How much of an outside text is looked at: a text of megabytes is never read whole.
constexpr std::size_t looked_at_bytes = 16 * shown_outside_text_bytes;
// How far the look grows when redaction leaves too little of it to show.
constexpr std::size_t largest_look_bytes = 64 * looked_at_bytes;

// More marks than this on one character draw over the lines around it.
constexpr int most_marks_on_a_character = 3;

// The names of the "{name}" placeholders of a template.
std::set<std::string, std::less<>> placeholders(std::string_view text) {
  std::set<std::string, std::less<>> names;
  for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
    const std::size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view name = text.substr(open + 1, close - open - 1);
    if (!name.empty() && name.find('{') == std::string_view::npos) names.emplace(name);
  }
  return names;
}

// The message with every parameter checked, or none when its code is not one of the catalog's or a
// placeholder of its text has no parameter.
std::optional<NativeError> rebuilt(const std::optional<std::string>& code,
                                   const std::map<std::string, NativeError>& params, int depth) {
  if (!code || !code->starts_with(native_prefix) || depth > deepest_parameter) return std::nullopt;
  const auto english = catalog_text(native_catalog(), "en", *code);
  if (!english) return std::nullopt;
  NativeError out{std::string(), code, {}};
  for (const auto& name : placeholders(*english)) {
    const auto param = params.find(name);
    if (param == params.end()) return std::nullopt;
    std::optional<NativeError> inner =
        param->second.code ? rebuilt(param->second.code, param->second.params, depth + 1) : std::nullopt;
    out.params.emplace(name, inner ? std::move(*inner) : NativeError::plain(cleaned_outside_text(param->second.text)));
  }
  return out;
}

// The text, cleaned, inside the catalog's sentence `code` (whose English is `english`) that says
// whose words they are; nothing for a blank text.
std::string quoted(const char* code, const char* english, std::string_view text) {
  if (trim_unicode_white_space(text).empty()) return {};
  return localized_text(NativeError::coded(code, english, {{"detail", NativeError::plain(cleaned_outside_text(text))}}));
}

}  // namespace

std::string cleaned_outside_text(std::string_view text) {
  if (text.empty()) return {};
  // Redaction looks at far more than is shown, so that what it takes out (a held value, a key) never
  // pulls text it did not see into view, yet a text of megabytes is not read whole. A run the bound
  // splits is left out: its piece could be the start of a secret no search can tell.
  const auto look = [text](std::size_t bytes) {
    if (text.size() <= bytes) return text;
    const std::string_view kept = text.substr(0, bytes);
    return is_run_char(text[kept.size()]) ? without_last_run(kept) : kept;
  };
  // Every text is redacted, whatever its length in bytes or characters: the cut below is in
  // bytes, and a text short enough to be shown whole is shown whole.
  std::string_view looked_at = look(looked_at_bytes);
  std::string redacted = redact_before_cut(looked_at);
  // What redaction took out (a signed token of kilobytes) pulls text from near the look's end into
  // view, where a held value the end splits (its first line of several) stood without the rest its
  // search needs. So what is shown of a text looked at in part stands at least `unseen_after` bytes
  // before the end of what redaction left: the look grows until that leaves enough to show, and
  // past its largest, less is shown.
  constexpr std::size_t unseen_after = looked_at_bytes - 2 * shown_outside_text_bytes;
  for (std::size_t bytes = looked_at_bytes; looked_at.size() < text.size() &&
                                            redacted.size() < unseen_after + shown_outside_text_bytes &&
                                            bytes < largest_look_bytes;) {
    bytes *= 2;
    looked_at = look(bytes);
    redacted = redact_before_cut(looked_at);
  }
  bool cut = looked_at.size() < text.size();
  if (cut && redacted.size() > 0) {
    const std::size_t keep = redacted.size() > unseen_after ? redacted.size() - unseen_after : 0;
    std::string_view kept = std::string_view(redacted).substr(0, keep);
    if (is_run_char(redacted[keep])) kept = without_last_run(kept);
    redacted.resize(kept.size());
  }
  std::string shown;
  // Marks in a row since the last character of its own; a mark with none before it would sit on the
  // Host's quotation mark or colon.
  int marks = most_marks_on_a_character;
  // Decoded one step at a time, only as far as the cut.
  for (std::size_t at = 0; at < redacted.size();) {
    const Utf8Step step = decode_utf8_step(std::string_view(redacted).substr(at));
    at += step.length;
    const char32_t scalar = step.valid ? step.scalar : replacement_character;
    std::string piece;
    if (is_hidden(scalar)) {
      piece = "?";
    } else if (is_quote_like(scalar)) {
      piece = "'";
    } else if (is_mark(scalar) && marks >= most_marks_on_a_character) {
      piece = "?";
    } else {
      piece = encode_utf8(scalar);
    }
    marks = piece == "?" || piece == "'" ? most_marks_on_a_character : (is_mark(scalar) ? marks + 1 : 0);
    if (shown.size() + piece.size() > shown_outside_text_bytes) {
      // As every cut of the program: no piece of a run the cut splits is kept.
      if (!shown.empty() && is_run_char(shown.back()) && is_run_char(piece.front()))
        shown = std::string(without_last_run(shown));
      // The mark stands where the words stop.
      while (!shown.empty() && shown.back() == ' ') shown.pop_back();
      cut = true;
      break;
    }
    shown += piece;
  }
  if (cut) shown += "…";
  return shown;
}

std::string shown_detail(const std::optional<std::string>& code, const std::map<std::string, NativeError>& params,
                         std::string_view text, DetailWriter writer) {
  if (writer == DetailWriter::gone) return {};
  if (auto checked = rebuilt(code, params, 0)) return localized_text(*checked);
  return quoted("native.shown_detail.reported", "Reported by the program that wrote this status: “{detail}”", text);
}

std::string shown_detail(const NativeError& stored, DetailWriter writer) {
  return shown_detail(stored.code, stored.params, stored.text, writer);
}

std::string shown_answer_text(std::string_view text) {
  // Its own sentence: the daemon answered a request, it wrote no status.
  return quoted("native.shown_detail.answered", "Quelby Host’s background service answered: “{detail}”",
                trim_unicode_white_space(text));
}

std::string shown_relayed_answer_text(std::string_view text) {
  return quoted("native.shown_detail.relayed",
                "Quelby answered, as Quelby Host’s background service passed it on: “{detail}”",
                trim_unicode_white_space(text));
}

}  // namespace quelby::foundation
