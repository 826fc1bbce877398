/*
 * Runs the hosted backup commands from end to end against in-process fakes of the Cell, the object
 * store and the coordinator, then tests the check of the Cell's management address by itself. A
 * test that gets as far as an upload signs in, points `prepared` at the store's address and calls
 * the command. Generated bytes then go from the Cell fake through the staged file to the store
 * fake, while the coordinator fake answers from the fixture's fields. What the fakes were sent,
 * the answer, and the files left in the backups folder are then compared with what the run should
 * have done. The fakes answer while the test runs, so the fixture's fields change only under
 * `served_mutex`, through arrange().
 */
#include "host/cell/hosted_backup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/cell/cell_backup.hpp"
#include "host/cell/cell_transfer.hpp"
#include "host/cell/hosted_backup_for_tests.hpp"
#include "host/foundation/messages.hpp"
#include "host/records/cell_record_rules.hpp"
#include "platform/error.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/kill_at_rename/kill_at_rename.hpp"
#include "testing/foreign_listener.hpp"
#include "testing/http_server.hpp"
#include "testing/look_limits.hpp"

namespace quelby::cell {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test_support::StreamedReply;
using test_support::StreamedRequest;
using json = nlohmann::json;

// The prepare answer hands out this id and the coordinator fake accepts a completion only under
// it: a run that completed any other id would get a 404.
constexpr const char* kBackupId = "cellbackup_0123456789abcdefghijklmnopqrstuv";

// Read as binary, so that status files are compared byte for byte. A file that is missing reads as
// an empty string and not as an error.
std::string backup_slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The cast to unsigned char is needed: std::tolower is undefined for a negative value, which a
// plain char may hold.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The coordinator fake looks at `prepared`, `listed` and `complete_status` at each request, so a
// test shapes its answers by changing a field and needs no handler of its own. The size of the
// export is different: the Cell's handler holds a copy of it.
class HostedBackupTest : public test_support::BackupFakesTest {
 public:
  // The handlers set here replace the fakes' 404 for everything. Signing in and the upload address
  // are left to each test, since one test needs a run that is signed out.
  void SetUp() override {
    test_support::BackupFakesTest::SetUp();
    export_cell(export_size);
    coordinator.set([this](const StreamedRequest& r) { return coordinator_answer(r); });
    store.set([](const StreamedRequest&) { return StreamedReply::json(200, ""); });
  }

  // Size and status are copied into the handler: changing `export_size` later has no effect on the
  // export until this is called again.
  void export_cell(std::uint64_t size, int status = 200) {
    cell.set([size, status](const StreamedRequest& r) {
      if (r.path != kBackupExportPath) return StreamedReply::json(404, "{}");
      if (status != 200) return StreamedReply::json(status, R"({"error":"unauthorized"})");
      // The 7 must match the one given to generated_sha256, which is how a test knows the digest
      // of an export without keeping its bytes. The last argument sends it chunked, so no length
      // is announced ahead.
      return StreamedReply::generated_bytes(size, 7, true);
    });
  }

  // Takes `served_mutex` itself, so it must not be called from inside arrange(): the mutex is not
  // recursive.
  StreamedReply coordinator_answer(const StreamedRequest& r) {
    std::lock_guard lock(served_mutex);
    if (r.method == "POST" && r.path == "/me/cell-backups") return StreamedReply::json(200, prepared.dump());
    if (r.method == "POST" && r.path == std::string("/me/cell-backups/") + kBackupId + "/complete")
      return StreamedReply::json(complete_status, "{}");
    if (r.method == "GET" && r.path == "/me/cell-backups") return StreamedReply::json(200, listed.dump());
    return StreamedReply::json(404, "{}");
  }

  // The method is enough to tell calls apart: on the coordinator a POST is a prepare or a
  // completion and a GET is a listing. A fake keeps its records for the whole test, so a test with
  // several runs has to compare counts before and after.
  std::vector<StreamedRequest> requests_to(const test_support::SwappableFake& fake, const std::string& method) const {
    std::vector<StreamedRequest> out;
    for (auto& r : fake.requests())
      if (r.method == method) out.push_back(r);
    return out;
  }

  // The files in the backups folder, by name.
  std::set<std::string> backup_files() const {
    std::set<std::string> names;
    // With an error code given, a folder that does not exist yet yields an empty set where the
    // plain constructor would throw.
    std::error_code ignored;
    for (auto& entry : std::filesystem::directory_iterator(backups_folder(), ignored))
      names.insert(entry.path().filename().string());
    return names;
  }

