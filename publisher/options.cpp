/*
 * Builds the publisher's options in two steps. parse_command_line() makes a flag table whose
 * defaults may come from the environment, parses the arguments against it and copies the results
 * into PublisherOptions. validate_options() must follow before the values are used, since it
 * checks the choices and ranges and fills in consent_until. The environment is reached through an
 * EnvironmentReader, so a caller can supply its own values.
 */
#include "publisher/options.hpp"

#include <cstdlib>

#include "publisher/flags.hpp"
#include "platform/bounded_log.hpp"
#include "platform/environment.hpp"

namespace quelby::publisher {

// The returned reader looks a variable up each time it is called; nothing is captured when it is
// made.
EnvironmentReader process_environment() {
  return [](const std::string& name) { return platform::environment_value(name); };
}

namespace {

// Bounds that keep the rate arithmetic (pacer rate, bits per second) and the picture sizes far
// from overflow.
constexpr std::int64_t max_fps = 1000;
// At this limit the rate is 10,000,000,000 bits per second, which is too large for 32 bits but far
// inside int64.
constexpr std::int64_t max_bitrate_kbps = 10'000'000;
// A square picture at this limit has 268435456 pixels, which still fits a 32-bit count.
constexpr std::int64_t max_edge = 16384;

// A variable that is set but empty counts as unset: LIVEKIT_VIDEO_CODEC="" still gives "auto".
std::string env_default(const EnvironmentReader& env, const char* variable, std::string fallback) {
  if (auto value = env(variable); value && !value->empty()) return *value;
  return fallback;
}

// Every default is text, also for integers and booleans, and is worked out when the table is
// built. A flag's name and kind here must agree with the lookup in parse_command_line().
std::vector<FlagDefinition> publisher_flags(const EnvironmentReader& env) {
  using K = FlagKind;
  // The two switches lean opposite ways. Files turn on only for exactly "1", so "true" leaves them
  // off; the clipboard turns off only for exactly "0", so "false" leaves it on.
  auto files_env = env("K2K_DESKTOP_FILES");
  auto clipboard_env = env("K2K_DESKTOP_CLIPBOARD");
  return {
      {"coord", K::text, env_default(env, "K2K_COORDINATOR_URL", ""), "coordinator base URL (production path)"},
      {"agent", K::text, env_default(env, "K2K_AGENT_NAME", ""), "agent name (production path)"},
      {"cred", K::text, env_default(env, "K2K_FLEET_SECRET", ""), "agent bearer credential (production path)", true},
      {"url", K::text, env_default(env, "LIVEKIT_URL", ""), "LiveKit URL (use with --token)"},
      {"token", K::text, env_default(env, "LIVEKIT_TOKEN", ""),
       "pre-minted publish token (or $LIVEKIT_TOKEN; skips the coordinator fetch)", true},
      {"display", K::text, env_default(env, "DISPLAY", ":99"), "X display to capture (x11 source)"},
      {"w", K::integer, "1280", "capture width (x11 source)"},
      {"h", K::integer, "800", "capture height (x11 source)"},
      {"fps", K::integer, "30", "frames per second"},
      {"bitrate", K::integer, "4000", "target video bitrate (kbps)"},
      {"pacer", K::text, env_default(env, "K2K_LIVEKIT_PACER", "leaky-bucket"),
       "RTP packet pacing: leaky-bucket | off (off is for controlled A/B rollback)"},
      {"source", K::text, "helper", "capture source: x11 | helper"},
      {"helper", K::text, env_default(env, "K2K_PANESTREAM_HELPER", ""),
       "panestream-helper path (helper source; auto-resolved if empty)"},
      {"helper-handles", K::text, "",
       "Windows: <stdin>,<stdout> inherited pipe handles of a helper the Host service started (instead of --helper)"},
      {"max-px", K::integer, "1280", "longest-edge pixel cap (helper source)"},
      {"display-id", K::integer, "-1", "macOS display id to capture; -1 = main/first (helper source)"},
      {"codec", K::text, env_default(env, "LIVEKIT_VIDEO_CODEC", "auto"), "video codec: auto | h264 | h265 | av1"},
      {"input-enabled", K::boolean, "true", "allow viewer mouse, keyboard, and scroll input"},
      {"files", K::boolean, files_env && *files_env == "1" ? "true" : "false",
       "enable files.v1 drag and drop between the viewer and this desktop (only where this process runs as the "
       "desktop's own user)"},
      {"files-root", K::text, env_default(env, "K2K_DESKTOP_FILES_ROOT", ""),
       "private staging directory for files.v1 (default: the user cache dir)"},
      {"clipboard", K::boolean, clipboard_env && *clipboard_env == "0" ? "false" : "true",
       "offer clipboard v1 (read, write, watch) to a controlling viewer whose token carries quelby.clipboard=v1"},
      {"semantic-consent-until", K::text, env_default(env, "K2K_REMOTE_SEMANTICS_CONSENT_UNTIL", "0"),
       "unix expiry for the separate local semantic-access grant"},
      {"semantic-python", K::text, env_default(env, "K2K_REMOTE_SEMANTICS_PYTHON", "/usr/bin/python3"),
       "Python used by the Linux AT-SPI adapter"},
      {"semantic-adapter", K::text, env_default(env, "K2K_REMOTE_SEMANTICS_ADAPTER", ""),
       "path to the private Linux AT-SPI adapter"},
      {"screen-authority", K::text, env_default(env, "K2K_SCREEN_AUTHORITY_KEY", ""),
       "the room authority's Ed25519 public key (base64url)"},
      {"screen-attestation", K::text, env_default(env, "K2K_SCREEN_ATTESTATION", ""),
       "the authority's attestation of this publisher's identity key (base64url)"},
  };
}

}  // namespace

// The error side means that the program should end, with an exit code and the text to print, and
// includes a request for help. No ranges or choices are checked here.
std::expected<PublisherOptions, CommandLineExit> parse_command_line(const std::vector<std::string>& args,
                                                                    const EnvironmentReader& env) {
  FlagSet flags("desk-publisher", publisher_flags(env));
  auto result = flags.parse(args);
  // Help is a success with code 0 and the usage alone; a bad command line gives code 2 with the
  // problem above the usage.
  if (result.outcome == FlagSet::Outcome::help) return std::unexpected(CommandLineExit{0, flags.usage()});
  if (result.outcome == FlagSet::Outcome::error) {
    // The problem may quote an argument as it was given: said through the helper, so that a control
    // character in it is shown, not acted on by the terminal.
    return std::unexpected(CommandLineExit{2, platform::outside_text(result.message) + "\n" + flags.usage()});
  }
  // Each value is fetched by its flag name as a string, so a renamed flag has to be changed both
  // here and in the table, and the compiler won't notice a mismatch.
  PublisherOptions o;
  o.coord = flags.text("coord");
  o.agent = flags.text("agent");
  o.cred = flags.text("cred");
  o.url = flags.text("url");
  o.token = flags.text("token");
  o.display = flags.text("display");
  o.w = flags.integer("w");
  o.h = flags.integer("h");
  o.fps = flags.integer("fps");
  o.bitrate = flags.integer("bitrate");
  o.pacer = flags.text("pacer");
  o.source = flags.text("source");
  o.helper = flags.text("helper");
  o.helper_handles = flags.text("helper-handles");
  o.max_px = flags.integer("max-px");
  o.display_id = flags.integer("display-id");
  o.codec = flags.text("codec");
  o.input_enabled = flags.boolean("input-enabled");
  o.files = flags.boolean("files");
  o.files_root = flags.text("files-root");
  o.clipboard = flags.boolean("clipboard");
  o.semantic_consent_until = flags.text("semantic-consent-until");
  o.semantic_python = flags.text("semantic-python");
  o.semantic_adapter = flags.text("semantic-adapter");
  o.screen_authority = flags.text("screen-authority");
  o.screen_attestation = flags.text("screen-attestation");
  return o;
}

// Stops at the first problem, so one message is returned however many options are wrong. The
// options are taken by reference because the parsed consent time is stored in them.
std::expected<void, std::string> validate_options(PublisherOptions& o) {
  auto consent = parse_decimal(o.semantic_consent_until);
  // The plus sign is tested on the text because the parsed number no longer shows it: "+5" is
  // refused, while "5" and the default "0" pass.
  if (!consent || *consent < 0 || o.semantic_consent_until.starts_with('+')) {
    return std::unexpected("--semantic-consent-until must be a unix timestamp");
  }
  // Stored before the remaining checks, so it may already be set when a later one fails; use the
  // options only after success.
  o.consent_until = *consent;
  // The comparison is exact, so "H264" or an empty codec is refused.
  if (o.codec != "auto" && o.codec != "h264" && o.codec != "h265" && o.codec != "av1") {
    return std::unexpected("--codec must be auto, h264, h265 or av1 (got " + quote_text(o.codec) + ")");
  }
  if (o.pacer != "leaky-bucket" && o.pacer != "off") {
    return std::unexpected("--pacer must be leaky-bucket or off (got " + quote_text(o.pacer) + ")");
  }
  // A zero or negative rate or size gives no frame interval, encoder or picture: refuse it
  // rather than fail later in a division or in the encoder.
  if (o.fps <= 0) return std::unexpected("--fps must be greater than 0");
  if (o.bitrate <= 0) return std::unexpected("--bitrate must be greater than 0");
  // The x11 sizes are checked whatever the source is, so a bad --w also stops a run that uses the
  // helper.
  if (o.w <= 0 || o.h <= 0) return std::unexpected("--w and --h must be greater than 0");
  if (o.max_px <= 0) return std::unexpected("--max-px must be greater than 0");
  if (o.fps > max_fps) return std::unexpected("--fps must be at most " + std::to_string(max_fps));
  // The upper bounds are inclusive: 10000000 is accepted and 10000001 is not.
  if (o.bitrate > max_bitrate_kbps) {
    return std::unexpected("--bitrate must be at most " + std::to_string(max_bitrate_kbps));
  }
  // One limit serves all three sizes, and a single message names them together: an edge of 16384
  // passes, 16385 fails.
  if (o.w > max_edge || o.h > max_edge || o.max_px > max_edge) {
    return std::unexpected("--w, --h and --max-px must be at most " + std::to_string(max_edge));
  }
  return {};
}

}  // namespace quelby::publisher
