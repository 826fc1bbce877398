/*
 * Exercises the run request twice over: first as pure checks on a built request, then as whole
 * calls that also touch the journal, the log and a scripted machine. The check tests start from
 * valid parts, change one thing, build the request and compare the returned code. The tests of
 * whole calls share a state folder on disk and a ScriptedSystem that holds the clock, boot
 * identity, marker files and recorded tool calls. Each answer can leave entries behind, so the
 * order of calls within a test is part of what it proves. Disk faults are armed from the system's
 * hooks, to strike between admission and settlement.
 */
#include "it-helper/verify.hpp"

#include <sys/mount.h>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "it-helper/journal.hpp"
#include "it-helper/state.hpp"
#include "it-helper/helper_for_tests.hpp"
#include "it-helper/trust.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::it_helper {
namespace {

namespace fs = std::filesystem;
using test::RequestParts;

// The one clock value behind the checks. Boundary cases are written as offsets from it, such as
// now + 60 for the last second the clock skew allows and now + 61 for the first it refuses.
constexpr int64_t now = 1767225600;
// The prefix has 6 characters and 24 lowercase hex digits follow, 30 in all. The cases below break
// this shape by putting the digits in capitals or by dropping the first character, which leaves
// 29.
const std::string rid = "itfix_0123456789abcdef01234567";

// The result is dereferenced without a test, so the shared trust document must parse for these
// checks to run at all.
Trust trust() { return *parse_trust(test::trust_document()); }

// One row of the table. The members after code have defaults, so a short row means a restart on a
// company computer without an approval.
struct Case {
  const char* name;
  // Runs on the parts before the request is built from them. The signatures therefore cover the
  // changed values, and a row reaches the check it is about instead of stopping at a bad
  // signature.
  std::function<void(RequestParts&)> change;
  const char* code;
  std::string action = "restart";
  std::string approval = "";
  bool company = true;
};

TEST(RunChecks, EachCheckRefusesWithItsCode) {
  // Wraps a change to the record's payload: the payload is copied out, changed and set back into
  // the record. The inner function is captured by value because the returned one is called long
  // after this call has ended.
  auto with_record_payload = [](std::function<void(Json&)> f) {
    return [f](RequestParts& p) {
      Json payload = *p.record.find("payload");
      f(payload);
      p.record.set("payload", payload);
    };
  };
  // Declared before the table because two rows capture it by reference and use it when the loop
  // calls them. It has exactly the longest accepted signer id length; the next row adds one
  // character.
  const std::string key128(128, 'k');
  // Boundaries come in pairs, the last accepted value beside the first refused one: approvals of
  // 160 and 161 characters, record lifetimes of 3600 and 3601 seconds, request lifetimes of 259200
  // and 259201. The expected code also pins which check answers. A revision of
  // 9223372036854775808, one above the largest signed 64-bit value, must come back as a bad
  // signature and not as an invalid record.
  std::vector<Case> cases = {
      {"valid", [](RequestParts&) {}, "accepted"},
      {"owner computer needs approval", [](RequestParts&) {}, "approval_required", "restart", "", false},
      {"owner computer with approval", [](RequestParts&) {}, "accepted", "restart", "ap-1", false},
      {"updates need approval", [](RequestParts&) {}, "approval_required", "os_updates"},
      {"encryption needs approval", [](RequestParts&) {}, "approval_required", "encryption_on"},
      {"approval of 160", [](RequestParts&) {}, "accepted", "restart", std::string(160, '~')},
      {"approval of 161", [](RequestParts&) {}, "request_invalid", "restart", std::string(161, 'a')},
      {"approval with a space", [](RequestParts&) {}, "request_invalid", "restart", "a b"},
      {"unknown action", [](RequestParts&) {}, "unknown_action", "defrag"},
      {"assignment type", [](RequestParts& p) { p.assignment.set("type", Json::string("x")); }, "assignment_invalid"},
      {"assignment member missing", [](RequestParts& p) { p.assignment.erase("routes"); }, "assignment_invalid"},
      {"thumbprint in capitals",
       [](RequestParts& p) {
         std::string t = p.assignment.find("public_key_thumbprint")->as_string();
         // The cast to unsigned char is needed because toupper is undefined for negative values
         // other than EOF.
         for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         // The loop also raised the prefix, so its 7 characters are cut off and put back in
         // lowercase. What remains wrong is the case of the digits alone.
         p.assignment.set("public_key_thumbprint", Json::string("sha256:" + t.substr(7)));
       },
       "assignment_invalid"},
      {"customer 0", [](RequestParts& p) { p.assignment.set("customer_id", Json::integer(0)); }, "assignment_invalid"},
      {"cell id short", [](RequestParts& p) { p.assignment.set("cell_id", Json::string("cell")); }, "assignment_invalid"},
      {"assignment signer unknown", [](RequestParts& p) { p.assignment.set("signer_key_id", Json::string("k2")); },
       "assignment_untrusted_key"},
      {"assignment not yet", [](RequestParts& p) { p.assignment.set("issued_at", Json::integer(now + 61)); },
       "assignment_expired"},
      {"assignment at skew", [](RequestParts& p) { p.assignment.set("issued_at", Json::integer(now + 60)); }, "accepted"},
      {"assignment expired", [](RequestParts& p) { p.assignment.set("expires_at", Json::integer(now)); },
       "assignment_expired"},
      {"assignment extreme times",
       [](RequestParts& p) { p.assignment.set("issued_at", Json::integer(-9007199254740991)); }, "accepted"},
      {"record message type",
       [](RequestParts& p) { p.record.set("message_type", Json::string("global.host_it_care.Record")); },
       "record_invalid"},
      {"record lifetime 3600", [](RequestParts& p) { p.record.set("expires_at", Json::integer(now - 10 + 3600)); },
       "accepted"},
      {"record lifetime 3601", [](RequestParts& p) { p.record.set("expires_at", Json::integer(now - 10 + 3601)); },
       "record_invalid"},
      {"record extra member", [](RequestParts& p) { p.record.set("extra", Json::array()); }, "accepted"},
      {"record signer unknown", [](RequestParts& p) { p.record.set("signer_key_id", Json::string("cell-key")); },
       "record_untrusted_key"},
      {"record not yet",
       [](RequestParts& p) {
         // One second past the 60 seconds of skew. The expiry moves along with it, leaving a
         // lifetime of 100 - 61 = 39 seconds, so the lifetime rule cannot be what refuses the
         // record.
         p.record.set("sent_at", Json::integer(now + 61));
         p.record.set("expires_at", Json::integer(now + 100));
       },
       "record_expired"},
      {"record expired", [](RequestParts& p) { p.record.set("expires_at", Json::integer(now)); }, "record_expired"},
      {"record flag not boolean", with_record_payload([](Json& c) { c.set("network_watch", Json::integer(1)); }),
       "record_invalid"},
      {"revision beyond what a signature covers",
       with_record_payload([](Json& c) { c.set("revision", Json::integer_parts(false, 9223372036854775808ULL)); }),
       "record_bad_signature"},
      {"record other host", with_record_payload([](Json& c) { c.set("host_id", Json::string("host_ffffffffffffffff")); }),
       "record_other_host"},
      {"no owner", with_record_payload([](Json& c) { c.set("company", Json::boolean(false)); }), "not_company_computer"},
      {"owner 0",
       with_record_payload([](Json& c) {
         // A company record that names an owner is refused for that alone, as a later row shows,
         // so the company flag is cleared first. An owner of 0 makes the record invalid, while a
         // missing owner gives not_company_computer.
         c.set("company", Json::boolean(false));
         c.set("owner", Json::integer(0));
       }),
       "record_invalid"},
      {"owner text",
       with_record_payload([](Json& c) {
         // The same setup with a number written as text: the owner has to be an integer, and "1"
         // is not converted.
         c.set("company", Json::boolean(false));
         c.set("owner", Json::string("1"));
       }),
       "record_invalid"},
      {"company with owner", with_record_payload([](Json& c) { c.set("owner", Json::integer(1)); }), "record_invalid"},
      {"fix helper off", with_record_payload([](Json& c) { c.set("fix_helper", Json::boolean(false)); }),
       "fix_helper_off"},
      {"record other cell", [](RequestParts& p) { p.record.set("cell_generation", Json::integer(4)); },
       "record_other_cell"},
      {"cell key not a key", [](RequestParts& p) { p.cell_public_key = "abc"; }, "request_invalid"},
      {"cell key padded", [](RequestParts& p) { p.cell_public_key += "=="; }, "accepted"},
      {"cell key mismatch", [](RequestParts& p) { p.cell_public_key = test::global_key().public_text(); },
       "cell_key_mismatch"},
      {"request seventeenth member", [](RequestParts& p) { p.envelope.set("extra", Json::integer(1)); },
       "request_invalid"},
      {"request lifetime 72h", [](RequestParts& p) { p.envelope.set("expires_at", Json::integer(now - 10 + 259200)); },
       "accepted"},
      {"request lifetime over", [](RequestParts& p) { p.envelope.set("expires_at", Json::integer(now - 10 + 259201)); },
       "request_invalid"},
      {"request lifetime 0", [](RequestParts& p) { p.envelope.set("expires_at", Json::integer(now - 10)); },
       "request_invalid"},
      {"request signer 128", [&](RequestParts& p) { p.envelope.set("signer_key_id", Json::string(key128)); },
       "accepted"},
      {"request signer 129", [&](RequestParts& p) { p.envelope.set("signer_key_id", Json::string(key128 + "k")); },
       "request_invalid"},
      {"request signer empty", [](RequestParts& p) { p.envelope.set("signer_key_id", Json::string("")); },
       "request_invalid"},
      {"request other cell", [](RequestParts& p) { p.envelope.set("customer_id", Json::integer(8)); },
       "request_other_cell"},
      {"request at skew",
       [](RequestParts& p) {
         // Exactly at the skew limit, with a lifetime of 40 seconds, so the request is still
         // accepted.
         p.envelope.set("sent_at", Json::integer(now + 60));
         p.envelope.set("expires_at", Json::integer(now + 100));
       },
       "accepted"},
      {"request not yet valid",
       [](RequestParts& p) {
         // One second further than the row before. A request from the future has a code of its
         // own, whereas an assignment or a record from the future is reported as expired.
         p.envelope.set("sent_at", Json::integer(now + 61));
         p.envelope.set("expires_at", Json::integer(now + 100));
       },
       "request_not_yet_valid"},
      {"request expired", [](RequestParts& p) { p.envelope.set("expires_at", Json::integer(now)); }, "request_expired"},
      {"payload extra member", [](RequestParts& p) { p.payload.set("extra", Json::integer(1)); }, "request_invalid"},
      {"payload away_only text", [](RequestParts& p) { p.payload.set("away_only", Json::string("no")); },
       "request_invalid"},
      {"hours as text", [](RequestParts& p) { p.payload.set("business_hours", Json::string("9-5")); },
       "request_invalid"},
      {"hours as list", [](RequestParts& p) { p.payload.set("business_hours", Json::array()); }, "request_invalid"},
      {"hours null", [](RequestParts& p) { p.payload.set("business_hours", Json::null()); }, "accepted"},
      {"agent number", [](RequestParts& p) { p.payload.set("agent", Json::integer(1)); }, "request_invalid"},
      {"request other host", [](RequestParts& p) { p.payload.set("host_id", Json::string("host_ffffffffffffffff")); },
       "request_other_host"},
      {"request id capitals",
       [](RequestParts& p) { p.payload.set("request_id", Json::string("itfix_0123456789ABCDEF01234567")); },
       "bad_request_id"},
      {"request id 29", [](RequestParts& p) { p.payload.set("request_id", Json::string(rid.substr(1))); },
       "bad_request_id"},
  };
  for (const auto& c : cases) {
    // Fresh parts for each row, so that one row's change cannot reach the next.
    RequestParts parts = test::default_parts(now, rid, c.action, c.approval, c.company);
    c.change(parts);
    Json request = test::build_request(parts);
    // An EXPECT lets the loop go on after a mismatch, and the row's name in the message tells
    // which case failed.
    EXPECT_EQ(check_run_request(request, trust(), now), c.code) << c.name;
  }
}

// Unlike the table, the changes here are made after the request was built, so the signatures no
// longer match the contents.
TEST(RunChecks, SignaturesAndTrustedKeys) {
  Json good = test::build_request(test::default_parts(now, rid, "restart"));
  // Changes a copy of the good request in the document named by path and returns the resulting
  // code. The path must be assignment, record or envelope, since the pointer is used without a
  // test once the loop ends.
  auto tamper = [&](const char* path) {
    Json request = good;
    Json* doc = nullptr;
    for (auto& [name, value] : request.members()) {
      if (name == path) doc = &value;
      // The envelope is not a top-level member: it sits inside the bundle, so it takes a second
      // walk through the members.
      if (std::string(path) == "envelope" && name == "bundle") {
        for (auto& [n, v] : value.members()) {
          if (n == "envelope") doc = &v;
        }
      }
    }
    // Two members are set in whichever document was found. In the envelope one of them is new,
    // which raises its 16 members to 17, so the shape check refuses it before any signature is
    // looked at.
    doc->set("sequence", Json::integer(99));
    doc->set("route_revision", Json::integer(99));
    return check_run_request(request, trust(), now);
  };
  EXPECT_EQ(tamper("assignment"), "assignment_bad_signature");
  EXPECT_EQ(tamper("record"), "record_bad_signature");  // a record may carry further members...
  EXPECT_EQ(tamper("envelope"), "request_invalid");     // ...a request with seventeen may not
  // This time an existing member of the record gets another value and nothing is added, which
  // shows that the signature covers the values too.
  Json request = good;
  for (auto& [name, value] : request.members()) {
    if (name == "record") value.set("sequence", Json::integer(2));
  }
  EXPECT_EQ(check_run_request(request, trust(), now), "record_bad_signature");
  RequestParts parts = test::default_parts(now, rid, "restart");
  Json signed_by_global = test::build_request(parts);
  // The same host id, but the key text listed under global_keys is the cell's. The request is
  // otherwise good, so the refusal comes from the trust document alone. The raw string stops right
  // after an opening quote, which the last piece closes.
  Trust other = *parse_trust(R"({"host_id":"host_0123456789abcdef","global_keys":{"quelby-global-cell-v1":")" +
                             test::cell_key().public_text() + "\"}}");
  EXPECT_EQ(check_run_request(signed_by_global, other, now), "assignment_untrusted_key");
}

