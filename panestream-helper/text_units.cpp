#include "panestream-helper/text_units.hpp"

#include <unicode/ustring.h>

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

std::string unicode_lower(std::string_view utf8) {
  const std::u16string source = foundation::utf8_to_utf16_lossy(utf8);
  std::u16string lower(source.size() + 16, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = u_strToLower(reinterpret_cast<UChar*>(lower.data()), static_cast<int32_t>(lower.size()),
                                reinterpret_cast<const UChar*>(source.data()), static_cast<int32_t>(source.size()),
                                "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lower.assign(static_cast<std::size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    length = u_strToLower(reinterpret_cast<UChar*>(lower.data()), length, reinterpret_cast<const UChar*>(source.data()),
                          static_cast<int32_t>(source.size()), "", &status);
  }
  if (U_FAILURE(status)) return foundation::utf8_lossy(utf8);
  lower.resize(static_cast<std::size_t>(length));
  return foundation::utf16_to_utf8_lossy(lower);
}

}  // namespace quelby::panestream