  // Writes a status under an id other than kBackupId, so that a later run's status cannot be
  // mistaken for it, and keeps the text as read back from the disk. A failed ASSERT here leaves
  // only this helper; the calling test goes on.
  void seed_previous_status() {
    auto previous = records::verified_backup_status("cellbackup_previous", 9, "sha256:" + std::string(64, 'a'),
                                                    platform::default_clock());
    ASSERT_TRUE(write_hosted_backup_status(previous));
    previous_status_text = backup_slurp(backups_folder() / "hosted-backup-status.json");
  }

  // 3145745 bytes, an odd number: whatever even buffer size the copying uses, the last piece is a
  // partial one.
  std::uint64_t export_size = 3 * 1024 * 1024 + 17;
  int complete_status = 200;
  // The address stays empty until a test fills it in, because the store's port is known only once
  // its TLS front runs.
  json prepared = {{"backupId", kBackupId},
                   {"uploadUrl", ""},
                   {"uploadHeaders", {{"Content-Type", "application/octet-stream"}, {"x-goog-meta-quelby-sha256", "abc"}}}};
  json listed = json::object();
  std::string previous_status_text;
};

TEST_F(HostedBackupTest, BackupStreamsThroughTheStoreAndRecordsTheVerifiedStatus) {
  sign_in();
  arrange([&] { prepared["uploadUrl"] = store_url() + "/bucket/object?sig=1"; });
  auto answer = cell_backup_create_hosted(base());
  ASSERT_TRUE(answer) << answer.error();

  const std::string digest = "sha256:" + testing::generated_sha256(export_size, 7);
  auto exports = requests_to(cell, "POST");
  ASSERT_EQ(exports.size(), 1u);
  // The management token goes to the Cell and the session token to the coordinator; the two checks
  // together show that neither is sent in place of the other.
  EXPECT_EQ(exports[0].header("Authorization"), "Bearer " + secrets.management_token);
  auto key = load_recovery_key(kCellId);
  ASSERT_TRUE(key);
  EXPECT_EQ(json::parse(exports[0].body_prefix), json({{"backup_key", records::base64url_encode(*key)}}));

  auto calls = requests_to(coordinator, "POST");
  ASSERT_EQ(calls.size(), 2u);
  // Compared as text, so the order of the keys and the absence of spaces are checked too. The 3 is
  // the generation in the Cell's configuration, which the run passes on.
  EXPECT_EQ(calls[0].body_prefix, R"({"cell_id":"cell_alpha-1","ciphertext_digest":")" + digest +
                                      R"(","generation":3,"size_bytes":)" + std::to_string(export_size) + "}");
  EXPECT_EQ(calls[0].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(calls[1].body_prefix,
            R"({"ciphertext_digest":")" + digest + R"(","size_bytes":)" + std::to_string(export_size) + "}");

  auto puts = requests_to(store, "PUT");
  ASSERT_EQ(puts.size(), 1u);
  // The query has to arrive unchanged: an upload address that carries its signature there would be
  // worthless without it.
  EXPECT_EQ(puts[0].target, "/bucket/object?sig=1");
  EXPECT_EQ(puts[0].body_size, export_size);
  EXPECT_EQ("sha256:" + puts[0].body_sha256, digest);
  // The length is known from the staged file, so the upload declares it and does not go out in
  // chunks.
  EXPECT_FALSE(puts[0].chunked);
  // The whole set of names is compared, so a header that the HTTP client adds by itself, such as
  // Accept or Expect, fails the test as surely as a missing one. Names are lowered first because
  // their case means nothing in HTTP.
  std::set<std::string> names;
  for (auto& [n, v] : puts[0].headers) names.insert(lower(n));
  EXPECT_EQ(names, (std::set<std::string>{"host", "content-length", "content-type", "x-goog-meta-quelby-sha256"}));
  EXPECT_EQ(puts[0].header("Content-Length"), std::to_string(export_size));
  EXPECT_EQ(puts[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(puts[0].header("x-goog-meta-quelby-sha256"), "abc");

  auto status = json::parse(*answer);
  EXPECT_EQ(status["configured"], true);
  EXPECT_EQ(status["state"], "verified");
  EXPECT_EQ(status["backupId"], kBackupId);
  EXPECT_EQ(status["sizeBytes"], export_size);
  EXPECT_EQ(status["ciphertextDigest"], digest);
  EXPECT_EQ(status["detail"], "");
  // Loading the status file and formatting it again must give the answer's exact text: what the
  // caller was told is what was recorded.
  EXPECT_EQ(*answer, backup_status_json(records::load_hosted_backup_status()));
  EXPECT_EQ(backup_files(), std::set<std::string>{"hosted-backup-status.json"});
}

// What is uploaded is the file the run wrote and hashed: a file put at the staged name while the
// coordinator prepares the upload is refused before a byte of it is sent, and nothing is recorded.
// Put there by a move over it, or removed and made anew: a file system gives the number the staged
// file freed to the next file made (ext4 at once), so the new file may carry the staged one's number
// (it is made again and again until it does, or a round bound passes: a run that keeps its staged
// file open leaves no number free to take).
TEST_F(HostedBackupTest, AFilePutAtTheStagedNameBeforeTheUploadIsNeverSent) {
  for (const bool made_anew : {false, true}) {
    SCOPED_TRACE(made_anew ? "removed and made anew" : "moved over it");
    sign_in();
    seed_previous_status();
    arrange([&] { prepared["uploadUrl"] = store_url() + "/bucket/object"; });
    // Set on the fake server's side while the command runs in the test's thread, hence atomic.
    std::atomic<bool> swapped{false};
    std::atomic<bool> number_repeated{false};
    coordinator.set([this, &swapped, &number_repeated, made_anew](const StreamedRequest& r) {
      // The prepare call is the moment for the swap: the staged file is written, synced and hashed
      // by then, and the upload has not opened it yet.
      if (r.method == "POST" && r.path == "/me/cell-backups") {
        for (auto& entry : std::filesystem::directory_iterator(backups_folder())) {
          const std::string name = entry.path().filename().string();
          if (!name.starts_with(".backup-") || !name.ends_with(".ciphertext")) continue;
          if (made_anew) {
            struct stat staged {};
            if (::lstat(entry.path().c_str(), &staged) != 0) continue;
            for (int round = 0; round < 100 && !number_repeated; ++round) {
              std::filesystem::remove(entry.path());
              // The new file has the staged one's size and belongs to the same account, so neither
              // can give it away; the device and file number must. The stream is a temporary,
              // closed at the end of this statement, so the file is complete when it is looked at.
              std::ofstream(entry.path()) << std::string(export_size, 'p');
              struct stat now {};
              number_repeated = ::lstat(entry.path().c_str(), &now) == 0 && now.st_dev == staged.st_dev &&
                                now.st_ino == staged.st_ino;
            }
          } else {
            const auto planted = backups_folder() / "planted";
            std::ofstream(planted) << std::string(export_size, 'p');
            // A rename replaces the staged name in one step and leaves no "planted" behind in the
            // folder.
            std::filesystem::rename(planted, entry.path());
          }
          swapped = true;
        }
      }
      return coordinator_answer(r);
    });
    auto answer = cell_backup_create_hosted(base());
    // Without this, a run that failed before the swap, or a name pattern that matched no file,
    // could pass for a refusal.
    ASSERT_TRUE(swapped);
    ASSERT_FALSE(answer) << "the file put at the staged name was uploaded";
    EXPECT_THAT(answer.error(), ::testing::HasSubstr("the staged file was replaced"));
    EXPECT_TRUE(requests_to(store, "PUT").empty());
    EXPECT_EQ(backup_slurp(backups_folder() / "hosted-backup-status.json"), previous_status_text);
  }
}

// A run killed once the coordinator verified its backup, right before the status is written,
// leaves its staged copy; the next run removes it (and only copies no live process stages).
TEST_F(HostedBackupTest, AStagedCopyOfAKilledRunGoesAtTheNextRun) {
  sign_in();
  arrange([&] { prepared["uploadUrl"] = store_url() + "/bucket/object"; });
  ASSERT_TRUE(load_recovery_key(kCellId));
  // The work runs in a process of its own, which dies at the first rename to the status file's
  // name. No destructor runs there, so the guard that removes the staged file never acts.
  const bool killed = quelby::testing::run_killed_at_rename(
      1, "hosted-backup-status.json", [&] { quelby::testing::tell_run_through(cell_backup_create_hosted(base())); });
  ASSERT_TRUE(killed);
  // Prepare and completion both arrived, which places the kill after the verification and not
  // somewhere earlier in the run.
  ASSERT_EQ(requests_to(coordinator, "POST").size(), 2u);
  std::size_t left = 0;
  for (const auto& name : backup_files()) left += name.starts_with(".backup-") ? 1 : 0;
  ASSERT_EQ(left, 1u);
  // Process 1 is alive: a copy in its name belongs to a run still going.
  const std::string live = ".backup-1-5.ciphertext";
  // The 5 stands for five seconds after the epoch, so this copy looks very old. It must stay all
  // the same: what counts is whether its process lives, not its age.
  std::ofstream(backups_folder() / live) << "x";

  auto answer = cell_backup_create_hosted(base());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(backup_files(), (std::set<std::string>{"hosted-backup-status.json", live}));
}

TEST_F(HostedBackupTest, EveryFailureLeavesNoStagedFileAndThePreviousStatus) {
  // A 1 MiB export framed or not, and broken off or not: a cut must never pass for a whole backup.
  auto export_answer = [](bool chunked, bool close_delimited, std::optional<std::uint64_t> cut,
                          std::uint64_t size = 1 << 20) {
    // Captures by value, since the handler is called long after export_answer and its parameters
    // are gone.
    return [=](HostedBackupTest& t) {
      t.cell.set([=](const StreamedRequest&) {
        auto reply = StreamedReply::generated_bytes(size, 7, chunked);
        // Here the end of the body is just the connection closing, so a cut looks like a proper
        // end. The run asks for BodyEnd::framed and must therefore refuse such an answer even when
        // it is whole, or empty.
        reply.close_delimited = close_delimited;
        reply.cut_after = cut;
        return reply;
      });
    };
  };
  // `puts` is how many uploads the store must see during the case: 0 where the run has to stop
  // before sending, 1 where it fails at the upload or after it.
  struct Case {
    std::string name;
    std::function<void(HostedBackupTest&)> arrange;
    std::string expected;
    std::size_t puts;
  };
  const std::vector<Case> cases = {
      {"export refused", [](HostedBackupTest& t) { t.export_cell(100, 401); }, "Cell backup export returned 401", 0},
      {"empty export", [](HostedBackupTest& t) { t.export_cell(0); }, "Cell returned an empty encrypted backup", 0},
      {"http upload", [](HostedBackupTest& t) { t.prepared["uploadUrl"] = "http://127.0.0.1:1/x"; },
       "Hosted Cell backup upload must use HTTPS", 0},
      {"invalid upload", [](HostedBackupTest& t) { t.prepared["uploadUrl"] = "not a url"; },
       "Hosted Cell backup returned an invalid upload URL", 0},
      {"unsupported header", [](HostedBackupTest& t) { t.prepared["uploadHeaders"]["x-goog-meta-other"] = "1"; },
       "Hosted Cell backup returned an unsupported upload header", 0},
      {"upload refused",
       [](HostedBackupTest& t) { t.store.set([](const StreamedRequest&) { return StreamedReply::json(500, "no"); }); },
       "Encrypted Cell backup upload returned 500", 1},
      {"verification refused", [](HostedBackupTest& t) { t.complete_status = 500; }, "returned 500", 1},
      {"export cut short", export_answer(false, false, 1000), "read encrypted Cell backup stream: ", 0},
      {"chunked export cut short", export_answer(true, false, 200000), "read encrypted Cell backup stream: ", 0},
      {"export without framing cut short", export_answer(false, true, 200000), "read encrypted Cell backup stream: ", 0},
      {"export without framing", export_answer(false, true, std::nullopt), "read encrypted Cell backup stream: ", 0},
      {"empty export without framing", export_answer(false, true, std::nullopt, 0),
       "read encrypted Cell backup stream: ", 0},
      {"upload redirected to http",
       [](HostedBackupTest& t) {
         // A 307 keeps the method and the body, so a client that followed it would send the
         // ciphertext again over plain http, to the Cell fake. The expected text is that of a
         // failed transfer, not of a refused status, and the store sees its one PUT.
         t.store.set([&t](const StreamedRequest&) {
           StreamedReply reply = StreamedReply::json(307, "");
           reply.headers.emplace_back("Location", t.cell.server->base_url() + "/stolen");
           return reply;
         });
       },
       "upload encrypted Cell backup: ", 1},
  };
  sign_in();
  seed_previous_status();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture and the fakes' records keep growing, so each case counts from
    // where the one before it ended.
    const std::size_t puts_before = requests_to(store, "PUT").size();
    const std::size_t coordinator_before = coordinator.requests().size();
    // Puts every setting a case may change back to one that works, then applies the case last so
    // that its change wins. Replacing handlers under this lock cannot deadlock: a fake lets go of
    // its own mutex before it calls a handler.
    arrange([&] {
      export_cell(export_size);
      complete_status = 200;
      prepared["uploadUrl"] = store_url() + "/bucket/object";
      prepared["uploadHeaders"] = json::object();
      store.set([](const StreamedRequest&) { return StreamedReply::json(200, ""); });
      // Runs with `served_mutex` already held, so a case writes the fields directly and must not
      // call the fixture's arrange().
      c.arrange(*this);
    });
    auto answer = cell_backup_create_hosted(base());
    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error(), HasSubstr(c.expected));
    EXPECT_EQ(requests_to(store, "PUT").size() - puts_before, c.puts);
    // Both fail before the prepare call, so the coordinator must not hear of a backup that has no
    // ciphertext.
    if (c.name == "export refused" || c.name == "empty export") {
      EXPECT_EQ(coordinator.requests().size(), coordinator_before);
    }
    EXPECT_EQ(backup_files(), std::set<std::string>{"hosted-backup-status.json"});
    EXPECT_EQ(backup_slurp(backups_folder() / "hosted-backup-status.json"), previous_status_text);
  }
}

