// Hands links to the desktop's default handler (xdg-open), within the opener's allowed schemes.
#pragma once

#include <string>

#include "host/manifest/command_access.hpp"

namespace quelby::shell {

using OpenStatus = std::expected<void, std::string>;

// Checks `url` against the opener's scope, then starts the handler and returns at once (the
// handler is reaped in the background). The URL is passed as one argument, never through a
// shell, and a URL that could be read as an option is refused.
OpenStatus open_url_with_system(const manifest::CommandAccessTable& table, const std::string& url);

}  // namespace quelby::shell
