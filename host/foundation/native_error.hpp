// Coded messages: an English text complete at build time, an optional catalog key
// "native.<area>.<key>", and named parameters that are coded messages themselves.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelby::foundation {

struct NativeError {
  std::string text;
  std::optional<std::string> code;
  // Sorted by the bytes of the name; names unique.
  std::map<std::string, NativeError> params;

  // A message with no code and no parameters; shown unchanged in every language.
  static NativeError plain(std::string text);
  // Builds a coded message; a repeated parameter name keeps the later pair, and the English text
  // is the template filled with the parameters' English texts.
  static NativeError coded(std::string key, std::string_view english_template,
                           std::vector<std::pair<std::string, NativeError>> params = {});

  // True when the text, or any parameter's text (recursively), contains the needle.
  bool mentions(std::string_view needle) const;

  bool operator==(const NativeError&) const = default;
};

NativeError clone_native_error(const NativeError& message);

}  // namespace quelby::foundation