// Once the coordinator has verified the backup it exists: a status file that cannot be written
// does not turn it into a failure. The answer says the status was not saved, and the earlier
// status file stays byte for byte.
TEST_F(HostedBackupTest, AVerifiedBackupWhoseStatusCannotBeSavedIsReportedAsMade) {
  sign_in();
  seed_previous_status();
  arrange([&] { prepared["uploadUrl"] = store_url() + "/bucket/object"; });
  std::expected<std::string, std::string> answer;
  {
    // Fails the first file step on a name with this text and those after it. The staged copy's
    // name starts with ".backup-" and does not contain the text, so export and upload go through
    // untouched. The scope ends before the checks below read the folder.
    quelby::testing::FileFaultScope fault({.nth = 1, .text = "hosted-backup-status", .sticky = true});
    answer = cell_backup_create_hosted(base());
  }
  ASSERT_TRUE(answer) << answer.error();
  auto status = json::parse(*answer);
  EXPECT_EQ(status["state"], "verified");
  EXPECT_EQ(status["backupId"], kBackupId);
  EXPECT_THAT(status["detail"].get<std::string>(),
              HasSubstr("The backup is verified, but this computer could not save its status: "));
  EXPECT_THAT(status["detail"].get<std::string>(), HasSubstr("There is not enough space on the disk."));
  EXPECT_EQ(backup_slurp(backups_folder() / "hosted-backup-status.json"), previous_status_text);
  EXPECT_EQ(backup_files(), std::set<std::string>{"hosted-backup-status.json"});
}

