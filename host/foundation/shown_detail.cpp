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
  return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_QUOTATION_MARK) || scalar == 0x05f3 ||
         scalar == 0x05f4 || scalar == 0x02ba || scalar == 0x02bb || scalar == 0x02bc || scalar == 0x02dd ||
         scalar == 0x2032 || scalar == 0x2033 || scalar == 0x2035 || scalar == 0x2036 || scalar == 0x3003;
}

bool is_mark(char32_t scalar) { return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & U_GC_M_MASK) != 0; }

// More marks than this on one character draw over the lines around it.
constexpr int most_marks_on_a_character = 3;

// How much of a text over the bound is redacted before it is cut: far more than the bound and the
// longest secret across it, far less than a text of megabytes.
constexpr std::size_t read_before_the_cut_bytes = 64 * 1024;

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
  // Another program's words may quote a secret back, whole or where the bound cuts them (whatever
  // their count of characters: letters of two to four bytes fill the bound sooner): they are
  // redacted first. Only their beginning can reach the bound, with any secret that runs across it.
  const std::string redacted = redact_before_cut(text.substr(0, std::min(text.size(), read_before_the_cut_bytes)));
  text = redacted;
  std::string shown;
  bool cut = false;
  // Marks in a row since the last character of its own; a mark with none before it would sit on the
  // Host's quotation mark or colon.
  int marks = most_marks_on_a_character;
  // Decoded one step at a time: a text of megabytes is read only as far as the cut.
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step step = decode_utf8_step(text.substr(at));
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
  // Its own sentence: the daemon answered a request, it wrote no status. An answer may quote the
  // request's secret back whole, in a text short enough to be shown uncut: it is always redacted.
  const std::string_view said = trim_unicode_white_space(text);
  return quoted("native.shown_detail.answered", "Quelby Host’s background service answered: “{detail}”",
                cut_between_runs(redact_before_cut(said.substr(0, std::min(said.size(), read_before_the_cut_bytes))),
                                 shown_outside_text_bytes, false));
}

}  // namespace quelby::foundation
