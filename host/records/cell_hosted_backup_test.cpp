/*
 * Tests the hosted backup records and the hosting eligibility record from two sides: readers,
 * writers and checks are called directly on JSON text, while the coordinator calls go over HTTP to
 * a scripted local server. The status file tests use a fixture that supplies the cells root, and
 * write the file by hand where its content must be bad. The call tests share one pattern: queue an
 * answer for a method and path, make the call, then look at the result and often at the last
 * request the server recorded. Many texts and codes are compared literally, so rewording them in
 * the tested code means changing them here.
 */
#include "host/records/cell_hosted_backup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "host/records/cell_loopback_calls.hpp"
#include "testing/http_server.hpp"
#include "host/records/cell_home_fixture_for_tests.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::records {
namespace {

using foundation::NativeError;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::HttpServer;
using testing::ScriptedResponse;

namespace fs = std::filesystem;

// Builds a descriptor with all the required members. `extra` is pasted in before the closing
// brace, so it has to bring its own leading comma, as in `,"verifiedAt":6.5`.
std::string descriptor(std::string_view id, std::string_view state, std::string_view extra = "") {
  return R"({"backupId":")" + std::string(id) + R"(","cellId":"cell_abc","generation":3,"state":")" +
         std::string(state) + R"(","sizeBytes":10,"ciphertextDigest":"sha256:d","createdAt":5)" + std::string(extra) +
         "}";
}