// Every file step of a backup failing in turn on a disk that stays full from there: the staged
// copy goes, the earlier status stays (or the backup is made and says its status was not saved),
// the error names the disk's own cause, and the next backup with space back succeeds.
TEST_F(HostedBackupTest, ABackupOnAFillingDiskLeavesNothingAtEveryStep) {
  export_size = 200 * 1024 + 3;
  // Needed again after the size changed: the handler installed by SetUp still holds the old one.
  export_cell(export_size);
  sign_in();
  seed_previous_status();
  arrange([&] { prepared["uploadUrl"] = store_url() + "/bucket/object"; });
  // The staged copy takes as many writes as the export arrives in pieces, so its steps and the
  // status file's are walked each on their own.
  int walked = 0;
  for (const std::string text : {".backup-", "hosted-backup-status"}) {
    // A run without faults, which must succeed, lists the file steps that the rounds below then
    // fail one by one.
    const auto steps = quelby::testing::count_file_steps(text, [&] { ASSERT_TRUE(cell_backup_create_hosted(base())); });
    ASSERT_GE(steps.size(), 4u);
    for (int error : {ENOSPC, EIO}) {
      // Counts from 1 as the fault's `nth` does, hence steps[n - 1] in the trace. With 6 steps and
      // two errors, a text would take 12 rounds of two backups each.
      for (std::size_t n = 1; n <= steps.size(); ++n) {
        SCOPED_TRACE("step " + std::to_string(n) + " of " + std::to_string(steps.size()) + ": " +
                     quelby::testing::describe(steps[n - 1]) + ", errno " + std::to_string(error));
        // The backup that closes each round saves a status of its own, so the earlier one has to
        // be put back before the next round.
        seed_previous_status();
        std::expected<std::string, std::string> answer;
        int fired = 0;
        {
          // The export may come in fewer pieces than in the counting run, and a step past them is
          // never taken: that round then checks that nothing failed, and `walked` that rounds fired.
          quelby::testing::FileFaultScope fault(
              {.nth = static_cast<int>(n), .text = text, .error = error, .sticky = true, .may_not_fire = true});
          answer = cell_backup_create_hosted(base());
          fired = quelby::testing::file_faults_fired();
        }
        walked += fired > 0 ? 1 : 0;
        const std::string cause = platform::os_error_from_errno(error).text();
        if (fired == 0) {
          // The export came in fewer pieces this time: nothing failed.
          ASSERT_TRUE(answer) << answer.error();
        } else if (answer) {
          // The fault fired and yet there is an answer: the backup was verified and only its
          // status could not be saved, so the cause has to stand in the detail.
          EXPECT_THAT(json::parse(*answer)["detail"].get<std::string>(), HasSubstr(cause)) << *answer;
          EXPECT_EQ(backup_slurp(backups_folder() / "hosted-backup-status.json"), previous_status_text);
        } else {
          EXPECT_THAT(answer.error(), HasSubstr(cause));
          EXPECT_EQ(backup_slurp(backups_folder() / "hosted-backup-status.json"), previous_status_text);
        }
        EXPECT_EQ(backup_files(), std::set<std::string>{"hosted-backup-status.json"});
        // The fault is gone by now. A leftover of the failed run that blocked the next backup, or
        // that the next one could not clear, would show up here.
        auto again = cell_backup_create_hosted(base());
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(json::parse(*again)["detail"], "");
      }
    }
  }
  // As a fault is allowed not to fire, the walk could otherwise pass without having tested a
  // single failure.
  EXPECT_GT(walked, 0) << "no round of the walk met its fault";
  RecordProperty("file_steps_walked", walked);
}

