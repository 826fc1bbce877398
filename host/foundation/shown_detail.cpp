#include "host/foundation/shown_detail.hpp"

#include <set>

#include "host/foundation/messages.hpp"
#include "host/foundation/unicode.hpp"

namespace quelby::foundation {

namespace {

constexpr std::string_view native_prefix = "native.";
// Coded parameters nest no deeper than the writers nest them.
constexpr int deepest_parameter = 4;

bool is_hidden(char32_t scalar) {
  return scalar < 0x20 || (scalar >= 0x7f && scalar <= 0x9f) || scalar == 0x061c || scalar == 0x200e ||
         scalar == 0x200f || scalar == 0x2028 || scalar == 0x2029 || (scalar >= 0x202a && scalar <= 0x202e) ||
         (scalar >= 0x2066 && scalar <= 0x2069) || scalar == 0xfffd;
}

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

}  // namespace

std::string cleaned_outside_text(std::string_view text) {
  std::string shown;
  bool cut = false;
  for (const char32_t scalar : decode_utf8_lossy(text)) {
    const std::string piece = is_hidden(scalar) ? std::string("?") : encode_utf8(scalar);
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
  if (trim_unicode_white_space(text).empty()) return {};
  return localized_text(NativeError::coded("native.shown_detail.reported",
                                           "Reported by the program that wrote this status: “{detail}”",
                                           {{"detail", NativeError::plain(cleaned_outside_text(text))}}));
}

std::string shown_detail(const NativeError& stored, DetailWriter writer) {
  return shown_detail(stored.code, stored.params, stored.text, writer);
}

}  // namespace quelby::foundation
