/*
 * Checks the shell helpers together with the error tags and atomic file writes they sit beside, by
 * comparing exact strings. The setup log tests share one process-wide ring, so a test that needs
 * known contents resets it first or pushes enough lines to displace what was there. Lines go in
 * through emit_setup_log or push_setup_log_line and are read back as a list or as joined text,
 * while a recording application captures the event sent to the interface.
 */
#include "host/common/shell_helpers.hpp"

#include <gtest/gtest.h>

#include "host/common/recording_app.hpp"
#include "host/foundation/error_text.hpp"
#include "platform/abandoned_files.hpp"
#include "platform/files.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::common {
namespace {
namespace fs = std::filesystem;

TEST(ErrorTags, Grammar) {
  using foundation::tag_host_error;
  using foundation::tag_host_error_once;
  EXPECT_EQ(tag_host_error("offline", "network"), "offline [host_error:network]");
  // An empty text still gets the separating space before its tag.
  EXPECT_EQ(tag_host_error("", "network"), " [host_error:network]");
  EXPECT_EQ(foundation::tag_host_error_str("x", "private_network_incomplete:409"),
            "x [host_error:private_network_incomplete:409]");
  // Tagged twice when passed through two builders.
  EXPECT_EQ(tag_host_error(tag_host_error("x", "a"), "b"), "x [host_error:a] [host_error:b]");
  struct Case {
    std::string text;
    std::string expected;
  };
  // A text that already holds the lower-case marker opening stays unchanged, even where it is only
  // quoted and never closed; the match is case-sensitive, so the upper-case form gets a tag.
  const std::vector<Case> once{
      {"GET /x returned 500 [host_error:server_error:500]", "GET /x returned 500 [host_error:server_error:500]"},
      {"daemon said \"[host_error:\" inside its body", "daemon said \"[host_error:\" inside its body"},
      {"plain", "plain [host_error:disk_full]"},
      {"[HOST_ERROR:x]", "[HOST_ERROR:x] [host_error:disk_full]"},
  };
  for (const auto& c : once) EXPECT_EQ(tag_host_error_once(c.text, "disk_full"), c.expected);
}

class AtomicWriteTest : public testing::MachineRootTest {};

TEST_F(AtomicWriteTest, TemporaryNamesAndOldContentKept) {
  const std::string pid = platform::temporary_writer_tag();
  // The last extension gives way to the temporary suffix, so "a.b.json" keeps "a.b"; a name
  // without an extension just gains it.
  EXPECT_EQ(platform::atomic_sibling_path("/d/restart-intent.json"), fs::path("/d/restart-intent.next-" + pid));
  EXPECT_EQ(platform::atomic_sibling_path("/d/plan"), fs::path("/d/plan.next-" + pid));
  EXPECT_EQ(platform::atomic_sibling_path("/d/a.b.json"), fs::path("/d/a.b.next-" + pid));

  fs::path target = root() / "state.json";
  ASSERT_TRUE(platform::write_file_atomic(target, "old"));
  // The temporary name is taken by a folder, so the write fails before the rename.
  fs::create_directory(platform::atomic_sibling_path(target));
  EXPECT_FALSE(platform::write_file_atomic(target, "new"));
  auto content = platform::read_file_capped(target, 100);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "old");
}

TEST(SetupLog, RingAndEvent) {
  test::RecordingApp app;
  std::string long_line(2500, 'x');
  emit_setup_log(app, "lume", long_line);
  auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "setup://log");
  // The event carries all 2,500 characters, since the cut applies to the ring alone. The JSON
  // object sorts its keys, which puts "line" before "step".
  EXPECT_EQ(events[0].payload, "{\"line\":\"" + long_line + "\",\"step\":\"lume\"}");
  auto lines = setup_log_lines();
  ASSERT_FALSE(lines.empty());
  // One run of 2,500 characters cut at 2,000 could be a secret's beginning: none of it is kept.
  EXPECT_EQ(lines.back(), "[lume] \xE2\x80\xA6");
  // The limit falls after 499 of the y characters, so that run is dropped whole while the finished
  // x run before it stays.
  emit_setup_log(app, "lume", std::string(1500, 'x') + " " + std::string(1000, 'y'));
  EXPECT_EQ(setup_log_lines().back(), "[lume] " + std::string(1500, 'x') + " \xE2\x80\xA6");

  // 450 pushes overrun the 400 slots, displacing the two earlier entries and then numbers 0 to 49.
  for (int i = 0; i < 450; ++i) push_setup_log_line("s", std::to_string(i));
  lines = setup_log_lines();
  ASSERT_EQ(lines.size(), setup_log_capacity);
  EXPECT_EQ(lines.front(), "[s] 50");
  EXPECT_EQ(lines.back(), "[s] 449");
}

