#include "host/foundation/native_error.hpp"

#include "host/foundation/messages.hpp"

namespace quelby::foundation {

NativeError NativeError::plain(std::string text) { return NativeError{std::move(text), std::nullopt, {}}; }

NativeError NativeError::coded(std::string key, std::string_view english_template,
                               std::vector<std::pair<std::string, NativeError>> params) {
  NativeError message;
  message.code = std::move(key);
  for (auto& [name, value] : params) message.params.insert_or_assign(std::move(name), std::move(value));
  std::vector<std::pair<std::string, std::string>> english;
  english.reserve(message.params.size());
  for (const auto& [name, value] : message.params) english.emplace_back(name, value.text);
  message.text = fill_placeholders(english_template, english);
  return message;
}

bool NativeError::mentions(std::string_view needle) const {
  if (text.find(needle) != std::string::npos) return true;
  for (const auto& [name, value] : params) {
    if (value.mentions(needle)) return true;
  }
  return false;
}

NativeError clone_native_error(const NativeError& message) { return message; }

}  // namespace quelby::foundation
