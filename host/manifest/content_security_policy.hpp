// The content security policies the application's pages are delivered with.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quelby::manifest {

// Governs every page of the installed program.
inline constexpr std::string_view production_csp =
    "default-src 'self'; base-uri 'none'; object-src 'none'; frame-ancestors 'none'; "
    "form-action 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; img-src 'self' asset: http://asset.localhost data: blob:; "
    "media-src 'self' asset: http://asset.localhost blob:; "
    "connect-src 'self' ipc: http://ipc.localhost https: wss:; frame-src 'none'; "
    "worker-src 'self' blob:";

// A development build loads the interface from its dev server and talks to it over plain
// http and ws on localhost; nothing else differs.
inline constexpr std::string_view development_csp =
    "default-src 'self'; base-uri 'none'; object-src 'none'; frame-ancestors 'none'; "
    "form-action 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; img-src 'self' asset: http://asset.localhost data: blob:; "
    "media-src 'self' asset: http://asset.localhost blob:; "
    "connect-src 'self' ipc: http://ipc.localhost http://localhost:* ws://localhost:* https: wss:; "
    "frame-src 'none'; worker-src 'self' blob:";

// The policy with `sources` appended to its script-src directive, each after one blank; a
// policy without script-src gets one ("script-src 'self'" plus the sources) at its end.
std::string policy_with_script_sources(std::string_view policy,
                                       std::span<const std::string> sources);

}  // namespace quelby::manifest