// Gives each test its own installed trust, a scripted machine and two readers: one for the answer
// as text, one for the log.
class HandleRequestTest : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    // With the trust missing, every request would be answered trust_missing, so a failed install
    // ends the setup here.
    ASSERT_TRUE(test::install_test_trust());
    system.clock = now;
    // The machine has been up for 1000 seconds at the time of the request. The restart tests
    // depend on how this compares with the time an order was given.
    system.boot = now - 1000;
    system.local = {1260, 1};
    // Standing results are given each time the tool runs, so a test need not queue one per call.
    // Exit status 0 is what lets firewall_on end as done.
    system.standing["netsh.exe"] = test::ScriptedSystem::exit_with(0);
    // The scripted reply of a computer where nobody is signed in: exit status 1 together with this
    // message.
    system.standing["query.exe"] = test::ScriptedSystem::exit_with(1, "", "No User exists for *");
  }
  // The answer is compared as text in several tests, so the order of its members and its empty
  // strings count as well.
  std::string answer(const Json& request) { return write_json(handle_request_with(request, system)); }
  // Opens the file anew on each call and so sees the lines of the latest answer. A log that does
  // not exist yet reads as an empty string.
  std::string log() const {
    std::ifstream in(it_helper_state_dir() / "it-helper.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  test::ScriptedSystem system;
};

TEST_F(HandleRequestTest, AnswersJournalAndLog) {
  Json run = test::build_request(test::default_parts(now, rid, "firewall_on"));
  EXPECT_EQ(answer(run), R"({"code":"firewall_on","detail":"","request_id":")" + rid + R"(","status":"done"})");
  EXPECT_EQ(answer(run), R"({"code":"firewall_on","detail":"","request_id":")" + rid + R"(","status":"done"})");
  EXPECT_EQ(system.calls.size(), 1u);  // the repeat was answered from the journal
  // Both answers are logged, the repeat included, although the tool ran just once.
  EXPECT_EQ(log(), format_log_time(now) + " " + rid + " firewall_on done firewall_on\n" + format_log_time(now) + " " +
                       rid + " firewall_on done firewall_on\n");

  // A journaled refusal spends the request id.
  const std::string rid2 = "itfix_00000000000000000000000b";
  Json owner = test::build_request(test::default_parts(now, rid2, "firewall_on", "", false));
  EXPECT_EQ(answer(owner), R"({"code":"approval_required","detail":"","request_id":")" + rid2 +
                               R"(","status":"refused"})");
  // With an approval this request would pass the checks by itself. It is still refused because the
  // id already has a stored answer.
  Json approved = test::build_request(test::default_parts(now, rid2, "firewall_on", "ap-7", false));
  EXPECT_EQ(answer(approved), R"({"code":"approval_required","detail":"","request_id":")" + rid2 +
                                  R"(","status":"refused"})");

  // A journaled refusal the journal cannot take spends nothing: it is answered as the journal's
  // failure, and the request is judged again once the journal takes it.
  const std::string rid3 = "itfix_00000000000000000000000d";
  Json unrecorded = test::build_request(test::default_parts(now, rid3, "firewall_on", "", false));
  {
    // The first matching step fails as on a full disk, and being sticky the fault goes on failing
    // later ones until the scope closes. The status is then waiting, not refused, which leaves the
    // id open.
    testing::FileFaultScope fault({.nth = 1, .text = rid3, .error = ENOSPC, .sticky = true});
    EXPECT_EQ(answer(unrecorded), R"({"code":"journal_unavailable","detail":"","request_id":")" + rid3 +
                                      R"(","status":"waiting"})");
    // Without this the test could pass even if the fault had never touched a file step.
    EXPECT_GE(testing::file_faults_fired(), 1);
  }
  EXPECT_EQ(answer(unrecorded), R"({"code":"approval_required","detail":"","request_id":")" + rid3 +
                                    R"(","status":"refused"})");

  // A bad assignment signature still answers with the request id the payload names.
  RequestParts parts = test::default_parts(now, "itfix_00000000000000000000000c", "restart");
  Json bad = test::build_request(parts);
  for (auto& [name, value] : bad.members()) {
    // Changing the routes after signing is what breaks the assignment's signature; the payload
    // that carries the request id stays untouched.
    if (name == "assignment") value.set("routes", Json::array({Json::integer(1)}));
  }
  EXPECT_EQ(answer(bad), R"({"code":"assignment_bad_signature","detail":"","request_id":"itfix_00000000000000000000000c","status":"refused"})");

  Json escrowed = run;
  // A text here makes the whole request invalid, and the answer then carries an empty request id
  // even though the payload names one.
  escrowed.set("escrowed", Json::string("yes"));
  EXPECT_EQ(answer(escrowed), R"({"code":"invalid_request","detail":"","request_id":"","status":"refused"})");
  // Null is accepted where text was not. The id was settled earlier in this test, so the answer
  // names firewall_on again.
  escrowed.set("escrowed", Json::null());
  EXPECT_NE(answer(escrowed).find("firewall_on"), std::string::npos);
}

