/*
 * Checks the exchange of files between an account and the host service: a booking becomes a
 * request file in the requests folder, and the service's seen mark and result are read back from
 * the results folder. The fixture makes both folders and looks up the channel; the tests then play
 * the service's part by writing its answers by hand. Injected faults, links, a folder in the
 * request's place and a switch to another account show how failures are reported and what stays on
 * disk. GoogleTest builds the fixture anew for each test, so no order between them matters.
 */
#include "host/update/update_schedule.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "host/update/update_files.hpp"
#include "platform/accounts.hpp"
#include "platform/error.hpp"
#include "host/update/update_for_tests.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/test_fork.hpp"

namespace quelby::update {
namespace {

namespace fs = std::filesystem;

using test::slurp;
using test::spit;

// Two bookings from here differ only in scheduledAt, the number by which the service's seen mark
// and result are matched to a booking. That makes tonight(100) and tonight(101) two nights with
// everything else equal.
records::Schedule tonight(std::uint64_t scheduled_at = 100) {
  records::Schedule schedule;
  schedule.version = "1.2.3";
  schedule.scheduled_at = scheduled_at;
  schedule.install_at = 200;
  schedule.window_end_at = 300;
  return schedule;
}

// Looks at the folder's direct entries only. The iterator throws when the folder is missing, so a
// wrong path fails the test instead of passing as an empty list.
std::vector<fs::path> temporary_files(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".tmp") found.push_back(entry.path());
  }
  return found;
}

class RequestChannelTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    state_ = root() / "state";
    // Both folders have to exist before the channel is looked up: without a requests folder
    // update_request_paths answers nothing, and the assertion below would end the setup.
    fs::create_directories(update_requests_folder(state_));
    fs::create_directories(update_results_folder(state_));
    auto channel = update_request_paths(state_);
    ASSERT_TRUE(channel);
    channel_ = *channel;
  }
  // The account's SID names the file, so an account has one request at a time and a new booking
  // replaces the old one.
  fs::path request_file() const { return channel_.requests / (channel_.sid + ".json"); }
  fs::path state_;
  RequestChannel channel_;
};

TEST_F(RequestChannelTest, ChannelNeedsTheRequestsFolder) {
  EXPECT_EQ(channel_.sid, platform::current_account_sid());
  EXPECT_EQ(channel_.results, update_results_folder(state_));
  EXPECT_FALSE(update_request_paths(root() / "nowhere"));
  fs::remove_all(update_requests_folder(state_));
  // The link leads to a real folder, so the refusal comes from its being a link and not from a
  // missing target.
  fs::create_symlink(update_results_folder(state_), update_requests_folder(state_));
  EXPECT_FALSE(update_request_paths(state_)) << "a link is no requests folder";
}

TEST_F(RequestChannelTest, RequestRulesAndDrain) {
  struct Case {
    const char* version;
    std::uint64_t install_at, window_end_at;
    std::uint32_t schema;
    bool valid;
  };
  // With install_at 0 a window may end at 86400, one day later, but not at 86401, and it must end
  // after it starts: 5 to 5 and 10 to 5 are refused. The version needs exactly three numeric
  // parts, and seven digits in a part are too many.
  const std::vector<Case> cases = {
      {"1.2.3", 0, 86400, 1, true},       {"1.2.3", 0, 86401, 1, false},   {"1.2.3", 5, 5, 1, false},
      {"1.2", 0, 10, 1, false},           {"1.2.3.4", 0, 10, 1, false},    {"1.2.3-beta", 0, 10, 1, false},
      {"1234567.0.0", 0, 10, 1, false},   {"1.2.3", 0, 10, 2, false},      {"1.2.3", 10, 5, 1, false},
  };
  for (const auto& c : cases) {
    records::update_schedule::Request request{.schema = c.schema, .version = c.version, .scheduled_at = 1,
                                              .install_at = c.install_at, .window_end_at = c.window_end_at};
    EXPECT_EQ(request_is_valid(request), c.valid) << c.version << " " << c.install_at << "-" << c.window_end_at;
  }
  // Draining takes both an automatic booking and at least three busy nights: 3 nights drain, 2 do
  // not, and 5 do not either once auto_update is off.
  records::Schedule schedule = tonight();
  schedule.auto_update = true;
  schedule.busy_nights = 3;
  EXPECT_TRUE(build_update_request(schedule).drain);
  schedule.busy_nights = 2;
  EXPECT_FALSE(build_update_request(schedule).drain);
  schedule.busy_nights = 5;
  schedule.auto_update = false;
  EXPECT_FALSE(build_update_request(schedule).drain);
}

