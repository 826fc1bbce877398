#include "it-helper/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "it-helper/journal.hpp"
#include "it-helper/helper_for_tests.hpp"
#include "it-helper/trust.hpp"
#include "platform/accounts.hpp"
#include "platform/security.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/kill_at_rename/kill_at_rename.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/scoped_umask.hpp"

namespace quelby::it_helper {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

const std::string other_user_sid = std::string(platform::account_sid_prefix) + "54321";

class StateTest : public testing::MachineRootTest {
 protected:
  struct Run {
    int code;
    std::string out;
    std::string err;
  };

  // Runs install-trust in this process with the document on its standard input.
  Run install(const std::string& document, bool replace = false) {
    fs::path in = root() / "trust-input";
    fs::path out = root() / "trust-out";
    fs::path err = root() / "trust-err";
    put_file(in, document);
    int in_fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int code = install_trust(replace, in_fd, out_fd, err_fd);
    ::close(in_fd);
    ::close(out_fd);
    ::close(err_fd);
    return {code, read_file(out), read_file(err)};
  }

  fs::path dir() const { return it_helper_state_dir(); }
};

TEST_F(StateTest, StateFolderLocationAndRootOnlyRule) {
  EXPECT_EQ(dir(), root() / "ProgramData" / "Quelby" / "Host" / "it-helper");
  EXPECT_FALSE(load_trust().has_value());
  EXPECT_EQ(load_trust().error(), "trust_missing");
  ASSERT_EQ(install(test::trust_document()).code, 0);
  EXPECT_TRUE(is_root_only(dir()));
  // Users may read; nobody else may write.
  ASSERT_TRUE(platform::apply_protected_dacl(dir(), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;FR;;;BU)"));
  EXPECT_TRUE(is_root_only(dir()));
  EXPECT_TRUE(load_trust().has_value());
  ASSERT_TRUE(platform::apply_protected_dacl(dir(), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;FW;;;" + other_user_sid + ")"));
  EXPECT_FALSE(is_root_only(dir()));
  EXPECT_EQ(load_trust().error(), "trust_missing");
  auto written = write_state_file(dir() / "x.json", "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "state_dir_unsafe");
  EXPECT_FALSE(fs::exists(dir() / "x.json"));
  EXPECT_EQ(write_state_file("x.json", "{}").error(), "no parent");
  // A folder owned by another account is not root-only either.
  fs::path owned = root() / "owned";
  fs::create_directory(owned);
  ASSERT_EQ(::chown(owned.c_str(), 54321, 54321), 0);
  EXPECT_FALSE(is_root_only(owned));
}

// A batch of writes through one opened folder: each file replaced whole through its fixed
// temporary, nothing left of the temporary, and a name that is not one file of that folder refused.
TEST_F(StateTest, LockedWritesThroughAnOpenedFolderReplaceItsFilesOnly) {
  ASSERT_EQ(install(test::trust_document()).code, 0);
  auto folder = open_safe_folder(dir());
  ASSERT_TRUE(folder);
  put_file(dir() / locked_temporary_name("entry"), "left by a writer killed half-way");
  ASSERT_TRUE(write_locked_state_file_in(*folder, "entry", "first", false));
  ASSERT_TRUE(write_locked_state_file_in(*folder, "entry", "second"));
  EXPECT_EQ(read_state_file(dir() / "entry", 100).value(), "second");
  EXPECT_FALSE(fs::exists(dir() / locked_temporary_name("entry")));
  fs::create_directory(dir() / "sub");
  for (const std::string name : {"", ".", "..", "sub/entry", "../entry"}) {
    auto refused = write_locked_state_file_in(*folder, name, "x");
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), "no parent") << name;
  }
  EXPECT_FALSE(fs::exists(dir() / "sub" / "entry"));
  EXPECT_FALSE(fs::exists(dir().parent_path() / "entry"));
}

TEST_F(StateTest, StateFilesAreCappedAndNeverLinks) {
  ASSERT_EQ(install(test::trust_document()).code, 0);
  fs::path f = dir() / "cap.txt";
  ASSERT_TRUE(write_state_file(f, std::string(65536, 'a')));
  EXPECT_EQ(read_state_file(f, 65536).value()->size(), 65536u);
  ASSERT_TRUE(write_state_file(f, std::string(65537, 'a')));
  EXPECT_EQ(read_state_file(f, 65536).error(), "state_file_too_large");
  EXPECT_FALSE(read_state_file(dir() / "missing", 10).value().has_value());
  fs::create_symlink(f, dir() / "link");
  EXPECT_EQ(read_state_file(dir() / "link", 100000).error(), "state_file_unsafe");
  fs::create_directory(dir() / "sub");
  EXPECT_EQ(read_state_file(dir() / "sub", 10).error(), "state_file_unsafe");
  // A trust file that is a link, or too large, is unsafe.
  fs::rename(dir() / "trust.json", dir() / "real-trust.json");
  fs::create_symlink(dir() / "real-trust.json", dir() / "trust.json");
  EXPECT_EQ(load_trust().error(), "trust_unsafe");
  fs::remove(dir() / "trust.json");
  ASSERT_TRUE(write_state_file(dir() / "trust.json", test::trust_document() + std::string(65536, ' ')));
  EXPECT_EQ(load_trust().error(), "trust_unsafe");
  std::string doc = test::trust_document();
  ASSERT_TRUE(write_state_file(dir() / "trust.json", doc + std::string(65536 - doc.size(), ' ')));
  EXPECT_TRUE(load_trust().has_value());
  ASSERT_TRUE(write_state_file(dir() / "trust.json", "{}"));
  EXPECT_EQ(load_trust().error(), "trust_invalid");
  // A file another account owns, or may write, is unsafe.
  ASSERT_TRUE(write_state_file(f, "x"));
  ASSERT_EQ(::chown(f.c_str(), 54321, 0), 0);
  EXPECT_EQ(read_state_file(f, 10).error(), "state_file_unsafe");
}

TEST_F(StateTest, TrustDocumentRules) {
  auto doc = [](const std::string& host, const std::string& keys) {
    return R"({"host_id":")" + host + R"(","global_keys":)" + keys + "}";
  };
  const std::string key = test::global_key().public_text();
  const std::string other = test::cell_key().public_text();
  struct Case {
    std::string text;
    const char* code;
  } cases[] = {
      {doc("host_0123456789ABCDEF", R"({"k":")" + key + "\"}"), "trust_invalid_host_id"},
      {doc(test::host_id, "{}"), "trust_invalid_keys"},
      {doc(test::host_id, R"({"":")" + key + "\"}"), "trust_invalid_keys"},
      {doc(test::host_id, "{\"" + std::string(129, 'k') + "\":\"" + key + "\"}"), "trust_invalid_keys"},
      {doc(test::host_id, R"({"k":"abc"})"), "trust_invalid_keys"},
      {doc(test::host_id, R"({"k":1})"), "trust_invalid"},
      {R"({"host_id":")" + std::string(test::host_id) + R"(","global_keys":{"k":")" + key + R"("},"x":1})",
       "trust_invalid"},
      {R"({"host_id":")" + std::string(test::host_id) + R"(","host_id":")" + std::string(test::host_id) +
           R"(","global_keys":{"k":")" + key + R"("}})",
       "trust_invalid"},
      {"[]", "trust_invalid"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_trust(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.code) << c.text;
  }
  std::string many = "{";
  for (int i = 0; i < 17; ++i) many += (i ? "," : "") + ("\"k" + std::to_string(i) + "\":\"" + key + "\"");
  EXPECT_EQ(parse_trust(doc(test::host_id, many + "}")).error(), "trust_invalid_keys");
  auto array_form = parse_trust(R"([")" + std::string(test::host_id) + R"(",{"b":")" + other + R"(","a":")" + key +
                                R"(","a":")" + key + "=\"}]");
  ASSERT_TRUE(array_form);
  EXPECT_EQ(trust_to_json(*array_form), R"({"host_id":")" + std::string(test::host_id) + R"(","global_keys":{"a":")" +
                                            key + "=\",\"b\":\"" + other + "\"}}");
  auto padded = parse_trust(doc(test::host_id, R"({"quelby-global-cell-v1":")" + key + "=\"}"));
  EXPECT_EQ(trusted_global_keys(*padded).size(), 1u);
  auto wrong = parse_trust(doc(test::host_id, R"({"quelby-global-cell-v1":")" + other + "\"}"));
  EXPECT_TRUE(trusted_global_keys(*wrong).empty());
}