TEST_F(HostedBackupTest, SignInIsCheckedAfterTheConfigurationAndBeforeAnyFileOrRequest) {
  // No sign_in() has been called, and the configuration is in place, so the missing token is what
  // ends this run. The empty records below show that neither the Cell nor the coordinator was
  // asked anything.
  auto signed_out = cell_backup_create_hosted(base());
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "Sign in before creating a hosted Cell backup");
  EXPECT_TRUE(cell.requests().empty());
  EXPECT_TRUE(coordinator.requests().empty());
  auto list = cell_backup_list_hosted(base());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "Sign in before listing Cell recovery backups");

  std::filesystem::remove(cells_root() / "supervisor.json");
  sign_in();
  // Now the token is there and the configuration is not: the error must be about the latter, and
  // again the Cell gets no request.
  auto no_config = cell_backup_create_hosted(base());
  ASSERT_FALSE(no_config);
  EXPECT_THAT(no_config.error(), ::testing::Not(HasSubstr("Sign in")));
  EXPECT_TRUE(cell.requests().empty());
}

TEST_F(HostedBackupTest, TwoCreateCommandsRunOneAfterTheOther) {
  sign_in();
  arrange([&] { prepared["uploadUrl"] = store_url() + "/bucket/object"; });
  std::atomic<int> active{0};
  std::atomic<int> most{0};
  // Counts the exports being answered at once. The sleep holds each one open for 300 ms, so that
  // two runs side by side would overlap here and raise `most` to 2.
  cell.set([&](const StreamedRequest&) {
    int now = ++active;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    --active;
    return StreamedReply::generated_bytes(4096, 3);
  });
  std::expected<std::string, std::string> first, second;
  std::thread a([&] { first = cell_backup_create_hosted(base()); });
  std::thread b([&] { second = cell_backup_create_hosted(base()); });
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  // This is the work of cell_backup_lock(), which a run holds from loading the configuration until
  // its staged file is gone.
  EXPECT_EQ(most.load(), 1);
  // The second command waits its turn and is not turned away. The staged name is made of the
  // process id and the seconds, so two runs at once could also have met at the same name, which
  // O_EXCL refuses.
  EXPECT_EQ(requests_to(store, "PUT").size(), 2u);
}

