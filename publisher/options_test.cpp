/*
 * Runs argument lists through parse_command_line and validate_options, with a fixed map in place
 * of the process environment so that no result depends on the machine. Bad flag syntax ends in the
 * parser with an exit status and text, while values that parse but cannot be used pass it and are
 * refused by the second call. The table tests pair each input with its expected outcome, and the
 * last test works out the two derived rates.
 */
#include <gtest/gtest.h>

#include <map>

#include "publisher/test_support_for_tests.hpp"
#include "publisher/flags.hpp"
#include "publisher/options.hpp"

namespace quelby::publisher {
namespace {

EnvironmentReader fixed_environment(std::map<std::string, std::string> values) {
  return testing::environment_of(std::move(values));
}

TEST(PublisherFlags, AcceptsOneOrTwoDashesAndBothValueForms) {
  // Mixes the accepted forms: one or two dashes, a value after a space or after =, and a boolean
  // with or without a value.
  auto parsed = parse_command_line({"-fps", "12", "--bitrate=900", "--files", "-clipboard=false", "--codec", "h265"},
                                   fixed_environment({}));
  ASSERT_TRUE(parsed) << parsed.error().text;
  EXPECT_EQ(parsed->fps, 12);
  EXPECT_EQ(parsed->bitrate, 900);
  EXPECT_TRUE(parsed->files);
  EXPECT_FALSE(parsed->clipboard);
  EXPECT_EQ(parsed->codec, "h265");
}

TEST(PublisherFlags, BareBooleanDoesNotTakeTheNextArgument) {
  // The word "false" is left as a separate argument and the parse still succeeds; only
  // --input-enabled=false could switch the option off.
  auto parsed = parse_command_line({"--input-enabled", "false"}, fixed_environment({}));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->input_enabled);
}

TEST(PublisherFlags, EnvironmentDefaultsCountOnlyWhenNonEmpty) {
  struct Case {
    std::map<std::string, std::string> env;
    bool files, clipboard;
    std::string coord, pacer;
  };
  // For these two booleans "1" means on and "0" means off; "true" and "false" are not recognised
  // and leave the defaults, files off and clipboard on. An empty pacer variable counts as unset,
  // so leaky-bucket stays.
  const Case cases[] = {
      {{}, false, true, "", "leaky-bucket"},
      {{{"K2K_DESKTOP_FILES", "1"}, {"K2K_DESKTOP_CLIPBOARD", "0"}}, true, false, "", "leaky-bucket"},
      {{{"K2K_DESKTOP_FILES", "true"}, {"K2K_DESKTOP_CLIPBOARD", "false"}}, false, true, "", "leaky-bucket"},
      {{{"K2K_COORDINATOR_URL", "https://c.example"}, {"K2K_LIVEKIT_PACER", ""}}, false, true, "https://c.example",
       "leaky-bucket"},
      {{{"K2K_LIVEKIT_PACER", "off"}}, false, true, "", "off"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_command_line({}, fixed_environment(c.env));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->files, c.files);
    EXPECT_EQ(parsed->clipboard, c.clipboard);
    EXPECT_EQ(parsed->coord, c.coord);
    EXPECT_EQ(parsed->pacer, c.pacer);
  }
}

TEST(PublisherFlags, ParseErrorsExitTwoAndHelpExitsZero) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_line;
  };
  const Case cases[] = {
      {{"--nope"}, 2, "flag provided but not defined: -nope"},
      {{"--fps", "ten"}, 2, "invalid value \"ten\" for flag -fps: parse error"},
      {{"--fps"}, 2, "flag needs an argument: -fps"},
      {{"--files=maybe"}, 2, "invalid boolean value \"maybe\" for -files: parse error"},
      {{"-h"}, 0, "Usage of desk-publisher:"},
      {{"--help"}, 0, "Usage of desk-publisher:"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_command_line(c.args, fixed_environment({}));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().status, c.status);
    // Only the first line is compared, because the usage follows the error; for help the usage
    // heading is itself that line.
    EXPECT_EQ(parsed.error().text.substr(0, parsed.error().text.find('\n')), c.first_line);
    // Finding one flag's usage entry shows that the usage is printed in every case, errors and
    // help alike.
    EXPECT_NE(parsed.error().text.find("-screen-attestation string"), std::string::npos);
  }
}

TEST(PublisherFlags, UsageNeverShowsTheCredentialOrTheToken) {
  auto parsed = parse_command_line(
      {"-h"}, fixed_environment({{"K2K_FLEET_SECRET", "s3cret-cred"}, {"LIVEKIT_TOKEN", "tok-value"},
                                 {"K2K_AGENT_NAME", "agent-7"}}));
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text.find("s3cret-cred"), std::string::npos);
  EXPECT_EQ(parsed.error().text.find("tok-value"), std::string::npos);
  // The agent name also comes from the environment and is printed as a default, so the two
  // absences above are not just a usage that shows no defaults.
  EXPECT_NE(parsed.error().text.find("(default \"agent-7\")"), std::string::npos);
}

TEST(PublisherFlags, StartUpChecksOfTheValues) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // An empty error means the values are accepted. "soon" gets as far as validation because the
  // consent flag is held as text, whereas a word given to --fps already fails in the parser.
  const Case cases[] = {
      {{}, ""},
      {{"--semantic-consent-until", "-1"}, "--semantic-consent-until must be a unix timestamp"},
      {{"--semantic-consent-until", "soon"}, "--semantic-consent-until must be a unix timestamp"},
      {{"--codec", "vp8"}, "--codec must be auto, h264, h265 or av1 (got \"vp8\")"},
      {{"--pacer", "fast\n"}, "--pacer must be leaky-bucket or off (got \"fast\\n\")"},
      {{"--fps", "0"}, "--fps must be greater than 0"},
      {{"--fps", "-5"}, "--fps must be greater than 0"},
      {{"--bitrate", "0"}, "--bitrate must be greater than 0"},
      {{"--w", "0"}, "--w and --h must be greater than 0"},
      {{"--max-px", "-1"}, "--max-px must be greater than 0"},
      {{"--bitrate", "99999999999"}, "--bitrate must be at most 10000000"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_command_line(c.args, fixed_environment({}));
    ASSERT_TRUE(parsed);
    auto valid = validate_options(*parsed);
    EXPECT_EQ(valid ? std::string() : valid.error(), c.error);
  }
}

TEST(PublisherFlags, FrameIntervalAndPacerRate) {
  auto parsed = parse_command_line({"--fps", "30", "--bitrate", "4000"}, fixed_environment({}));
  ASSERT_TRUE(parsed);
  // 1,000,000,000 / 30 in whole numbers drops the remaining third of a nanosecond.
  EXPECT_EQ(parsed->frame_interval_ns(), 33'333'333);
  // 4000 × 5000 / 4 = 5,000,000, which is 1.25 times the bitrate once that is counted in
  // thousands.
  EXPECT_EQ(parsed->pacer_rate_bps(), 5'000'000);
  parsed->pacer = "off";
  EXPECT_EQ(parsed->pacer_rate_bps(), 0);
}

}  // namespace
}  // namespace quelby::publisher