// The two-element array is the positional form of the same two values: install-trust takes it as
// it takes the object, writes the object (the bytes the object gives), and refuses every other
// array; a refused one leaves the installed document as it was.
TEST_F(StateTest, InstallTrustTakesTheTwoElementArrayAsTheObject) {
  const std::string key = test::global_key().public_text();
  const std::string host = test::host_id;
  const std::string keys = R"({"quelby-global-cell-v1":")" + key + "\"}";
  Run as_object = install(test::trust_document());
  ASSERT_EQ(as_object.code, 0) << as_object.err;
  const std::string object_bytes = read_file(dir() / "trust.json");
  fs::remove(dir() / "trust.json");

  Run as_array = install(" [\"" + host + "\" , " + keys + "]\n");
  ASSERT_EQ(as_array.code, 0) << as_array.err;
  EXPECT_EQ(as_array.out, as_object.out);
  EXPECT_EQ(read_file(dir() / "trust.json"), object_bytes) << "written as the object";
  auto loaded = load_trust();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->host_id, host);
  EXPECT_EQ(trusted_global_keys(*loaded).size(), 1u);

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"[\"" + host + "\"]", "trust_invalid"},
      {"[\"" + host + "\"," + keys + ",1]", "trust_invalid"},
      {"[" + keys + ",\"" + host + "\"]", "trust_invalid"},
      {"[\"" + host + "\",[[\"quelby-global-cell-v1\",\"" + key + "\"]]]", "trust_invalid"},
      {"[\"" + host + "\",null]", "trust_invalid"},
      {"[[\"" + host + "\"," + keys + "]]", "trust_invalid"},
      {"[\"host_00000000000000aa\"," + keys + "] x", "trust_invalid"},
      {"[\"host_0123\"," + keys + "]", "trust_invalid_host_id"},
      {"[\"" + host + "\",{}]", "trust_invalid_keys"},
  };
  for (const auto& [document, code] : refused) {
    Run r = install(document, /*replace=*/true);
    EXPECT_EQ(r.code, 1) << document;
    EXPECT_EQ(r.err, "quelby-it-helper: " + code + "\n") << document;
    EXPECT_EQ(read_file(dir() / "trust.json"), object_bytes) << document;
  }
}