TEST_F(HostedBackupTest, ListKeepsOnlyVerifiedBackupsInTheCoordinatorsOrder) {
  sign_in();
  // "extra" must not reach the answer, and the missing verifiedAt must come out as null.
  auto entry = [](std::string id, std::string state) {
    return json{{"backupId", id},   {"cellId", kCellId},        {"generation", 3},   {"state", state},
                {"sizeBytes", 10}, {"ciphertextDigest", "d"}, {"createdAt", 1.5}, {"extra", 1}};
  };
  // Only "b1" may remain: the state is compared exactly, so "Verified" with a capital is dropped
  // just as "pending" is.
  arrange([&] { listed = {{"backups", {entry("b1", "verified"), entry("b2", "pending"), entry("b3", "Verified")}}}; });
  auto answer = cell_backup_list_hosted(base());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, R"([{"backupId":"b1","cellId":"cell_alpha-1","generation":3,"state":"verified","sizeBytes":10,)"
                     R"("ciphertextDigest":"d","createdAt":1.5,"verifiedAt":null}])");
  // json::array() is spelled out because empty braces would make a null and not an empty list.
  arrange([&] { listed = {{"backups", json::array()}}; });
  // The "?" keeps a failed call from passing for an empty list.
  EXPECT_EQ(cell_backup_list_hosted(base()).value_or("?"), "[]");
}

