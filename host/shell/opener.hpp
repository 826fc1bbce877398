// Hands links to the desktop's default handler (xdg-open), within the opener's allowed schemes.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "host/manifest/command_access.hpp"

namespace quelby::shell {

using OpenStatus = std::expected<void, std::string>;

// The address as the handler is given it, parsed and written anew: https to any host without
// credentials in it, http to this computer alone, mailto without fields beyond subject, body, cc,
// bcc and to, tel with a plain number. Blanks, control characters and raw non-ASCII bytes are
// refused, not repaired. Error: "Not allowed to open url <url>".
std::expected<std::string, std::string> normalized_opener_url(std::string_view url);

// Normalises `url` and checks it against the opener's scope, then starts the handler and returns at once (the
// handler is reaped in the background). The URL is passed as one argument, never through a
// shell, and a URL that could be read as an option is refused.
OpenStatus open_url_with_system(const manifest::CommandAccessTable& table, const std::string& url);

}  // namespace quelby::shell