TEST_F(RequestChannelTest, RoundTripThroughTheFolders) {
  ASSERT_TRUE(leave_update_request(channel_, tonight()));
  // The whole text is compared, so the order of the members counts too, and a request that does
  // not drain carries no member for it.
  EXPECT_EQ(slurp(request_file()),
            R"({"schema":1,"uid":0,"version":"1.2.3","scheduledAt":100,"installAt":200,"windowEndAt":300})");
  // The same request again writes nothing.
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Setting the file's time back an hour makes a rewrite visible. Without it, a second write could
  // land on the same timestamp and look like no write.
  fs::last_write_time(request_file(), old_time);
  ASSERT_TRUE(leave_update_request(channel_, tonight()));
  EXPECT_EQ(fs::last_write_time(request_file()), old_time);
  // Another night replaces it whole.
  ASSERT_TRUE(leave_update_request(channel_, tonight(101)));
  EXPECT_NE(slurp(request_file()).find("\"scheduledAt\":101"), std::string::npos);
  EXPECT_TRUE(temporary_files(channel_.requests).empty());

  fs::path seen = channel_.results / (channel_.sid + ".seen.json");
  EXPECT_FALSE(request_seen(channel_, tonight(101)));
  spit(seen, R"({"request":101})");
  EXPECT_TRUE(request_seen(channel_, tonight(101)));
  EXPECT_TRUE(request_seen(state_, tonight(101)));
  EXPECT_FALSE(request_seen(channel_, tonight(100)));
  // The mark counts only when it is an object whose request is a whole, unsigned number: 101.0 and
  // the text "101" do not match 101. The last text is valid JSON for the right booking, but its 15
  // bytes and 4090 spaces make 4105, and it is refused for its length.
  for (std::string text : std::vector<std::string>{R"({"request":"101"})", R"({"request":-101})", R"({"request":101.0})", "[101]", "{",
                           R"({"request":101})" + std::string(4090, ' ')}) {
    spit(seen, text);
    EXPECT_FALSE(request_seen(channel_, tonight(101))) << text.substr(0, 30);
  }

  fs::path result = channel_.results / (channel_.sid + ".json");
  EXPECT_FALSE(read_timer_result(channel_, tonight(101)));
  // The answer has no member for giving up, which reads as false below.
  const std::string answer =
      R"({"request":101,"outcome":"failed","state":"rolled_back","reason":"health","installed_version":"1.2.2","opening_end":0})";
  spit(result, answer);
  auto read = read_timer_result(channel_, tonight(101));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->state, "rolled_back");
  EXPECT_FALSE(read->gave_up);
  EXPECT_FALSE(read_timer_result(channel_, tonight(100))) << "an earlier night's result";
  // The same answer that was just accepted, padded with spaces to 4097 bytes, so only its size can
  // be the reason for refusing it.
  spit(result, answer + std::string(4097 - answer.size(), ' '));
  EXPECT_FALSE(read_timer_result(channel_, tonight(101)));

  remove_update_request(channel_);
  EXPECT_FALSE(fs::exists(request_file()));
  remove_update_request(channel_);  // nothing there: nothing happens
}

// A request whose look fails may still be there for the service to install: its withdrawal fails
// naming the cause, and the request stays.
TEST_F(RequestChannelTest, ARequestThatCannotBeLookedAtIsNeverAnsweredAsWithdrawn) {
  ASSERT_TRUE(leave_update_request(channel_, tonight()));
  const std::string stored = slurp(request_file());
  for (int error : quelby::testing::look_failure_causes) {
    SCOPED_TRACE(error);
    // Starts out holding success, so the assertion after the block proves that the call itself
    // reported the failure.
    std::expected<void, std::string> withdrawn;
    {
      // The fault ends with this block, so the slurp below reads the real file. The "$" ties the
      // pattern to the end of the path, which keeps other files out of it.
      quelby::testing::FileFaultScope failing(
          {.nth = 1, .text = request_file().string() + "$", .error = error, .sticky = true, .looks = true});
      withdrawn = remove_update_request(channel_);
    }
    ASSERT_FALSE(withdrawn);
    EXPECT_NE(withdrawn.error().find(platform::os_error_from_errno(error).text()), std::string::npos) << withdrawn.error();
    EXPECT_NE(withdrawn.error().find(request_file().string()), std::string::npos) << withdrawn.error();
    EXPECT_EQ(slurp(request_file()), stored);
  }
  EXPECT_TRUE(remove_update_request(channel_));
  EXPECT_FALSE(fs::exists(request_file()));
}

