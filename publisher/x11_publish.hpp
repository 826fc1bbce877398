// The publisher's run with the X11 source: room, first publication, viewers' data, the
// capture-control pipe and the encoder loop.
#pragma once

#include <expected>
#include <string>

#include "publisher/options.hpp"
#include "publisher/run_publisher.hpp"

namespace quelby::publisher {

// The codec the X11 source publishes first: AV1 for "auto" and "av1" when ffmpeg has the SVT-AV1
// encoder and the screen is not encrypted, H.264 otherwise.
std::string x11_effective_codec(const PublisherOptions& options, bool av1_available);

// Runs after the token is known. A "stop" on the capture-control pipe ends the run normally.
std::expected<void, std::string> run_x11_publisher(const PublisherOptions& options, const std::string& url,
                                                   const std::string& token, const std::string& codec,
                                                   const EnvironmentReader& env, const PublisherDependencies& deps);

}  // namespace quelby::publisher
