// The forms of keys and tokens that belong to outside vendors and to this system's own
// credentials, kept in one place: the diagnostics redaction builds its patterns from them, and
// texts that are stored to leave the computer (signal attributes) are judged by them.
#pragma once

#include <string_view>
#include <vector>

namespace quelby::foundation {

struct TokenPrefixes {
  std::string_view vendor_secret_key;       // two letters and a hyphen
  std::string_view cloud_api_key;           // four letters
  std::string_view cloud_access_token;      // four characters ending in a dot
  std::string_view code_host_fine_grained;  // eleven characters ending in an underscore
  std::string_view code_host_letters;       // two letters, then one of the kind letters and "_"
  std::string_view code_host_kinds;         // five kind letters
  std::string_view host_key;                // four lower-case letters and an underscore
  std::vector<std::string_view> service_credentials;  // seven prefixes of two to five lower-case letters
};
const TokenPrefixes& token_prefixes();

// Whether the text holds a credential in one of the known forms (a token prefix followed by
// enough credential characters, a recovery code, a web token, a key written "hex:…" or
// "base64url:…", a private key's begin marker) or an address with credentials ("scheme://…@").
bool holds_secret_form(std::string_view text);

}  // namespace quelby::foundation
