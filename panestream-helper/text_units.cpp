#include "panestream-helper/text_units.hpp"

#include "host/foundation/unicode.hpp"

namespace quelby::panestream {

std::string cut_to_utf16_units(std::string_view utf8, std::size_t max_units) {
  std::u16string units = foundation::utf8_to_utf16_lossy(utf8);
  if (units.size() > max_units) units.resize(max_units);
  return foundation::utf16_to_utf8_lossy(units);
}

std::string latin1_to_utf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (char byte : latin1) foundation::append_utf8(out, static_cast<unsigned char>(byte));
  return out;
}

}  // namespace quelby::panestream