TEST_F(RequestChannelTest, StoredRequestOnlyCountsWhenItReadsTheSame) {
  ASSERT_TRUE(leave_update_request(channel_, tonight()));
  // The link leads to the very bytes that would be written, so a comparison that followed links
  // would find the request already in place and leave the link there.
  fs::path outside = root() / "outside.json";
  fs::rename(request_file(), outside);
  fs::create_symlink(outside, request_file());
  ASSERT_TRUE(leave_update_request(channel_, tonight()));
  EXPECT_EQ(fs::symlink_status(request_file()).type(), fs::file_type::regular) << "the link was replaced";

  // Every expected member has its expected value here; the extra one alone makes the stored text
  // count as different, and the request is written again whole.
  spit(request_file(), R"({"schema":1,"uid":0,"version":"1.2.3","scheduledAt":100,"installAt":200,"windowEndAt":300,"x":1})");
  ASSERT_TRUE(leave_update_request(channel_, tonight()));
  EXPECT_EQ(slurp(request_file()).find("\"x\""), std::string::npos);
}

// The request counts as left only once the requests folder, which holds its new name, reached the
// disk; a folder that cannot be flushed fails the write with the disk's words.
TEST_F(RequestChannelTest, ARequestIsLeftOnlyOnceItsFolderIsFlushed) {
  const std::string folder = channel_.requests.string() + "$";
  // The pattern matches the folder itself and not the files in it, so the one step counted is the
  // folder's own flush.
  const auto steps = quelby::testing::count_file_steps(
      folder, [&] { ASSERT_TRUE(write_update_request(channel_, build_update_request(tonight()))); });
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].kind, quelby::testing::FileStepKind::sync);
  std::expected<void, std::string> written;
  {
    quelby::testing::FileFaultScope failing({.nth = 1, .text = folder, .error = EIO});
    written = write_update_request(channel_, build_update_request(tonight(150)));
  }
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), platform::os_error_from_errno(EIO).text());
  // Only the temporary file is checked after the failed flush; whether the new request stands by
  // then is left open.
  EXPECT_TRUE(temporary_files(channel_.requests).empty());
}

TEST_F(RequestChannelTest, FolderInPlaceOfTheRequestFailsWithoutLeftovers) {
  // A file cannot be renamed over a folder, so the write fails at its last step, when a temporary
  // file may already exist.
  fs::create_directories(request_file() / "inside");
  ::testing::internal::CaptureStderr();
  auto left = leave_update_request(channel_, tonight());
  std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(left);
  // The log line wraps the returned error in its escaped form. Comparing it with the plain text
  // works because this error holds nothing to escape; the escapes for quotes, backslashes,
  // newlines and control bytes are checked at the end of the test.
  EXPECT_EQ(errors, "scheduled update: couldn't leave the request for the timer: Other(\"" + left.error() + "\")\n");
  EXPECT_TRUE(temporary_files(channel_.requests).empty());
  remove_update_request(channel_);
  EXPECT_TRUE(fs::is_directory(request_file())) << "a folder is never removed";
  EXPECT_EQ(debug_failure_text("a \"b\" \\ c\n\x01"), "Other(\"a \\\"b\\\" \\\\ c\\n\\u{1}\")");
}

TEST_F(RequestChannelTest, AccountThatMayNotWriteGetsTheWindowsText) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another account";
  // The other account must be able to reach and read the requests folder but not write in it. Were
  // a folder on the way closed to it, the child would report "no channel" and never come to the
  // write being tested.
  fs::permissions(root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  for (fs::path folder = channel_.requests; folder != root(); folder = folder.parent_path())
    fs::permissions(folder, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                                fs::perms::group_read | fs::perms::group_exec);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  ASSERT_GE(child, 0);
  // A failed assertion in the child would not reach the parent's test run, so the child only sends
  // its text through the pipe. It leaves by _exit, which skips the exit handlers and buffered
  // output it inherited from the parent.
  if (child == 0) {
    ::close(pipe_ends[0]);
    // The group goes first: once setuid has given up root, the process may no longer change its
    // group. Exit code 2 lets the parent tell a failed switch from a refused write.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::unsetenv("QUELBY_ACCOUNT_UID");
    // Looked up again under the new account, since channel_ was made for the parent's.
    auto channel = update_request_paths(state_);
    std::string text = "no channel";
    if (channel) {
      auto written = write_update_request(*channel, build_update_request(tonight()));
      text = written ? "written" : written.error();
    }
    (void)!::write(pipe_ends[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string text;
  char buffer[512];
  // Reads until end of file, which comes only because the parent closed its own writing end first.
  // Reading before waitpid also keeps a child with a long text from blocking on a full pipe.
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A refused permission is told in this fixed sentence on every platform the test runs on, unlike
  // the EIO above, which keeps the system's own words.
  EXPECT_EQ(text, "On Windows, updates install when you choose Update now, because Windows asks for an "
                  "administrator\u2019s approval.");
  EXPECT_TRUE(temporary_files(channel_.requests).empty());
  EXPECT_FALSE(fs::exists(request_file()));
}

}  // namespace
}  // namespace quelby::update
