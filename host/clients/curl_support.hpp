// What the program's libcurl clients share: how a failed transfer is classed, the origin of an
// address (named in error texts instead of the whole address, whose query may carry a secret) and
// header names compared without regard to case.
#pragma once

#include <string>
#include <string_view>

#include "host/foundation/error_text.hpp"

namespace quelby::clients {

// From a CURLcode.
foundation::HttpFailureKind curl_failure_kind(int code);
// "scheme://host[:port]" of an address, without any user name or password; the text itself when it
// has no scheme.
std::string url_origin(std::string_view url);
bool header_name_equals(std::string_view a, std::string_view b);

}  // namespace quelby::clients
