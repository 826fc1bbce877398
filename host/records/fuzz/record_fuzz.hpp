// Checks shared by the record fuzz targets. Invariants: nothing crashes or leaks; a refusal always has
// a text that names its place; whatever reads is written again (compact, pretty and as a parsed
// value) and reads back to the same record.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "host/foundation/json_record.hpp"

namespace quelby::records::fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

template <class T, class Parse>
void check_record(std::string_view input, Parse parse) {
  auto first = parse(input);
  if (!first) {
    if (!foundation::has_location(first.error()) && !first.error().starts_with("input of "))
      fail("a refusal without its place:", first.error());
    return;
  }
  for (auto layout : {foundation::JsonLayout::compact, foundation::JsonLayout::pretty}) {
    std::string written = foundation::write_json_text(*first, layout);
    auto second = parse(written);
    if (!second) fail("written text does not read back:", second.error() + "\n" + written);
    if (!(*second == *first)) fail("written text reads back to another record:", written);
  }
  nlohmann::json value;
  foundation::write_json_value(*first, value);
  auto third = foundation::read_json_value<T>(value);
  if (!third) fail("the value form does not read back:", third.error());
  if (!(*third == *first)) fail("the value form reads back to another record:", value.dump());
}

}  // namespace quelby::records::fuzz