TEST_F(StateTest, InstallTrustSequences) {
  Run first = install(test::trust_document());
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "{\"host_id\":\"host_0123456789abcdef\",\"ok\":true,\"trusted_key_ids\":[\"quelby-global-cell-v1\"]}\n");
  EXPECT_EQ(read_file(dir() / "trust.json"), test::trust_document());
  EXPECT_EQ(install(test::trust_document()).code, 0);
  auto sd = platform::query_path_security(dir());
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->owner_sid, std::string(platform::system_sid));
  EXPECT_TRUE(sd->control & platform::se_control::dacl_protected);

  ASSERT_TRUE(write_state_file(dir() / "journal.json", R"({"finished":{},"approvals":{},"running":{}})"));
  const std::string other_host = test::trust_document("host_fedcba9876543210");
  Run refused = install(other_host);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "quelby-it-helper: this computer is set up as host_0123456789abcdef; pass --replace to change it\n");
  EXPECT_TRUE(fs::exists(dir() / "journal.json"));
  EXPECT_EQ(install(other_host, true).code, 0);
  EXPECT_FALSE(fs::exists(dir() / "journal.json"));
  EXPECT_EQ(load_trust()->host_id, "host_fedcba9876543210");

  // An unsafe existing file needs --replace.
  ASSERT_EQ(::chown((dir() / "trust.json").c_str(), 54321, 0), 0);
  EXPECT_EQ(install(other_host).err, "quelby-it-helper: the existing trust file is not root-only; pass --replace\n");
  EXPECT_EQ(install(other_host, true).code, 0);

  std::string key = test::global_key().public_text();
  std::string other = test::cell_key().public_text();
  struct Case {
    std::string document;
    std::string message;
  } cases[] = {
      {"{", "trust_invalid"},
      {std::string(65537, ' '), "the trust document is unreadable or too large"},
      {R"({"host_id":"host_0123456789abcdef","global_keys":{"quelby-global-cell-v1":")" + other + R"(","x":")" + key +
           "\"}}",
       "none of these keys is one this helper trusts (a newer helper may be needed)"},
  };
  for (const auto& c : cases) {
    Run r = install(c.document);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "quelby-it-helper: " + c.message + "\n");
  }
  std::string exact = test::trust_document();
  Run exact_run = install(exact + std::string(65536 - exact.size(), ' '), true);
  EXPECT_EQ(exact_run.code, 0) << exact_run.err;
}