TEST(CellManagementUrl, OnlyTheLoopbackAddressCarriesSecrets) {
  const quelby::testing::LookLimitScope wide_looks;
  quelby::testing::HttpServer cell;
  const std::uint16_t port = cell.port();
  EXPECT_EQ(cell_management_url("127.0.0.1", port, "/x").value_or(""), "http://127.0.0.1:" + std::to_string(port) + "/x");
  // Only the literal address is accepted. "localhost" and "::1" are refused although they usually
  // mean this machine, and "127.0.0.1.evil" shows that a matching beginning is not enough.
  for (const char* host : {"localhost", "0.0.0.0", "10.0.0.5", "127.0.0.1.evil", "::1"})
    EXPECT_FALSE(cell_management_url(host, port, "/x")) << host;
  // The address that was accepted above is refused once nothing listens on its port.
  cell.stop();
  EXPECT_FALSE(cell_management_url("127.0.0.1", port, "/x"));
}

TEST(CellManagementUrl, APortHeldByAnotherAccountIsRefused) {
  const quelby::testing::LookLimitScope wide_looks;
  auto other = quelby::testing::ForeignListener::start(quelby::testing::foreign_test_uid, 0, "HTTP/1.0 200 OK\r\n\r\n");
  if (!other) GTEST_SKIP() << "a listener of another account needs root to start";
  auto url = cell_management_url("127.0.0.1", other->port(), "/x");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().code.value_or(""), "native.cell_secrets.port_held");
  EXPECT_EQ(url.error().text, "Vizavuru Dizo secrets not sent: port " + std::to_string(other->port()) +
                                  " is held by a program of another account (uid " +
                                  std::to_string(quelby::testing::foreign_test_uid) + ").");
  // stop() returns what the listener was sent: nothing, so the check finds the holder of the port
  // without talking to it.
  EXPECT_EQ(other->stop(), "");
}

