// The message catalog document: the languages the interface offers and every language's texts.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quelby::foundation {

struct Table {
  std::vector<std::string> published;
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> messages;
};

// Reads the whole catalog document; anything but white space after the value is refused.
std::expected<Table, std::string> read_catalog_table(std::string_view document);

}  // namespace quelby::foundation