TEST(SetupLog, EntriesTextAndFailedHolder) {
  reset_setup_log_for_testing();
  EXPECT_EQ(setup_log_text(), "");
  // 2,000 characters of two bytes each, which tells a limit counted in characters from one counted
  // in bytes.
  const std::string wide = [] {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "\xC3\xA9";
    return text;
  }();
  push_setup_log_line("", "");
  // Only the line is subject to the limit; the step name is stored at full length.
  push_setup_log_line(std::string(3000, 's'), "x");
  push_setup_log_line("w", wide + "\xC3\xA9");
  push_setup_log_line("n", "two\nlines");
  // 2,001 characters in one run: cut, none of the run is kept.
  EXPECT_EQ(setup_log_text(), "[] \n[" + std::string(3000, 's') + "] x\n[w] \xE2\x80\xA6\n[n] two\nlines");
  reset_setup_log_for_testing();
  push_setup_log_line("w", "a " + wide);
  EXPECT_EQ(setup_log_text(), "[w] a \xE2\x80\xA6");
  reset_setup_log_for_testing();
  // 2 + 1,997 = 1,999 characters fit although they take 3,996 bytes. The factor 2 keeps substr on
  // a character boundary.
  push_setup_log_line("w", "a " + wide.substr(0, 2 * 1997));
  EXPECT_EQ(setup_log_text(), "[w] a " + wide.substr(0, 2 * 1997));
  // Reading copies the entries and does not drain the ring.
  EXPECT_EQ(setup_log_text(), setup_log_text());

  reset_setup_log_for_testing();
  // 401 pushes, one more than the capacity, so just "0" is lost.
  for (int i = 0; i <= 400; ++i) push_setup_log_line("s", std::to_string(i));
  auto lines = setup_log_lines();
  ASSERT_EQ(lines.size(), 400u);
  EXPECT_EQ(lines.front(), "[s] 1");
  EXPECT_TRUE(setup_log_text().starts_with("[s] 1\n[s] 2\n"));

  // After a holder failed, lines are dropped and reading gives nothing.
  break_setup_log_for_testing();
  push_setup_log_line("s", "lost");
  EXPECT_TRUE(setup_log_lines().empty());
  EXPECT_EQ(setup_log_text(), "");
  // The broken state would otherwise outlive this test and silence the log for later ones in the
  // same process.
  reset_setup_log_for_testing();
}

TEST(MessageParams, PlainTexts) {
  EXPECT_EQ(message_param_number(0).text, "0");
  EXPECT_EQ(message_param_number(UINT64_MAX).text, "18446744073709551615");
  EXPECT_FALSE(message_param_number(7).code);
  auto text = message_param_text("C:\\x");
  EXPECT_EQ(text.text, "C:\\x");
  EXPECT_TRUE(text.params.empty());
}

TEST(Environment, LookupRefusesNonUnicodeValues) {
  testing::ScopedEnv good("QUELBY_TEST_GOOD", "value");
  // The byte 0xFF never occurs in valid UTF-8, so this variable is set yet reads the same as an
  // unset one.
  testing::ScopedEnv bad("QUELBY_TEST_BAD", "\xff");
  EXPECT_EQ(lookup_env_var("QUELBY_TEST_GOOD"), "value");
  EXPECT_EQ(lookup_env_var("QUELBY_TEST_BAD"), std::nullopt);
  EXPECT_EQ(lookup_env_var("QUELBY_TEST_UNSET_NAME"), std::nullopt);
  EXPECT_EQ(cell_config_read_error("gone"), "read Vizavuru Dizo config: gone");
  EXPECT_EQ(cell_config_parse_error("bad"), "parse Vizavuru Dizo config: bad");
}

}  // namespace
}  // namespace quelby::common