// The refusal says what the look at the port found: a program of another account, nothing that
// could be told (the machine's list of sockets was not read whole: the port may be anyone's), or
// nothing at all, in the owner's language.
TEST(CellManagementUrl, ARefusalSaysWhatTheLookAtThePortFound) {
  const quelby::testing::LookLimitScope wide_looks;
  struct Row {
    // `look` takes three forms: an error when the holder could not be told, a uid when there is
    // one, and an empty optional when nobody holds the port.
    const char* name;
    platform::PortHolderLook look;
    const char* code;
    std::map<std::string, std::string> texts;
  };
  const std::vector<Row> rows = {
      {"not known", std::unexpected(platform::PortHolderNotKnown{}), "native.cell_secrets.port_holder_not_known",
       {{"en", "Vizavuru Dizo secrets not sent: this computer's list of network connections could not be read in full, "
               "so what holds port 20001 is not known."},
        {"de", "Geheimnisse von Vizavuru Dizo nicht gesendet: Die Liste der Netzwerkverbindungen dieses Computers "
               "konnte nicht vollständig gelesen werden, daher ist nicht bekannt, was Port 20001 belegt."},
        {"he", "הסודות של Vizavuru Dizo לא נשלחו: לא ניתן היה לקרוא במלואה את רשימת חיבורי הרשת של המחשב הזה, ולכן "
               "לא ידוע מה תופס את פורט 20001."}}},
      {"another account", std::optional<uid_t>(1002), "native.cell_secrets.port_held",
       {{"en", "Vizavuru Dizo secrets not sent: port 20001 is held by a program of another account (uid 1002)."},
        {"de", "Geheimnisse von Vizavuru Dizo nicht gesendet: Port 20001 ist von einem Programm eines anderen Kontos "
               "belegt (UID 1002)."},
        {"he", "הסודות של Vizavuru Dizo לא נשלחו: פורט 20001 תפוס על ידי תוכנה של חשבון אחר (UID 1002)."}}},
      {"nobody", std::optional<uid_t>(), "native.cell_secrets.no_cell_listens",
       {{"en", "Vizavuru Dizo secrets not sent: no Vizavuru Dizo of this account listens on port 20001."},
        {"de", "Geheimnisse von Vizavuru Dizo nicht gesendet: Auf Port 20001 wartet kein Vizavuru Dizo dieses Kontos."},
        {"he", "הסודות של Vizavuru Dizo לא נשלחו: אף Vizavuru Dizo של חשבון זה לא מאזין בפורט 20001."}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int looks = 0;
    // Stands in for the real look at the port, so all three outcomes can be tested without a
    // listener or root.
    const PortOwnerReader owner = [&](std::uint16_t asked) {
      ++looks;
      EXPECT_EQ(asked, 20001);
      return row.look;
    };
    auto url = cell_management_url("127.0.0.1", 20001, "/x", owner);
    // At least one look, and not exactly one: how often the check asks before it refuses is left
    // open.
    EXPECT_GE(looks, 1);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().code.value_or(""), row.code);
    for (const auto& [language, text] : row.texts)
      EXPECT_EQ(foundation::localize_in_language(url.error(), foundation::native_catalog(), language), text) << language;
  }
}

TEST(CellManagementUrl, APortTakenByAnotherAccountAfterTheCheckGetsNoSecret) {
  const quelby::testing::LookLimitScope wide_looks;
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another account needs root to start";
  std::uint16_t port = 0;
  std::string url;
  {
    // This server belongs to the test's own account, so the check passes and yields a real
    // address. Stopping it frees the port for the other account while `url` still holds the
    // approved address.
    quelby::testing::HttpServer own;
    port = own.port();
    auto checked = cell_management_url("127.0.0.1", port, kBackupExportPath);
    ASSERT_TRUE(checked) << checked.error().text;
    url = *checked;
    own.stop();
  }
  // The Cell went down between the check and the request, and another account took its port.
  auto other = quelby::testing::ForeignListener::start(quelby::testing::foreign_test_uid, port,
                                                       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_TRUE(other) << "port " << port << " could not be taken again";
  std::string received;
  BodySink sink = [&](std::string_view chunk) -> std::expected<void, foundation::NativeError> {
    received.append(chunk);
    return {};
  };
  // The address is used as it was approved, with no new call to cell_management_url: the transfer
  // has to notice the change of holder by itself.
  auto answer = post_streaming_answer(url, {{"Authorization", "Bearer management-secret"}},
                                      R"({"backup_key":"backup-key-secret"})", sink, BodyEnd::framed);
  ASSERT_FALSE(answer);
  // The refusal says who holds the port, as the look before the transfer would have.
  ASSERT_TRUE(answer.error().refused) << "the refusal does not say what held the port";
  EXPECT_EQ(answer.error().refused->code.value_or(""), "native.cell_secrets.port_held");
  EXPECT_EQ(answer.error().refused->text, "Vizavuru Dizo secrets not sent: port " + std::to_string(port) +
                                              " is held by a program of another account (uid " +
                                              std::to_string(quelby::testing::foreign_test_uid) + ").");
  // The listener's answer has a two-byte body, "ok"; none of it may reach the sink.
  EXPECT_EQ(received, "");
  const std::string sent = other->stop();
  // Both ways a secret travels are looked for, the Authorization header and the request body.
  EXPECT_THAT(sent, Not(HasSubstr("management-secret")));
  EXPECT_THAT(sent, Not(HasSubstr("backup-key-secret")));
}

// The backup never sits in memory whole: a 256 MiB run keeps the peak resident size low. Run in a
// child so the figure is the run's own.
TEST_F(HostedBackupTest, LargeBackupKeepsThePeakResidentSizeSmall) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's shadow memory makes the figure meaningless";
#endif
  sign_in();
  export_size = 256ull << 20;
  export_cell(export_size);
  arrange([&] { prepared["uploadUrl"] = store_url() + "/bucket/object"; });
  // Only the text returned here comes back from the child, so a failure is reported as its message
  // and checked in the parent.
  auto peak = test_support::run_in_child_with_peak([this] {
    auto answer = cell_backup_create_hosted(base());
    return answer ? std::string("ok") : answer.error();
  });
  ASSERT_EQ(peak.outcome, "ok");
  // The limit is 64 MiB, a quarter of the 256 MiB export: a run that held the ciphertext whole
  // even once would go far beyond it.
  EXPECT_LT(peak.peak_kib, 64ull * 1024);
  // The fakes serve from the parent, so their records are here to read although the run took place
  // in the child.
  auto puts = requests_to(store, "PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body_size, export_size);
  // A low peak alone would also fit a run that lost data; the digest shows that all 256 MiB
  // arrived unchanged.
  EXPECT_EQ(puts[0].body_sha256, testing::generated_sha256(export_size, 7));
}

}  // namespace
}  // namespace quelby::cell