// The state folder on a small file system of its own, filled up on demand (a full disk).
class SmallStateFolder {
 public:
  explicit SmallStateFolder(const fs::path& folder) : folder_(folder) {
    // The mount lies over the existing folder and hides what was in it, including the installed
    // trust. It needs the right to mount, so the result is kept and the test can skip itself.
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k,mode=0700") == 0;
  }
  ~SmallStateFolder() {
    // A detached unmount succeeds even while a file in the folder is still open. Nothing is
    // unmounted if the mount had failed.
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Appends blocks of 4096 bytes until a write or flush fails. Flushing each time brings the
  // failure up at once instead of leaving data in the stream's buffer. A 256k file system holds at
  // most 64 such blocks.
  void fill() {
    std::ofstream out(folder_ / "fill", std::ios::binary);
    const std::string block(4096, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) out.flush();
  }
  void free() { fs::remove(folder_ / "fill"); }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

// An ordered restart whose answer the full disk kept out of the journal: its marker is then the
// only record of the order, and the copy of the request that comes after the restart answers
// "restarted" instead of restarting the computer a second time.
TEST_F(HandleRequestTest, AnOrderedRestartTheJournalCouldNotTakeIsNotOrderedAgain) {
  // Being local to the test, the mount is gone before the fixture is torn down.
  SmallStateFolder disk(it_helper_state_dir());
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here";
  // The trust installed by the setup is now hidden under the mount, so it is written again inside
  // it.
  ASSERT_TRUE(test::install_test_trust());
  system.standing["shutdown.exe"] = test::ScriptedSystem::exit_with(0);
  // The disk fills when shutdown.exe runs. By then the request has been admitted, so what finds no
  // room is the settlement of its answer.
  system.on_run = [&](const std::string& tool) {
    if (tool == "shutdown.exe") disk.fill();
  };
  const std::string restart_id = "itfix_0000000000000000000000aa";
  Json restart = test::build_request(test::default_parts(now, restart_id, "restart"));
  EXPECT_NE(answer(restart).find("restart_scheduled"), std::string::npos);
  // The marker lives in the scripted system's file map and not on the small disk, so filling the
  // disk does not keep it from being written.
  const std::string marker = system.state_file_path("restart-" + restart_id);
  ASSERT_TRUE(system.files.count(marker)) << "the marker went with an answer that was never stored";

  // The computer restarts with its clock put back a little (before the time of the order); the disk
  // has room again.
  system.on_run = nullptr;
  disk.free();
  // A different boot identity is how the scripted machine shows that it has restarted.
  system.boot_identity = "2b7e1516-28ae-42d2-a6ab-f7158809cf4f";
  system.clock = now + 100;
  system.boot = system.clock - 60;
  // Cleared so that the check for no calls below speaks of the second request alone.
  system.calls.clear();
  // The answer the slot kept is the request's answer; the journal holds it now, so the marker goes.
  EXPECT_NE(answer(restart).find("\"restart_scheduled\""), std::string::npos);
  EXPECT_TRUE(system.calls.empty()) << system.tools_run().size() << " tools run";
  EXPECT_FALSE(system.files.count(marker));
}

TEST_F(HandleRequestTest, RecoveryKeyOnlyInTheAnswerAndOnlyUnescrowed) {
  const std::string key = "111111-222222-333333-444444-555555-666666-777777-888888";
  system.standing["manage-bde.exe"] = test::ScriptedSystem::exit_with(0);
  // The volume is reported as decrypted with a recovery key already present, which gives the
  // action a key to hand back.
  system.standing["powershell.exe"] = test::ScriptedSystem::exit_with(
      0, R"({"volume":"FullyDecrypted","protection":"Off","recovery":")" + key + R"(","tpm":true,"tpm_protector":false})");
  Json run = test::build_request(test::default_parts(now, rid, "encryption_on", "ap-1"));
  std::string first = answer(run);
  EXPECT_NE(first.find(R"("recovery_key":{"key":")" + key + R"(","kind":"bitlocker"})"), std::string::npos) << first;
  // Looks through every file left in the state folder. Searching for the first group of digits
  // would also find a key that was cut short or stored in part.
  for (const auto& file : fs::directory_iterator(it_helper_state_dir())) {
    std::ifstream in(file.path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find("111111"), std::string::npos) << file.path();
  }
  // The same request again, this time with true as the second argument. Its answer still says that
  // encryption starts after a restart but no longer carries the key.
  Json again = test::build_request(test::default_parts(now, rid, "encryption_on", "ap-1"), Json::boolean(true));
  std::string second = answer(again);
  EXPECT_EQ(second.find("recovery_key"), std::string::npos);
  EXPECT_NE(second.find("starts_after_restart"), std::string::npos) << second;
}

TEST_F(HandleRequestTest, TrustProblemsAreLoggedWithoutIds) {
  fs::remove(it_helper_state_dir() / "trust.json");
  Json run = test::build_request(test::default_parts(now, rid, "firewall_on"));
  // The request names an id, but without a trust document the answer leaves it empty. The status
  // is waiting, so the problem is not reported as a refusal of the request.
  EXPECT_EQ(answer(run), R"({"code":"trust_missing","detail":"","request_id":"","status":"waiting"})");
  // The two dashes stand where the request id and the action would be.
  EXPECT_EQ(log(), format_log_time(now) + " - - waiting trust_missing\n");
}

// The computer restarted after the order; the copy that comes then finds the journal unable to
// take "restarted". The marker stays, and a later copy answers "restarted" again without a second
// restart.
TEST_F(HandleRequestTest, ARestartedAnswerTheJournalMissedKeepsItsMarker) {
  const std::string restart_id = "itfix_0000000000000000000000ab";
  const std::string marker = system.state_file_path("restart-" + restart_id);
  system.standing["shutdown.exe"] = test::ScriptedSystem::exit_with(0);
  // The marker holds the time of the order and then a boot identity. The order is from now - 500
  // and the boot from now - 1000, so the boot time alone would suggest no restart since; the
  // differing identity is what shows one.
  system.files[marker] = std::to_string(now - 500) + "\n0f3c9e4a-0000-4000-8000-00000000000a";
  Json restart = test::build_request(test::default_parts(now, restart_id, "restart"));
  // The disk fills while the action looks at the marker: the admission was stored, the answer is not.
  system.on_read = [&](const std::string& path) {
    // The slash in front makes the text match an entry's final name and not its temporary, whose
    // name starts with a dot.
    if (path == marker) testing::arm_file_fault({.nth = 1, .text = "/entry-", .error = ENOSPC, .sticky = true});
  };
  EXPECT_NE(answer(restart).find("\"restarted\""), std::string::npos);
  testing::expect_file_fault_fired();
  testing::disarm_file_fault();
  // Left in place, the hook would arm the fault again at the next read of the marker.
  system.on_read = nullptr;
  EXPECT_TRUE(system.files.count(marker)) << "the marker went before its answer was stored";
  // Later, and once more after another restart: still "restarted", no tool run.
  for (const char* boot : {"0f3c9e4a-1b2d-4c5e-8f90-a1b2c3d4e5f6", "77777777-1b2d-4c5e-8f90-a1b2c3d4e5f6"}) {
    system.boot_identity = boot;
    system.clock = now + 600;
    EXPECT_NE(answer(restart).find("\"restarted\""), std::string::npos) << boot;
  }
  // The calls are never cleared in this test, so this covers the first answer as well as both
  // repeats.
  EXPECT_TRUE(system.calls.empty()) << system.tools_run().size() << " tools run";
  EXPECT_FALSE(system.files.count(marker));  // the answer is stored now
}

// An answer whose settlement the disk refused is the request's answer from then on: a copy sent
// again, also after a restart, gets it, and the spooler is not restarted a second time.
TEST_F(HandleRequestTest, AnAnswerTheJournalMissedIsAnsweredAgainNotRunAgain) {
  const std::string pq = "itfix_0000000000000000000000ac";
  system.standing["net.exe"] = test::ScriptedSystem::exit_with(0);
  system.spool = 3;
  Json request = test::build_request(test::default_parts(now, pq, "print_queue"));
  // Each round meets a different failure: EIO hits one flush, while ENOSPC goes on failing from
  // the settlement onwards.
  for (int error : {EIO, ENOSPC}) {
    SCOPED_TRACE(error);
    // Removes the entries of the round before; otherwise the second round would be answered from
    // them and no tool would run. Other files, such as the trust, stay.
    for (const auto& file : fs::directory_iterator(it_helper_state_dir())) {
      if (file.path().filename().string().starts_with("entry-")) fs::remove(file.path());
    }
    system.calls.clear();
    system.boot_identity = "0f3c9e4a-1b2d-4c5e-8f90-a1b2c3d4e5f6";
    // The settlement's flush fails (EIO once), or the disk is full from the settlement on. Its
    // temporary is ".entry-...tmp", its name "entry-...".
    system.on_run = [&](const std::string& tool) {
      // The action runs net.exe twice. Arming the fault at the second run leaves the admission
      // stored and makes the settlement the first write to meet it.
      if (tool == "net.exe" && system.calls.size() == 2) {
        testing::FileFault fault{.nth = 1, .text = "entry-", .error = error, .sticky = error == ENOSPC};
        if (error == EIO) fault.kind = testing::FileStepKind::sync;
        testing::arm_file_fault(fault);
      }
    };
    const std::string first = answer(request);
    EXPECT_GE(testing::file_faults_fired(), 1);
    testing::disarm_file_fault();
    system.on_run = nullptr;
    EXPECT_NE(first.find("print_queue_restarted"), std::string::npos) << first;
    // Compared with the whole first answer, so the detail must survive as well as the code.
    EXPECT_EQ(answer(request), first);
    system.boot_identity = "77777777-1b2d-4c5e-8f90-a1b2c3d4e5f6";
    EXPECT_EQ(answer(request), first);
    // Exactly the two runs of the first request: neither the repeat nor the copy after the restart
    // added another.
    EXPECT_EQ(system.tools_run(), (std::vector<std::string>{"net.exe", "net.exe"}));
    EXPECT_TRUE(testing::temporaries_left(it_helper_state_dir().string()).empty());
    // Once the journal holds the answer, the slot that kept it in the meantime must be gone.
    EXPECT_FALSE(fs::exists(answer_slot_path(it_helper_state_dir(), pq)));
  }
}

// A replay of a carried-out request with another record that is still valid (a person's, asking
// for an approval) is refused, but the stored answer stays the request's answer.
TEST_F(HandleRequestTest, ALaterRefusalLeavesTheStoredAnswer) {
  const std::string fw = "itfix_0000000000000000000000ad";
  Json company = test::build_request(test::default_parts(now, fw, "firewall_on"));
  // Same id and action, but on a person's computer without an approval, so the checks refuse it
  // before the stored answer matters.
  Json person = test::build_request(test::default_parts(now, fw, "firewall_on", "", false));
  const std::string done = R"({"code":"firewall_on","detail":"","request_id":")" + fw + R"(","status":"done"})";
  EXPECT_EQ(answer(company), done);
  EXPECT_NE(answer(person).find("approval_required"), std::string::npos);
  EXPECT_EQ(answer(company), done);
  EXPECT_EQ(system.calls.size(), 1u);
}

// The owner turned IT care off (revision 6); an older record (revision 5, switch on) still inside
// its hour does not bring it back.
TEST_F(HandleRequestTest, ANewerRecordRevisionWinsOverAnOlderOne) {
  // Builds a validly signed request whose record has the given revision, switch and sending time.
  auto with_revision = [&](const std::string& id, int64_t revision, bool fix_helper, int64_t sent) {
    RequestParts parts = test::default_parts(now, id, "firewall_on");
    Json care = *parts.record.find("payload");
    care.set("revision", Json::integer(revision));
    care.set("fix_helper", Json::boolean(fix_helper));
    parts.record.set("payload", care);
    parts.record.set("sent_at", Json::integer(sent));
    // A lifetime of 3500 seconds stays under the limit of 3600. A record sent at now - 3000
    // therefore runs until now + 500, and its revision is the one thing left to refuse it for.
    parts.record.set("expires_at", Json::integer(sent + 3500));
    return test::build_request(parts);
  };
  // Revision 6 is remembered even though the request that brought it was refused; the next step
  // depends on that.
  EXPECT_NE(answer(with_revision("itfix_0000000000000000000000ae", 6, false, now - 60)).find("fix_helper_off"),
            std::string::npos);
  // This refusal does not spend the id: the same id is used again below with revision 7 and is
  // then carried out.
  std::string old = answer(with_revision("itfix_0000000000000000000000af", 5, true, now - 3000));
  EXPECT_NE(old.find("record_superseded"), std::string::npos) << old;
  EXPECT_TRUE(system.calls.empty());
  // A newer record than both turns it on again.
  EXPECT_NE(answer(with_revision("itfix_0000000000000000000000af", 7, true, now)).find("\"done\""), std::string::npos);
  // Revision 7 is now the highest seen, so 6 is too old even with the switch on and a fresh
  // sending time.
  EXPECT_NE(answer(with_revision("itfix_0000000000000000000000b0", 6, true, now)).find("record_superseded"),
            std::string::npos);
}

// A journal.json an older helper left near its read cap moves whole into the entries of the host:
// every stored answer is still given without a tool run, and new requests are taken.
TEST_F(HandleRequestTest, AJournalAnOlderHelperLeftNearItsCapMovesWhole) {
  Journal big;
  std::string detail(180, 'd');
  // The zero-padded hex id gives every entry the same length and keeps the map in the order of i,
  // so the last entry added is also the last in the map. The buffer of 32 holds the 30 characters
  // and the closing null.
  auto add = [&](int i) {
    char id[32];
    std::snprintf(id, sizeof id, "itfix_%024x", i);
    big.finished[id] = Finished{RequestStatus::done, "firewall_on", detail, now};
  };
  add(0);
  const std::size_t one = journal_to_json(big).size();
  add(1);
  // The growth from one entry to two includes the separator, so it is the exact cost of each
  // further entry.
  const std::size_t per_entry = journal_to_json(big).size() - one;
  // The size after adding entry i is one + per_entry * i, so the loop ends while the journal is
  // still more than 4096 bytes below the cap.
  for (int i = 2; one + per_entry * static_cast<std::size_t>(i) < journal_file_cap - 4096; ++i) add(i);
  std::size_t size = journal_to_json(big).size();
  ASSERT_LT(size, journal_file_cap);
  // Pads the last detail with plain letters, one byte each in the JSON, to land exactly 20 bytes
  // below the cap. The loop above ensures that the subtraction cannot wrap around.
  big.finished.rbegin()->second.detail += std::string(journal_file_cap - 20 - size, 'p');
  ASSERT_EQ(journal_to_json(big).size(), journal_file_cap - 20);
  ASSERT_TRUE(write_state_file(it_helper_state_dir() / "journal.json", journal_to_json(big)));
  // The first and the last entry stand for the whole; the count further down shows that none was
  // lost between them.
  for (const std::string& stored : {big.finished.begin()->first, big.finished.rbegin()->first}) {
    EXPECT_NE(answer(test::build_request(test::default_parts(now, stored, "firewall_on"))).find("\"done\""),
              std::string::npos);
  }
  EXPECT_TRUE(system.calls.empty());
  EXPECT_FALSE(fs::exists(it_helper_state_dir() / "journal.json"));
  EXPECT_EQ(read_host_journal(it_helper_state_dir(), test::host_id).finished.size(), big.finished.size());
  system.standing["netsh.exe"] = test::ScriptedSystem::exit_with(0);
  for (int i = 0; i < 3; ++i) {
    // Ids starting with f are far from the small counters used above, so these requests are new to
    // the journal.
    Json fresh = test::build_request(test::default_parts(now, "itfix_ffffffffffffffffffff000" + std::to_string(i), "firewall_on"));
    EXPECT_NE(answer(fresh).find("\"code\":\"firewall_on\""), std::string::npos);
  }
  EXPECT_EQ(system.calls.size(), 3u);
}

// One past its read cap, a journal.json an older helper left is neither read nor moved: a request is
// answered that the journal cannot be read, no tool runs, and the file stays byte for byte.
TEST_F(HandleRequestTest, AJournalAnOlderHelperLeftPastItsCapIsAnsweredUnreadableAndKeptAsItIs) {
  Journal big;
  big.finished["itfix_000000000000000000000001"] = Finished{RequestStatus::done, "firewall_on", "kept", now};
  // Padded below to exactly one byte past the cap, so size is the one reason for the file not to
  // be read.
  std::string text = journal_to_json(big);
  // White space after the value keeps it a journal that reads, were it read.
  text += std::string(journal_file_cap + 1 - text.size(), ' ');
  ASSERT_TRUE(write_state_file(it_helper_state_dir() / "journal.json", text));
  system.standing["netsh.exe"] = test::ScriptedSystem::exit_with(0);
  const std::string answered =
      answer(test::build_request(test::default_parts(now, "itfix_000000000000000000000002", "firewall_on")));
  EXPECT_NE(answered.find("journal_unreadable"), std::string::npos) << answered;
  // With the journal unreadable it cannot be known whether the request was already carried out, so
  // no tool may run.
  EXPECT_TRUE(system.calls.empty());
  std::ifstream kept(it_helper_state_dir() / "journal.json", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), text);
}

}  // namespace
}  // namespace quelby::it_helper
