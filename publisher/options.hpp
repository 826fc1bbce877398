// The publisher's command line: every flag with its environment default, and the checks of the
// values that start-up makes before anything else runs.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quelby::publisher {

struct PublisherOptions {
  std::string coord, agent, cred, url, token, display;
  std::int64_t w = 1280, h = 800, fps = 30, bitrate = 4000;
  std::string pacer, source, helper, helper_handles;
  std::int64_t max_px = 1280, display_id = -1;
  std::string codec;
  bool input_enabled = true, files = false, clipboard = true;
  std::string files_root, semantic_consent_until, semantic_python, semantic_adapter;
  std::string screen_authority, screen_attestation;

  // Checked values.
  std::int64_t consent_until = 0;
  // One second divided by --fps, in nanoseconds.
  std::int64_t frame_interval_ns() const { return 1'000'000'000 / fps; }
  // --bitrate × 5000 / 4 with the leaky-bucket pacer, else 0.
  std::int64_t pacer_rate_bps() const { return pacer == "leaky-bucket" ? bitrate * 5000 / 4 : 0; }
};

// Reads one environment variable; none when unset.
using EnvironmentReader = std::function<std::optional<std::string>(const std::string&)>;
EnvironmentReader process_environment();

// What parsing the command line ends in: the options, or an exit with a status and the text for
// standard error (the usage included where the flag syntax asks for it).
struct CommandLineExit {
  int status = 2;
  std::string text;
};

std::expected<PublisherOptions, CommandLineExit> parse_command_line(const std::vector<std::string>& args,
                                                                    const EnvironmentReader& env);

// The start-up checks of the flag values, in their order; the error is the start-up failure.
std::expected<void, std::string> validate_options(PublisherOptions& options);

}  // namespace quelby::publisher