TEST(CellHostedBackupList, KeepsOnlyTheVerifiedBackupsInOrder) {
  // Two of the four survive: "b" is pending, and "c" spells its state with a capital V, which is
  // not the exact word. "a" and "d" also cover a `verifiedAt` with a fraction and one that is an
  // explicit null.
  auto list = read_hosted_backup_list(R"({"backups":[)" + descriptor("a", "verified", R"(,"verifiedAt":6.5)") + "," +
                                      descriptor("b", "pending") + "," + descriptor("c", "Verified") + "," +
                                      descriptor("d", "verified", R"(,"verifiedAt":null)") + "]}");
  ASSERT_TRUE(list) << list.error();
  auto kept = keep_verified(list->backups);
  ASSERT_EQ(kept.size(), 2u);
  // The whole text is compared, so key order and number forms are fixed too: the counts stay 3 and
  // 10, `createdAt` went in as the integer 5 but is a double and comes out as 5.0, and an empty
  // `verifiedAt` is written as null, not left out.
  EXPECT_EQ(hosted_backups_to_json(kept),
            R"([{"backupId":"a","cellId":"cell_abc","generation":3,"state":"verified","sizeBytes":10,)"
            R"("ciphertextDigest":"sha256:d","createdAt":5.0,"verifiedAt":6.5},)"
            R"({"backupId":"d","cellId":"cell_abc","generation":3,"state":"verified","sizeBytes":10,)"
            R"("ciphertextDigest":"sha256:d","createdAt":5.0,"verifiedAt":null}])");
  EXPECT_EQ(hosted_backups_to_json({}), "[]");
  auto empty = read_hosted_backup_list(R"({"backups":[]})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(hosted_backups_to_json(keep_verified(empty->backups)), "[]");
}

TEST(CellHostedBackupList, OneBadDescriptorFailsTheWholeList) {
  // In order: a null list, no list, a descriptor without `createdAt`, a good descriptor followed
  // by one with generation -1, and a generation of 2.5. The fourth shows that a readable neighbour
  // does not save the list, so a caller gets an error and not a silently shortened list.
  const std::string cases[] = {
      R"({"backups":null})",
      R"({})",
      R"({"backups":[{"backupId":"a","cellId":"c","generation":3,"state":"verified","sizeBytes":1,"ciphertextDigest":"d"}]})",
      R"({"backups":[)" + descriptor("a", "verified") + R"(,{"backupId":"b","cellId":"c","generation":-1,"state":"x","sizeBytes":1,"ciphertextDigest":"d","createdAt":1}]})",
      R"({"backups":[{"backupId":"b","cellId":"c","generation":2.5,"state":"x","sizeBytes":1,"ciphertextDigest":"d","createdAt":1}]})",
  };
  for (const auto& text : cases) EXPECT_FALSE(read_hosted_backup_list(text)) << text;
}

TEST(CellPreparedBackup, ChecksTheAddressAndHeadersBeforeAnyUpload) {
  struct Case {
    std::string text;
    const char* code;  // "" when the upload may go ahead
    const char* english;
  };
  // The first case leaves `uploadHeaders` out, which is allowed and yields no headers. The fourth
  // puts an accepted header beside `Authorization`: one unsupported name is enough to refuse the
  // whole upload.
  const Case cases[] = {
      {R"({"backupId":"b1","uploadUrl":"https://store.example/put?sig=1"})", "", ""},
      {R"({"backupId":"b1","uploadUrl":"not a url"})", "native.cell_backup.invalid_upload_url",
       "Hosted Cell backup returned an invalid upload URL"},
      {R"({"backupId":"b1","uploadUrl":"http://store.example/put"})", "native.cell_backup.upload_https",
       "Hosted Cell backup upload must use HTTPS"},
      {R"({"backupId":"b1","uploadUrl":"https://store.example/put","uploadHeaders":{"Content-Type":"x","Authorization":"Bearer t"}})",
       "native.cell_backup.unsupported_header", "Hosted Cell backup returned an unsupported upload header"},
      {R"({"backupId":"b1","uploadUrl":"https://store.example/put","uploadHeaders":{"host":"elsewhere"}})",
       "native.cell_backup.unsupported_header", "Hosted Cell backup returned an unsupported upload header"},
  };
  for (const auto& c : cases) {
    // Each text must read, the bad addresses included. The reader looks at the JSON shape, and
    // judging the address and the headers is left to `check_prepared_backup`.
    auto prepared = read_prepared_backup(c.text);
    ASSERT_TRUE(prepared) << c.text << ": " << prepared.error();
    auto headers = check_prepared_backup(*prepared);
    if (std::string(c.code).empty()) {
      ASSERT_TRUE(headers) << c.text;
      EXPECT_TRUE(headers->empty());
    } else {
      ASSERT_FALSE(headers) << c.text;
      EXPECT_EQ(headers.error().code, c.code);
      EXPECT_EQ(headers.error().text, c.english);
    }
  }
  // The digest header comes twice and the later value "e" replaces "d". Both names also arrive in
  // mixed case, so they must be recognised without regard to case.
  auto mixed = read_prepared_backup(
      R"({"backupId":"b1","uploadUrl":"https://store.example/put","uploadHeaders":{"X-Goog-Meta-Quelby-SHA256":"d","content-TYPE":"application/octet-stream","X-Goog-Meta-Quelby-SHA256":"e"}})");
  ASSERT_TRUE(mixed);
  auto headers = check_prepared_backup(*mixed);
  ASSERT_TRUE(headers);
  // Names keep the spelling they came with. Their order is that of the `std::map` holding them, by
  // byte value, so capital "X" (0x58) comes before small "c" (0x63).
  EXPECT_EQ(*headers, (std::vector<std::pair<std::string, std::string>>{{"X-Goog-Meta-Quelby-SHA256", "e"},
                                                                        {"content-TYPE", "application/octet-stream"}}));
  // An explicit null is not the same as a missing member: without `uploadHeaders` the text reads,
  // with null it does not.
  EXPECT_FALSE(read_prepared_backup(R"({"backupId":"b1","uploadUrl":"https://s.example","uploadHeaders":null})"));
  // The completion call refuses the same ids as a path segment. Refusing them here stops an upload
  // that could not be confirmed afterwards.
  for (const char* id : {"", ".", ".."}) {
    PreparedBackup odd{id, "https://s.example/put", {}};
    EXPECT_FALSE(check_prepared_backup(odd)) << id;
  }
}

TEST(CellHostedBackupStatus, WritesAllSevenKeysInBothForms) {
  // Absent values are written as null, so a consumer finds the same seven keys whether or not
  // there is a backup.
  EXPECT_EQ(hosted_backup_status_to_json(not_configured_backup_status()),
            R"({"configured":false,"state":"not_configured","backupId":null,"sizeBytes":null,)"
            R"("ciphertextDigest":null,"verifiedAt":null,"detail":""})");
  // The clock is never advanced, so the `verifiedAt` expected below is simply its starting time in
  // whole seconds.
  platform::ManualClock clock;
  auto verified = verified_backup_status("b1", 10, "sha256:d", clock);
  EXPECT_EQ(hosted_backup_status_file_text(verified),
            "{\n"
            "  \"configured\": true,\n"
            "  \"state\": \"verified\",\n"
            "  \"backupId\": \"b1\",\n"
            "  \"sizeBytes\": 10,\n"
            "  \"ciphertextDigest\": \"sha256:d\",\n"
            "  \"verifiedAt\": 1735689600,\n"
            "  \"detail\": \"\"\n"
            "}\n");
}

class CellHostedBackupFile : public test_support::CellHomeTest {
 protected:
  fs::path file() const { return cells_root() / "backups" / "hosted-backup-status.json"; }
  // Writes the file directly, past `store_hosted_backup_status`, so a test can place content the
  // writer would not produce. The directory is made first because a stream does not create one.
  // The temporary stream is closed at the end of the statement, so a load right after it sees the
  // full text.
  void put_file(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
  }
};

TEST_F(CellHostedBackupFile, AnythingUnreadableIsTheNotConfiguredStatus) {
  // Nothing has been stored yet, so this is the missing file case. The directory is expected to
  // exist after the load all the same.
  EXPECT_EQ(load_hosted_backup_status(), not_configured_backup_status());
  EXPECT_TRUE(fs::is_directory(file().parent_path()));
  const std::string good =
      R"({"configured":true,"state":"verified","backupId":"b","sizeBytes":1,"ciphertextDigest":"d","verifiedAt":2,"detail":""})";
  // In order: two documents back to back, no `configured`, a fraction for the size, a fraction for
  // the time, and a repeated key. The repeated key is treated more strictly than a repeated upload
  // header, where the later value wins.
  const std::string unreadable[] = {
      good + good,
      R"({"state":"verified","detail":""})",
      R"({"configured":true,"state":"verified","sizeBytes":1.5,"detail":""})",
      R"({"configured":true,"state":"verified","verifiedAt":2.5,"detail":""})",
      R"({"configured":true,"state":"verified","state":"verified","detail":""})",
  };
  for (const auto& text : unreadable) {
    put_file(text);
    EXPECT_EQ(load_hosted_backup_status(), not_configured_backup_status()) << text;
  }
  // An unknown member, even a nested one, does not spoil the file, so members can be added without
  // older readers dropping the status.
  put_file(R"({"configured":true,"state":"verified","backupId":"b","sizeBytes":1,"ciphertextDigest":"d","verifiedAt":2,"detail":"","later":{"x":[1]}})");
  EXPECT_EQ(load_hosted_backup_status().backup_id, "b");
}

TEST_F(CellHostedBackupFile, StoresThePrettyFormPrivately) {
  platform::ManualClock clock;
  auto status = verified_backup_status("b1", 10, "sha256:d", clock);
  ASSERT_TRUE(store_hosted_backup_status(status));
  EXPECT_EQ(load_hosted_backup_status(), status);
  std::ifstream in(file(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), hosted_backup_status_file_text(status));
  // Read and write for the owner alone, that is 0600. The mask `perms::all` is 0777 and keeps
  // special bits such as set-user-id out of the comparison.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The status file must be the only entry, so a temporary file left behind by the replacement
  // would fail here.
  for (const auto& entry : fs::directory_iterator(file().parent_path()))
    EXPECT_EQ(entry.path().filename(), "hosted-backup-status.json");
}

class CellHostedBackupCalls : public ::testing::Test {
 protected:
  HttpServer server;
  // Has to be declared after `server`: members are initialised in declaration order, and this one
  // asks the server for its address.
  CellCoordinatorCall call = test_support::loopback_call(server.base_url());
};

TEST_F(CellHostedBackupCalls, ListsPreparesAndCompletes) {
  server.enqueue("GET", "/me/cell-backups",
                 ScriptedResponse::json(200, R"({"backups":[)" + descriptor("a", "pending") + "," +
                                                 descriptor("b", "verified") + "]}"));
  auto listed = list_verified_hosted_backups(call);
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().backup_id, "b");

  // The id holds a space and a slash so that the completion call below shows how it is encoded.
  server.enqueue("POST", "/me/cell-backups",
                 ScriptedResponse::json(201, R"({"backupId":"cellbackup 1/2","uploadUrl":"https://s.example/u"})"));
  auto prepared = prepare_hosted_backup(call, "cell_abc", 3, 10, "sha256:d");
  ASSERT_TRUE(prepared) << prepared.error().text;
  // Requests carry snake_case keys although these answers use camelCase. Parsed values are
  // compared, so key order and spacing in the body do not matter.
  EXPECT_EQ(nlohmann::json::parse(server.requests().back().body),
            (nlohmann::json{{"cell_id", "cell_abc"}, {"generation", 3}, {"size_bytes", 10}, {"ciphertext_digest", "sha256:d"}}));

  // Matching by prefix lets any spelling of the id get its 204, so the check of the recorded
  // target decides whether the encoding is right. The space must become %20 and the slash %2F,
  // which keeps the id a single segment.
  server.set_default("POST", "/me/cell-backups/", ScriptedResponse::status_only(204), testing::PathMatch::prefix);
  ASSERT_TRUE(complete_hosted_backup(call, prepared->backup_id, 10, "sha256:d"));
  EXPECT_EQ(server.requests().back().target, "/me/cell-backups/cellbackup%201%2F2/complete");
  EXPECT_EQ(nlohmann::json::parse(server.requests().back().body),
            (nlohmann::json{{"size_bytes", 10}, {"ciphertext_digest", "sha256:d"}}));
  // Unusable ids must fail before anything is sent, which shows as an unchanged request count.
  const std::size_t before = server.request_count();
  for (const char* id : {"", ".", ".."}) EXPECT_FALSE(complete_hosted_backup(call, id, 10, "sha256:d")) << id;
  EXPECT_EQ(server.request_count(), before);
}

TEST_F(CellHostedBackupCalls, UnreadableAnswersNameTheAddress) {
  // The status is 200, so the failure comes from reading the body, and the text must say what was
  // being parsed and from which address.
  server.enqueue("GET", "/me/cell-backups", ScriptedResponse::json(200, R"({"backups":null})"));
  auto listed = list_verified_hosted_backups(call);
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error().text, StartsWith("parse hosted Cell backup list: "));
  EXPECT_THAT(listed.error().text, HasSubstr(server.base_url() + "/me/cell-backups"));

  server.enqueue("POST", "/me/cell-backups", ScriptedResponse::json(200, R"({"backupId":"b"})"));
  auto prepared = prepare_hosted_backup(call, "cell_abc", 3, 10, "sha256:d");
  ASSERT_FALSE(prepared);
  EXPECT_THAT(prepared.error().text, StartsWith("parse hosted Cell backup preparation: "));
  EXPECT_THAT(prepared.error().text, HasSubstr(server.base_url()));

  server.enqueue("GET", "/me/cell-backups", ScriptedResponse::json(500, "{}"));
  auto refused = list_verified_hosted_backups(call);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text, HasSubstr("500"));
}

// A refused answer is told by its status alone: a coordinator's body never reaches the owner's error.
TEST_F(CellHostedBackupCalls, RefusalsQuoteTheStatusButNeverTheBody) {
  const std::string body = R"({"code":"quota_exceeded","message":"private detail from the coordinator"})";
  server.enqueue("GET", "/me/cell-backups", ScriptedResponse::json(500, body));
  auto listed = list_verified_hosted_backups(call);
  ASSERT_FALSE(listed);
  // Compared whole and not by substring: that is what proves nothing of the body was appended.
  EXPECT_EQ(listed.error().text, "Hosted Cell backup list returned 500 [host_error:server_error:500]");

  server.enqueue("POST", "/me/cell-backups", ScriptedResponse::json(503, body));
  auto prepared = prepare_hosted_backup(call, "cell_abc", 3, 10, "sha256:d");
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().text, "Hosted Cell backup preparation returned 503 [host_error:server_error:503]");

  server.enqueue("POST", "/me/cell-backups/b1/complete", ScriptedResponse::json(404, body));
  auto completed = complete_hosted_backup(call, "b1", 10, "sha256:d");
  ASSERT_FALSE(completed);
  // A 404 is classed as `server_refused`, while the 500 and 503 above are `server_error`.
  EXPECT_EQ(completed.error().text, "Hosted Cell backup verification returned 404 [host_error:server_refused:404]");
}

// ---- hosting eligibility ------------------------------------------------------------------------

constexpr const char* kRequiredOnly =
    R"({"can_elect":true,"reason":"","active_on_this_host":false,"election_on_this_host":false})";

TEST(CellHostingEligibility, ReadsTheCoordinatorsKeysAndWritesTheInterfacesKeys) {
  // Only the four required keys are given. The four optional ones must still appear in the written
  // form, as null.
  auto minimal = read_cell_hosting_eligibility(kRequiredOnly);
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(cell_hosting_eligibility_to_json(*minimal),
            R"({"role":null,"canElect":true,"reason":"","activeProfile":null,"activeGeneration":null,)"
            R"("activeOnThisHost":false,"electionState":null,"electionOnThisHost":false})");
  auto full = read_cell_hosting_eligibility(
      R"({"role":"r","can_elect":false,"reason":"busy","active_profile":"host","active_generation":7,)"
      R"("active_on_this_host":true,"election_state":"running","election_on_this_host":true,"other":{}})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(cell_hosting_eligibility_to_json(*full),
            R"({"role":"r","canElect":false,"reason":"busy","activeProfile":"host","activeGeneration":7,)"
            R"("activeOnThisHost":true,"electionState":"running","electionOnThisHost":true})");
  // In order: no `reason`, a generation written 2.0 (refused although its value is whole), a
  // negative one, the interface's camelCase keys, and null for a required flag. The fourth keeps
  // the two spellings apart: text written for the interface does not read back as a coordinator
  // answer.
  const std::string refused[] = {
      R"({"can_elect":true,"active_on_this_host":false,"election_on_this_host":false})",
      R"({"can_elect":true,"reason":"","active_generation":2.0,"active_on_this_host":false,"election_on_this_host":false})",
      R"({"can_elect":true,"reason":"","active_generation":-1,"active_on_this_host":false,"election_on_this_host":false})",
      R"({"canElect":true,"reason":"","activeOnThisHost":false,"electionOnThisHost":false})",
      R"({"can_elect":null,"reason":"","active_on_this_host":false,"election_on_this_host":false})",
  };
  for (const auto& text : refused) EXPECT_FALSE(read_cell_hosting_eligibility(text)) << text;
}

TEST(CellHostingEligibility, TheCellsDataIsReadyOnlyWhereItIsActiveAndCurrent) {
  // The accepted pair: active here, generation 7 on both sides, new sessions accepted and
  // migration off. The cases further down each spoil one of these conditions.
  CellSupervisorConfig config;
  config.generation = 7;
  config.accept_new_sessions = true;
  config.migration_mode = "off";
  CellHostingEligibility here;
  here.active_on_this_host = true;
  here.active_generation = 7;
  EXPECT_TRUE(check_cell_data_home_here(here, config));

  // Changes copies, so one case does not leak into the next. It answers true only for the data
  // home code; a failure with another code counts as not refused.
  auto refused = [&](auto change_eligibility, auto change_config) {
    auto e = here;
    auto c = config;
    change_eligibility(e);
    change_config(c);
    auto result = check_cell_data_home_here(e, c);
    return !result && result.error().code == "native.voice.data_home_not_ready";
  };
  auto same = [](auto&) {};
  EXPECT_TRUE(refused([](CellHostingEligibility& e) { e.active_generation.reset(); }, same));
  EXPECT_TRUE(refused([](CellHostingEligibility& e) { e.active_on_this_host = false; }, same));
  EXPECT_TRUE(refused(same, [](CellSupervisorConfig& c) { c.generation = 8; }));
  EXPECT_TRUE(refused(same, [](CellSupervisorConfig& c) { c.accept_new_sessions = false; }));
  EXPECT_TRUE(refused(same, [](CellSupervisorConfig& c) { c.migration_mode = "source"; }));
  // Whether this host may be elected, and its role, have no say in whether the data is ready here.
  EXPECT_FALSE(refused([](CellHostingEligibility& e) { e.can_elect = false; e.role = "x"; }, same));
}

TEST(CellHostingEligibility, AsksWithTheHostIdFormEncoded) {
  HttpServer server;
  auto call = test_support::loopback_call(server.base_url());
  server.enqueue("GET", "/me/cell-hosting/eligibility", ScriptedResponse::json(200, kRequiredOnly));
  auto answer = fetch_cell_hosting_eligibility(call, "host_a b&c");
  ASSERT_TRUE(answer) << answer.error().text;
  // A query value is form encoded, so the space becomes "+" and not the %20 of a path segment. The
  // "&" has to become %26, or "c" would read as a second parameter.
  EXPECT_EQ(server.requests().back().target, "/me/cell-hosting/eligibility?host_id=host_a+b%26c");

  server.enqueue("GET", "/me/cell-hosting/eligibility", ScriptedResponse::json(200, R"({"canElect":true})"));
  auto unreadable = fetch_cell_hosting_eligibility(call, "host_1");
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().text, StartsWith("error decoding response body from " + server.base_url()));
  // The failure carries the client's text alone and no code.
  EXPECT_FALSE(unreadable.error().code);
}

}  // namespace
}  // namespace quelby::records