TEST_F(StateTest, InstallTrustRefusesAParentAnotherAccountOwns) {
  fs::path host = root() / "ProgramData" / "Quelby" / "Host";
  fs::create_directories(host);
  ASSERT_EQ(::chown(host.c_str(), 54321, 54321), 0);
  Run r = install(test::trust_document());
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("belongs to another account"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(StateTest, InstallTrustRefusesALinkInPlaceOfTheStateFolder) {
  fs::create_directories(dir().parent_path());
  fs::create_directory(root() / "decoy");
  fs::create_directory_symlink(root() / "decoy", dir());
  Run r = install(test::trust_document());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "quelby-it-helper: secure " + dir().string() + ": it is a reparse point or not a folder\n");
  EXPECT_FALSE(fs::exists(root() / "decoy" / "trust.json"));
}

TEST_F(StateTest, InstallTrustNeedsTheServiceAccount) {
  testing::ScopedEnv service("QUELBY_SERVICE_UID", "54321");
  Run r = install(test::trust_document());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "quelby-it-helper: install-trust must run as root (LocalSystem on Windows)\n");
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(StateTest, LogLinesRotatePastOneMebibyte) {
  ASSERT_EQ(install(test::trust_document()).code, 0);
  Outcome o = new_outcome(RequestStatus::done, "cleaned");
  append_log_line(dir(), 1769846709, "itfix_1", "clean_up", o);
  append_log_line(dir(), 0, "", "", refusal_outcome("trust_missing"));
  EXPECT_EQ(read_file(dir() / "it-helper.log"),
            "2026-01-31T08:05:09Z itfix_1 clean_up done cleaned\n1970-01-01T00:00:00Z - - waiting trust_missing\n");
  std::string line = format_log_time(0) + " - - done " + std::string(600 - 31, 'a') + "\n";
  ASSERT_EQ(line.size(), 600u);
  Outcome big = new_outcome(RequestStatus::done, "a");
  big.code = std::string(600 - 31, 'a');
  ASSERT_TRUE(write_state_file(dir() / "it-helper.log", std::string(1048000, 'x')));
  append_log_line(dir(), 0, "", "", big);
  EXPECT_EQ(fs::file_size(dir() / "it-helper.log.1"), 1048000u);
  EXPECT_EQ(read_file(dir() / "it-helper.log"), line);
  ASSERT_TRUE(write_state_file(dir() / "it-helper.log", std::string(1048576 - 600, 'x')));
  append_log_line(dir(), 0, "", "", big);
  EXPECT_EQ(fs::file_size(dir() / "it-helper.log"), 1048576u);
  // A log that is a link is never written through.
  fs::remove(dir() / "it-helper.log");
  fs::create_symlink(root() / "elsewhere", dir() / "it-helper.log");
  append_log_line(dir(), 0, "", "", o);
  EXPECT_FALSE(fs::exists(root() / "elsewhere"));
}

TEST_F(StateTest, JournalLockWaitsForItsHolder) {
  ASSERT_EQ(install(test::trust_document()).code, 0);
  auto held = std::make_unique<JournalLock>(journal_lock(dir()).value());
  std::atomic<bool> let_go{false};
  std::thread release([&] {
    // Some time for the second taker to come to the lock; it must wait for the release however
    // soon or late that is.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    let_go = true;
    held.reset();
  });
  auto second = journal_lock(dir());
  const bool after_release = let_go.load();
  release.join();
  EXPECT_TRUE(second.has_value());
  EXPECT_TRUE(after_release) << "the lock was taken while its holder held it";
}

// Only a lock another helper holds is waited for: a disk that fails the lock file's open ends the
// take at once, answered with that failure and the file, and the failing open is not made again.
TEST_F(StateTest, AJournalLockWhoseOpenTheDiskFailsIsAnsweredAtOnceWithItsCause) {
  ASSERT_EQ(install(test::trust_document()).code, 0);
  for (int error : {EIO, ENOSPC, EACCES}) {
    SCOPED_TRACE(platform::os_error_from_errno(error).text());
    std::expected<JournalLock, std::string> lock = std::unexpected(std::string());
    {
      testing::FileFaultScope fault({.nth = 1, .text = "journal.lock", .error = error});
      lock = journal_lock(dir());
      EXPECT_EQ(testing::file_faults_fired(), 1) << "the failing open was tried again";
    }
    ASSERT_FALSE(lock.has_value()) << "a lock was taken after the disk failed its open";
    EXPECT_NE(lock.error(), journal_lock_timed_out);
    EXPECT_NE(lock.error().find(platform::os_error_from_errno(error).text()), std::string::npos) << lock.error();
    EXPECT_NE(lock.error().find((dir() / "journal.lock").string()), std::string::npos) << lock.error();
    // The disk answering again, the lock is taken.
    EXPECT_TRUE(journal_lock(dir()).has_value());
  }
}

// Every step of a state write failed once: the old file stays whole, the real cause is reported,
// and no temporary is left to keep the disk full. A failed flush of the folder is a failure too.
TEST_F(StateTest, AFailedStateWriteLeavesNoTemporary) {
  ASSERT_EQ(install(test::trust_document()).code, 0);
  const fs::path file = dir() / "journal.json";
  ASSERT_TRUE(write_state_file(file, "old"));
  auto steps = testing::count_file_steps(dir().string(), [&] { ASSERT_TRUE(write_state_file(file, "new")); });
  ASSERT_GE(steps.size(), 5u);  // create, write, flush, rename, flush of the folder
  EXPECT_EQ(steps.back().kind, testing::FileStepKind::sync);
  for (int error : {ENOSPC, EIO}) {
    for (std::size_t n = 1; n <= steps.size(); ++n) {
      SCOPED_TRACE(testing::describe(steps[n - 1]) + " fails with " + std::to_string(error));
      ASSERT_TRUE(write_state_file(file, "old"));
      testing::FileFaultScope fault({.nth = static_cast<int>(n), .text = dir().string(), .error = error});
      auto written = write_state_file(file, "new");
      ASSERT_FALSE(written);
      if (error == ENOSPC) {
        EXPECT_TRUE(written.error().starts_with("write state: There is not enough space on the disk.")) << written.error();
      }
      const bool renamed = steps[n - 1].kind == testing::FileStepKind::sync && n == steps.size();
      EXPECT_EQ(read_file(file), renamed ? "new" : "old");
      EXPECT_TRUE(testing::temporaries_left(dir().string()).empty());
    }
  }
}

// "--replace" to another host: a trust file the disk refuses leaves the old host id in force with
// its journal; the journal is marked as the old host's only while nobody else holds the journal
// lock, and nothing of the old host's requests is removed: should that host come back, its
// answers, restart markers and slots are still there.
TEST_F(StateTest, ReplaceSetsTheOldJournalAsideForItsHost) {
  ASSERT_EQ(install(test::trust_document()).code, 0);
  const std::string journal = R"({"finished":{"itfix_000000000000000000000001":{"status":"done","code":"firewall_on","detail":"","at":1}},"approvals":{},"running":{}})";
  ASSERT_TRUE(write_state_file(dir() / "journal.json", journal));
  const std::string other_host = test::trust_document("host_fedcba9876543210");
  {
    // The new file's flush.
    testing::FileFaultScope fault({.nth = 1, .text = "trust.json", .error = ENOSPC, .kind = testing::FileStepKind::sync});
    Run failed = install(other_host, true);
    EXPECT_EQ(testing::file_faults_fired(), 1);
    EXPECT_EQ(failed.code, 1);
    EXPECT_TRUE(failed.err.starts_with("quelby-it-helper: write state: There is not enough space on the disk.")) << failed.err;
  }
  EXPECT_EQ(load_trust()->host_id, test::host_id);
  EXPECT_TRUE(testing::temporaries_left(dir().string()).empty());

  const char* kept[] = {"restart-itfix_000000000000000000000001", "answer-itfix_000000000000000000000001",
                        "bitlocker-escrow", "bitlocker-started"};
  for (const char* name : kept) ASSERT_TRUE(write_state_file(dir() / name, "x"));
  ASSERT_TRUE(write_state_file(dir() / "journal.json", journal));
  auto held = platform::FileLock::acquire(dir() / "journal.lock", platform::LockKind::exclusive);
  ASSERT_TRUE(held);
  auto replaced = std::async(std::launch::async, [&] { return install(other_host, true); });
  // While a journal pass holds the lock, neither the trust file nor the journal changes.
  EXPECT_EQ(replaced.wait_for(std::chrono::milliseconds(700)), std::future_status::timeout);
  EXPECT_EQ(read_file(dir() / "journal.json"), journal);
  EXPECT_EQ(load_trust()->host_id, test::host_id);
  held->unlock();
  Run done = replaced.get();
  EXPECT_EQ(done.code, 0) << done.err;
  EXPECT_EQ(load_trust()->host_id, "host_fedcba9876543210");
  EXPECT_FALSE(fs::exists(dir() / "journal.json"));
  EXPECT_EQ(read_host_journal(dir(), test::host_id).finished.size(), 1u);
  EXPECT_TRUE(read_host_journal(dir(), "host_fedcba9876543210").finished.empty());
  for (const char* name : kept) EXPECT_TRUE(fs::exists(dir() / name)) << name;

  // An unreadable journal moves aside as it is, under the old host's name.
  ASSERT_TRUE(write_state_file(dir() / "journal.json", "{"));
  EXPECT_EQ(install(test::trust_document(), true).code, 0);
  EXPECT_FALSE(fs::exists(dir() / "journal.json"));
  EXPECT_EQ(read_file(dir() / "journal-host_fedcba9876543210.json"), "{");
}

// Another install-trust that saves its host while this one waits for the journal lock: what this one
// decides (refusing another host without --replace, setting the host before's journal aside) goes
// by the trust in force once it holds the lock, never by what it read before.
TEST_F(StateTest, ATrustSavedWhileAnInstallWaitsForTheLockIsWhatItDecidesBy) {
  const std::string mine = test::trust_document("host_00000000000000aa");
  const std::string theirs = test::trust_document("host_fedcba9876543210");
  const std::string journal = R"({"finished":{"itfix_000000000000000000000001":{"status":"done","code":"firewall_on","detail":"","at":1}},"approvals":{},"running":{}})";
  struct Case {
    const char* name;
    bool replace;
    int code;
    std::string err;
    const std::string& trust_after;
  } cases[] = {
      {"without --replace", false, 1,
       "quelby-it-helper: this computer is set up as host_fedcba9876543210; pass --replace to change it\n", theirs},
      {"with --replace", true, 0, "", mine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    ASSERT_EQ(install(test::trust_document()).code, 0);
    ASSERT_TRUE(remove_state_file(dir() / "trust.json"));
    // An older helper's journal, of the host the other install puts in place.
    ASSERT_TRUE(write_state_file(dir() / "journal.json", journal));
    Run run;
    {
      // The other install's save lands as this one opens the journal lock.
      testing::FileFaultScope landed({.nth = 1, .text = "journal.lock", .at_step = [&] {
        ASSERT_TRUE(write_state_file(dir() / "trust.json", theirs));
      }, .kind = testing::FileStepKind::open});
      run = install(mine, c.replace);
    }
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(read_file(dir() / "trust.json"), c.trust_after);
    // The journal of the host in force before stays that host's: never taken by the next one.
    EXPECT_TRUE(read_host_journal(dir(), "host_00000000000000aa").finished.empty());
    if (c.replace) {
      EXPECT_FALSE(fs::exists(dir() / "journal.json"));
      EXPECT_EQ(read_host_journal(dir(), "host_fedcba9876543210").finished.size(), 1u);
    } else {
      EXPECT_EQ(read_file(dir() / "journal.json"), journal);
    }
  }
}

// A trust file in place that does not read as one may be the only record of the host this computer
// was set up for: the next install keeps it beside the new one, and a later tear keeps the first.
TEST_F(StateTest, ATrustFileThatDoesNotReadAsOneIsKeptBesideTheNewOne) {
  const std::string cut = test::trust_document().substr(0, 30);
  ASSERT_EQ(install(test::trust_document()).code, 0);
  ASSERT_TRUE(write_state_file(dir() / "trust.json", cut));
  Run run = install(test::trust_document("host_00000000000000aa"));
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(load_trust()->host_id, "host_00000000000000aa");
  EXPECT_EQ(read_file(dir() / "trust.json.torn"), cut);
  ASSERT_TRUE(write_state_file(dir() / "trust.json", "{"));
  EXPECT_EQ(install(test::trust_document()).code, 0);
  EXPECT_EQ(load_trust()->host_id, test::host_id);
  EXPECT_EQ(read_file(dir() / "trust.json.torn"), cut);
  EXPECT_EQ(read_file(dir() / "trust.json.torn.2"), "{");

  // A disk that refuses the copy's name: nothing is changed, the file in place stays as it was.
  ASSERT_TRUE(write_state_file(dir() / "trust.json", "["));
  {
    testing::FileFaultScope refused({.nth = 1, .text = "trust.json.torn.3", .error = ENOSPC});
    Run failed = install(test::trust_document("host_00000000000000aa"));
    EXPECT_EQ(failed.code, 1);
    EXPECT_TRUE(failed.err.starts_with("quelby-it-helper: the trust file in place does not read as one and could "
                                       "not be kept (")) << failed.err;
  }
  EXPECT_EQ(read_file(dir() / "trust.json"), "[");
  EXPECT_FALSE(fs::exists(dir() / "trust.json.torn.3"));
  EXPECT_TRUE(testing::temporaries_left(dir().string()).empty());
}

// The same install failing at any step of the disk, or killed at any rename: the next install keeps
// the file that does not read as trust once, and puts the new trust in place.
TEST_F(StateTest, AnInstallOverATrustFileThatDoesNotReadAsOneCutShortAtAnyStepKeepsIt) {
  const std::string cut = test::trust_document().substr(0, 30);
  const std::string folder = dir().string() + "/";
  auto start = [&] {
    fs::remove_all(dir());
    ASSERT_EQ(install(test::trust_document()).code, 0);
    ASSERT_TRUE(write_state_file(dir() / "trust.json", cut));
  };
  auto replace = [&] {
    const Run ran = install(test::trust_document("host_00000000000000aa"));
    testing::tell_run_through_text("exit code " + std::to_string(ran.code) + ": " + ran.err);
  };
  // A writer killed before its rename leaves its temporary to the daily sweep; a failed one none.
  auto finish = [&](const std::string& trace, bool killed) {
    Run again = install(test::trust_document("host_00000000000000aa"));
    ASSERT_EQ(again.code, 0) << trace << ": " << again.err;
    EXPECT_EQ(load_trust()->host_id, "host_00000000000000aa") << trace;
    EXPECT_EQ(read_file(dir() / "trust.json.torn"), cut) << trace;
    EXPECT_FALSE(fs::exists(dir() / "trust.json.torn.2")) << trace;
    if (!killed) {
      EXPECT_TRUE(testing::temporaries_left(dir().string()).empty()) << trace;
    }
  };
  start();
  const auto steps = testing::count_file_steps(folder, replace);
  ASSERT_GE(steps.size(), 3u);
  for (const auto& fault : testing::filling_disk_faults(steps.size(), folder)) {
    // The lock's own open on a full disk is waited out as a held lock is (a minute) and changes
    // nothing: the replacement's walk above goes through it.
    if (steps[static_cast<std::size_t>(fault.nth) - 1].path.ends_with("journal.lock")) continue;
    const std::string trace = testing::step_trace(fault, steps);
    start();
    {
      testing::FileFaultScope scope(fault);
      replace();
    }
    finish(trace, false);
  }
  // The copy's second name is no rename the kill counts: the walk goes over the renames there are.
  std::size_t renames = 0;
  for (const auto& step : steps) renames += step.kind == testing::FileStepKind::rename;
  testing::KillWalk walk;
  for (int n = 1; n <= static_cast<int>(renames); ++n) {
    start();
    if (testing::run_killed_at_rename(n, "", replace, walk)) finish("killed at rename " + std::to_string(n), true);
  }
}

// An older helper's replacement cut short left its marker (naming the new host id, now in force)
// and a journal without a host id. Nothing of it is dropped: the host in force takes it, answers
// and spent approvals included, without the record revision that may be the old host's.
TEST_F(StateTest, AReplacementAnOlderHelperCutShortLosesNoAnswer) {
  const std::string other = "host_fedcba9876543210";
  ASSERT_EQ(install(test::trust_document(other)).code, 0);
  const std::string journal = R"({"finished":{"itfix_000000000000000000000001":{"status":"done","code":"firewall_on","detail":"","at":1767225600}},"approvals":{"ap-1":{"request_id":"itfix_000000000000000000000001","at":1767225600}},"running":{},"record_revision":9})";
  for (const std::string& marker : {other, std::string(test::host_id)}) {
    SCOPED_TRACE(marker);
    ASSERT_TRUE(write_state_file(dir() / "journal.json", journal));
    ASSERT_TRUE(write_state_file(dir() / "journal.drop", marker));
    auto before = note_record_revision(dir(), other, 3);
    ASSERT_TRUE(before) << before.error();
    // A marker naming another host than the one in force: the trust was never replaced.
    EXPECT_EQ(*before, marker == other ? std::nullopt : std::optional<int64_t>(9));
    EXPECT_FALSE(fs::exists(dir() / "journal.drop"));
    EXPECT_FALSE(fs::exists(dir() / "journal.json"));
    auto claimed = std::optional<Journal>(read_host_journal(dir(), other));
    EXPECT_EQ(claimed->finished.count("itfix_000000000000000000000001"), 1u);
    EXPECT_EQ(claimed->approvals.count("ap-1"), 1u);
  }
}

// What that journal held stays answered for the host before too: its trust put back, a request it
// answered through the older helper is answered as then, and an approval spent then stays spent.
TEST_F(StateTest, AnOlderHelpersJournalOfTheHostBeforeStillAnswersWhenThatHostIsPutBack) {
  const std::string other = "host_fedcba9876543210";
  ASSERT_EQ(install(test::trust_document(other)).code, 0);
  const int64_t at = 1767225600;
  const std::string journal = R"({"finished":{"itfix_000000000000000000000001":{"status":"done","code":"firewall_on","detail":"","at":1767225600}},"approvals":{"ap-1":{"request_id":"itfix_000000000000000000000001","at":1767225600}},"running":{}})";
  ASSERT_TRUE(write_state_file(dir() / "journal.json", journal));
  ASSERT_TRUE(write_state_file(dir() / "journal.drop", other));
  ASSERT_TRUE(note_record_revision(dir(), other, 3));  // a pass of the host in force moves it
  ASSERT_FALSE(fs::exists(dir() / "journal.json"));
  ASSERT_EQ(install(test::trust_document(), true).code, 0);
  for (const std::string& host : {std::string(test::host_id), other}) {
    SCOPED_TRACE(host);
    Admission answered = admit_request(dir(), host, "itfix_000000000000000000000001", "", at + 60, system_boot_clock());
    ASSERT_TRUE(answered.early) << answered.failure.value_or("admitted again");
    EXPECT_EQ(answered.early->code, "firewall_on");
    Admission spent = admit_request(dir(), host, "itfix_000000000000000000000002", "ap-1", at + 60, system_boot_clock());
    ASSERT_TRUE(spent.early) << spent.failure.value_or("admitted with a spent approval");
    EXPECT_EQ(spent.early->code, "approval_used");
  }
}

// A replacement that meets an older helper's journal moves it into the old host's files first. Cut
// short at any file step (on a disk that stays full from there, or failed once; at a removal; or
// killed at a rename or a removal) and run again as its message asks, then the old host put back: that host
// still finds its answer and its spent approval, and nothing of the move is left half-way.
TEST_F(StateTest, AReplacementMovingAnOlderHelpersJournalCutShortAtAnyStepLosesNoAnswer) {
  const std::string other = "host_fedcba9876543210";
  const std::string answered = "itfix_000000000000000000000001", later = "itfix_000000000000000000000003";
  const int64_t at = 1767225600;
  const std::string journal = R"({"finished":{"itfix_000000000000000000000001":{"status":"done","code":"firewall_on","detail":"","at":1767225600}},"approvals":{"ap-1":{"request_id":"itfix_000000000000000000000001","at":1767225600}},"running":{"itfix_000000000000000000000002":1767225600},"record_revision":9})";
  const std::string folder = dir().string() + "/";
  auto start = [&] {
    fs::remove_all(dir());
    ASSERT_EQ(install(test::trust_document()).code, 0);
    ASSERT_TRUE(write_state_file(dir() / "journal.json", journal));
  };
  auto replace = [&] {
    const Run ran = install(test::trust_document(other), true);
    testing::tell_run_through_text("exit code " + std::to_string(ran.code) + ": " + ran.err);
  };
  auto finish = [&](const std::string& trace) {
    Run again = install(test::trust_document(other), true);
    ASSERT_EQ(again.code, 0) << trace << ": " << again.err;
    EXPECT_FALSE(fs::exists(dir() / "journal.json")) << trace;
    Run back = install(test::trust_document(), true);
    ASSERT_EQ(back.code, 0) << trace << ": " << back.err;
    Admission first = admit_request(dir(), test::host_id, answered, "", at + 60, system_boot_clock());
    ASSERT_TRUE(first.early) << trace << ": " << first.failure.value_or("admitted again");
    EXPECT_EQ(first.early->code, "firewall_on") << trace;
    Admission spent = admit_request(dir(), test::host_id, later, "ap-1", at + 60, system_boot_clock());
    ASSERT_TRUE(spent.early) << trace << ": " << spent.failure.value_or("admitted with a spent approval");
    EXPECT_EQ(spent.early->code, "approval_used") << trace;
    EXPECT_EQ(note_record_revision(dir(), test::host_id, 1).value_or(std::nullopt), std::optional<int64_t>(9)) << trace;
    EXPECT_TRUE(testing::temporaries_left(dir().string()).empty()) << trace;
  };
  start();
  const auto steps = testing::count_file_steps(folder, replace);
  start();
  const auto removals = testing::count_file_removals(folder, replace);
  ASSERT_GE(steps.size(), 6u);
  ASSERT_GE(removals.size(), 1u);
  std::vector<testing::FileFault> faults = testing::filling_disk_faults(steps.size(), folder);
  for (int n = 1; n <= static_cast<int>(removals.size()); ++n) {
    faults.push_back({.nth = n, .text = folder, .error = EIO, .removals = true});
  }
  for (const auto& fault : faults) {
    const std::string trace = testing::step_trace(fault, fault.removals ? removals : steps);
    start();
    {
      testing::FileFaultScope scope(fault);
      replace();
    }
    finish(trace);
  }
  std::size_t renames = 0;
  for (const auto& step : steps) renames += step.kind == testing::FileStepKind::rename;
  for (int n = 1; n <= static_cast<int>(renames); ++n) {
    start();
    EXPECT_TRUE(testing::run_killed_at_rename(n, "", replace)) << "rename " << n;
    finish("killed at rename " + std::to_string(n));
  }
  for (int n = 1; n <= static_cast<int>(removals.size()); ++n) {
    start();
    EXPECT_TRUE(testing::run_killed_at_removal(n, folder, replace)) << "removal " << n;
    finish("killed at removal " + std::to_string(n));
  }
}

// The shared folders on the way to the state folder get 0755 whatever the umask.
TEST_F(StateTest, InstallTrustMakesTheSharedFoldersWithFixedModes) {
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    fs::remove_all(root() / "ProgramData" / "Quelby");
    Run r = [&] {
      const quelby::testing::ScopedUmask under(mask);
      return install(test::trust_document());
    }();
    EXPECT_EQ(r.code, 0) << r.err;
    for (const fs::path& folder : {root() / "ProgramData" / "Quelby", root() / "ProgramData" / "Quelby" / "Host"}) {
      struct stat st{};
      ASSERT_EQ(::stat(folder.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
    }
  }
  // Folders an earlier run left open to everyone (the service account's own) are closed again.
  for (const fs::path& folder : {root() / "ProgramData" / "Quelby", root() / "ProgramData" / "Quelby" / "Host"}) {
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  }
  Run again = install(test::trust_document());
  EXPECT_EQ(again.code, 0) << again.err;
  for (const fs::path& folder : {root() / "ProgramData" / "Quelby", root() / "ProgramData" / "Quelby" / "Host"}) {
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
}

// Two helpers rotate the log at once: the rotated log is the full one, and no line is lost.
TEST_F(StateTest, TwoLogRotationsAtOnceLoseNothing) {
  ASSERT_EQ(install(test::trust_document()).code, 0);
  for (int round = 0; round < 20; ++round) {
    fs::remove(dir() / "it-helper.log.1");
    const std::string full(log_file_cap - 10, 'f');
    ASSERT_TRUE(write_state_file(dir() / "it-helper.log", full));
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        append_log_line(dir(), 1767225600, "itfix_" + std::to_string(round) + "_" + std::to_string(w), "x",
                        new_outcome(RequestStatus::done, "firewall_on"));
      });
    }
    for (auto& t : writers) t.join();
    std::string rotated = read_file(dir() / "it-helper.log.1");
    std::string current = read_file(dir() / "it-helper.log");
    EXPECT_TRUE(rotated.starts_with(full)) << "round " << round << ": the full log was rotated away";
    for (int w = 0; w < 4; ++w) {
      std::string id = "itfix_" + std::to_string(round) + "_" + std::to_string(w) + " ";
      EXPECT_NE((rotated + current).find(id), std::string::npos) << "round " << round << ": lost " << id;
    }
  }
}

}  // namespace
}  // namespace quelby::it_helper
