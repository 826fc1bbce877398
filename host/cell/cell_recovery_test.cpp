/*
 * Exercises the recovery of a Cell from an encrypted backup, from the coordinator's election down
 * to the bytes the Cell receives. The first fixture puts fakes in place of the coordinator, the
 * backup store and the Cell, and gives run_cell_recovery services that append their calls to one
 * list, so order is compared as a vector. The setup state is changed in memory and also stored on
 * disk; tests read both, because a later run resumes from the stored one. Advance answers are used
 * up as they are served, so they must be refilled before another run that is to complete. The last
 * fixture replaces most recorded services with a real supervisor.
 */
#include "host/cell/cell_recovery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "host/cell/cell_config_access.hpp"
#include "host/cell/cell_secrets_store.hpp"
#include "host/cell/hosted_backup_for_tests.hpp"
#include "host/cell/supervisor_install.hpp"
#include "host/cell/supervisor_for_tests.hpp"
#include "platform/scheduled_tasks.hpp"
#include "host/records/cell_record_rules.hpp"
#include "testing/kill_at_rename/kill_at_rename.hpp"

namespace quelby::cell {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;
using test_support::StreamedReply;
using test_support::StreamedRequest;

// Shared by the bootstrap, the election target and installed_runtime(), so the revision reported
// as installed agrees with the elected one.
constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";
// Expected in the restore's X-Quelby-Recovery-Key header and as the stored backup_root_key; the
// first test searches the coordinator's and the store's requests to see that it is absent there.
constexpr const char* kRecoveryKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr const char* kBackupId = "cellbackup_0123456789abcdefghijklmnopqrstuv";
// Forms part of the advance path that the fake coordinator matches, so a run that lost the elected
// migration id would get a 404.
constexpr const char* kMigration = "mig_recover-1";
// Handed out with the election, kept in the setup state and passed to the proof service, whose
// fake echoes it so that the ready report can be traced back to it.
constexpr const char* kNonce = "nonce-0123456789abcdefghijklmnopq";

// The Cell to recover: generation 2 at the source; the recovery installs generation 3.
records::CellSetupState prepared_recovery_state(const char* cell_id) {
  records::CellSetupState state;
  state.schema = 1;
  // The phase from which a run takes its first step; the tests that loop over one state set it
  // back to this value.
  state.phase = "recovery_prepared";
  state.host_id = "host_1";
  state.source_assignment.cell_id = cell_id;
  // Sent as expected_generation in the preparation request. The bootstrap's 3 is its successor,
  // and the "misbound generation" case sets this to 3 so that the two no longer fit.
  state.source_assignment.generation = 2;
  state.source_assignment.customer_id = 42;
  state.cell_public_key = "cell-public";
  state.migration_public_key = "migration-public";
  return state;
}

json recovery_bootstrap(const char* cell_id, std::uint16_t port) {
  return {{"schema", 1},
          {"runtime_release", "cell-2026.07.22"},
          {"cell_id", cell_id},
          {"customer_id", 42},
          {"generation", 3},
          {"coordinator_revision", kRevision},
          {"coordinator_schema_version", "2026-07-22.2"},
          {"bind_host", "127.0.0.1"},
          {"bind_port", port},
          {"public_url", "https://cell.example/"},
          {"global_url", "https://api.quelby.example"},
          {"relay_url", "wss://relay.example"},
          {"relay_audience", "aud"},
          {"global_signing_keys", {{"k1", "K1"}}},
          {"accept_new_sessions", false},
          {"accept_agent_tunnels", false},
          {"migration_mode", "target"}};
}

// The coordinator's recovery election for the bootstrap, with its digest.
json recovery_answer_for(const json& bootstrap, const std::string& download_url) {
  // The digest is computed from the parsed configuration. value() throws on a bootstrap that does
  // not parse, which points at the fixture rather than at the recovery.
  auto config = records::read_bootstrap_config(bootstrap.dump()).value();
  // The generation, release, revision and schema version are written out a second time here and
  // must stay equal to those of recovery_bootstrap; only the Cell id and the digest follow the
  // argument.
  json target = {{"migration_id", kMigration},
                 {"cell_id", bootstrap["cell_id"]},
                 {"generation", 3},
                 {"runtime_release", "cell-2026.07.22"},
                 {"coordinator_revision", kRevision},
                 {"coordinator_schema_version", "2026-07-22.2"},
                 {"supervisor_config_digest", records::bootstrap_digest(config).value()}};
  return {{"target", target}, {"bootstrap", bootstrap}, {"readiness_nonce", kNonce}, {"downloadUrl", download_url}};
}

// Answers with the release, revision and schema version that the election names, so the recovery
// finds the right runtime although the fake installation puts nothing on disk.
std::expected<records::CurrentCellRuntime, foundation::NativeError> installed_runtime() {
  return records::CurrentCellRuntime{"cell-2026.07.22", kRevision, "2026-07-22.2", 0, 0, 0};
}

// The public members are the knobs of a test. The fakes' handlers read them through the captured
// fixture at each request, so a change takes effect without setting the handlers again.
class CellRecoveryTest : public test_support::BackupFakesTest {
 public:
  void SetUp() override {
    test_support::BackupFakesTest::SetUp();
    // The Cell to recover: generation 2 at the source; the recovery installs generation 3.
    std::filesystem::remove(cells_root() / "supervisor.json");
    state = prepared_recovery_state(kCellId);
    // The fake Cell's own port goes into the bootstrap, so that the restore is addressed to the
    // fake.
    bootstrap = recovery_bootstrap(kCellId, cell.server->port());
    download_path = "/backups/b1";
    coordinator.set([this](const StreamedRequest& r) { return coordinator_answer(r); });
    serve_download();
    // Only the restore path is answered with success. The /restart and /activate changes go to the
    // change_mode service and do not arrive here.
    cell.set([](const StreamedRequest& r) {
      if (r.path == "/v1/cell/management/backups/restore") return StreamedReply::json(200, R"({"restored":true})");
      return StreamedReply::json(404, "{}");
    });
  }

  // Also puts the default handler back after a refusal case has replaced it. The second argument,
  // 11, must be the one given to generated_sha256, which recomputes the digest of the same bytes
  // without keeping the body.
  void serve_download() {
    store.set([this](const StreamedRequest& r) {
      if (r.path != download_path || download_refused) return StreamedReply::json(404, "{}");
      return StreamedReply::generated_bytes(download_size, 11, download_chunked);
    });
  }

  // An empty download_url stands for the fake store's address plus download_path. A case that
  // fills it replaces the whole URL, which is how a plain http or a relative one reaches the
  // recovery.
  json recovery_answer() {
    return recovery_answer_for(bootstrap, download_url.empty() ? store_url() + download_path : download_url);
  }

  StreamedReply coordinator_answer(const StreamedRequest& r) {
    if (r.path == "/me/cell-hosting/recoveries") {
      if (prepare_refusal) return StreamedReply::json(409, *prepare_refusal);
      return StreamedReply::json(200, recovery_answer().dump());
    }
    // The path carries the elected migration id, so an advance of another migration falls through
    // to the 404.
    if (r.path == std::string("/me/cell-hosting/recoveries/") + kMigration + "/advance") {
      // Takes the front of the list and drops it below. With {"reconnect", "recovery_hold"} the
      // first advance answers "reconnect", the second "recovery_hold", and further ones
      // "recovery_hold" again because the list is empty.
      std::string next = advance_states.empty() ? "recovery_hold" : advance_states.front();
      if (!advance_states.empty()) advance_states.erase(advance_states.begin());
      return StreamedReply::json(200, json{{"migration", {{"state", next}}}}.dump());
    }
    return StreamedReply::json(404, "{}");
  }

  // The lambdas capture the fixture, so the services must not outlive it. All of them but
  // current_runtime append to steps, which is what the tests compare.
  CellRecoveryServices services() {
    CellRecoveryServices s;
    // A manual clock lets the waits between preparation attempts pass without real time, and a
    // test can read how far they moved it.
    s.clock = &clock;
    s.install_runtime = [this](const std::string&, const std::string&) -> std::expected<void, foundation::NativeError> {
      steps.push_back("install runtime");
      return {};
    };
    s.current_runtime = installed_runtime;
    // The supervisor installation leaves the elected configuration and the secrets in place.
    s.install_supervisor = [this](const records::CellSupervisorConfig& config,
                                  const records::CellSupervisorSecrets& given) -> std::expected<void, foundation::NativeError> {
      steps.push_back("install supervisor");
      // A copy is written, so that installed_generation can make the file on disk disagree with
      // the elected target; the "target mismatch" case depends on it.
      records::CellSupervisorConfig written = config;
      if (installed_generation) written.generation = *installed_generation;
      if (auto ok = write_cell_supervisor_config(written); !ok) return ok;
      return store_cell_secrets(config.cell_id, given);
    };
    s.change_mode = [this](const std::string& path) -> std::expected<void, foundation::NativeError> {
      steps.push_back("mode " + path);
      return {};
    };
    s.readiness_proof = [this](const std::string& migration, const std::string& nonce) {
      steps.push_back("proof " + migration + " " + nonce);
      return std::expected<json, foundation::NativeError>(json{{"proof", nonce}});
    };
    s.report_ready = [this](const json& proof, const records::ElectionTarget&) -> std::expected<void, foundation::NativeError> {
      steps.push_back("ready " + proof.dump());
      return {};
    };
    s.report_active = [this](const records::ElectionTarget&) -> std::expected<void, foundation::NativeError> {
      steps.push_back("active");
      return {};
    };
    return s;
  }

  // The restore command's services on host_1, the Cell discovered being the state's, the hosting
  // view answering the stored phase.
  CellRestoreServices restore_services() {
    // lock_setup is left unset here; a test that uses these services supplies its own.
    CellRestoreServices restore;
    restore.hosting_view = [this]() -> std::expected<std::string, foundation::NativeError> {
      // The phase comes from the disk and not from the fixture's state, because the command works
      // on the state it loads and stores itself.
      return json{{"phase", stored_phase()}}.dump();
    };
    restore.enrolled_host = [] { return std::expected<std::string, foundation::NativeError>("host_1"); };
    restore.discover_cell = [this](const records::CellCoordinatorCall&) {
      return std::expected<records::CellAssignment, foundation::NativeError>(state.source_assignment);
    };
    restore.recovery = services();
    return restore;
  }

  // Works on the fixture's own state, so after a run state.phase shows where it stopped, and a
  // second run starts from there unless the test resets it.
  std::expected<void, foundation::NativeError> recover() {
    CellRecoveryRun run{base(), kToken, kBackupId, kRecoveryKey};
    return run_cell_recovery(state, run, services());
  }

  // An absent state and one that cannot be loaded both read as "none".
  std::string stored_phase() const {
    auto stored = records::load_setup_state();
    return stored && *stored ? (*stored)->phase : "none";
  }

  records::CellSetupState state;
  json bootstrap;
  platform::ManualClock clock;
  std::vector<std::string> steps;
  std::string download_path;
  std::string download_url;
  // An odd size, so a relay that works in even blocks ends on a partial one: 5242883 bytes in
  // blocks of 64 KiB leave 3 bytes over.
  std::uint64_t download_size = 5 * 1024 * 1024 + 3;
  bool download_chunked = false;
  bool download_refused = false;
  std::optional<std::string> prepare_refusal;
  std::optional<std::uint64_t> installed_generation;
  // The two advances of a full run: the first has to answer "reconnect" for the generation to
  // count as committed, the second "recovery_hold" for it to count as certified.
  std::vector<std::string> advance_states{"reconnect", "recovery_hold"};
};

TEST_F(CellRecoveryTest, BackupFlowsIntoTheRestoredCellAndTheKeyGoesOnlyThere) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "download without a length" : "download with a length");
    download_chunked = chunked;
    advance_states = {"reconnect", "recovery_hold"};
    steps.clear();
    // The first round leaves the state at recovery_hold, so the second is set back to the first
    // step.
    state.phase = "recovery_prepared";
    auto secrets = records::test_support::complete_test_secrets();
    // A recognizable token, looked for below in the restore's Authorization header and in the
    // preparation body.
    secrets.management_token = std::string(40, 'n');
    ASSERT_TRUE(store_cell_secrets(kCellId, secrets));
    // The fake keeps its requests across both rounds, so only the growth is compared.
    const std::size_t cell_before = cell.requests().size();

    auto recovered = recover();
    ASSERT_TRUE(recovered) << recovered.error().text;
    EXPECT_EQ(state.phase, "recovery_hold");
    EXPECT_EQ(stored_phase(), "recovery_hold");
    EXPECT_EQ(state.migration_id, kMigration);
    EXPECT_EQ(state.readiness_nonce, kNonce);

    auto restores = cell.requests();
    ASSERT_EQ(restores.size() - cell_before, 1u);
    const StreamedRequest& restore = restores.back();
    EXPECT_EQ(restore.method, "POST");
    EXPECT_EQ(restore.path, "/v1/cell/management/backups/restore");
    EXPECT_EQ(restore.body_size, download_size);
    EXPECT_EQ(restore.body_sha256, testing::generated_sha256(download_size, 11));
    // The framing is passed on: a download without a length goes to the Cell chunked, one with a
    // length does not.
    EXPECT_EQ(restore.chunked, chunked);
    EXPECT_EQ(restore.header("Authorization"), "Bearer " + std::string(40, 'n'));
    EXPECT_EQ(restore.header("X-Quelby-Recovery-Key"), kRecoveryKey);
    EXPECT_EQ(restore.header("Content-Type"), "application/vnd.quelby.cell-backup-v1");
    const std::string proof_step = std::string("proof mig_recover-1 ") + kNonce;
    const std::string ready_step = std::string(R"(ready {"proof":")") + kNonce + "\"}";
    // Readiness is proven and reported twice, once for the freshly installed supervisor and again
    // after the /restart that follows the restore. Activation comes only after the second proof.
    EXPECT_EQ(steps, (std::vector<std::string>{"install runtime", "install supervisor", proof_step, ready_step, "mode /restart",
                                               proof_step, ready_step,
                                               "mode /activate", "active"}));
  }
  // The key travels in no other request.
  for (const auto* fake : {&coordinator, &store}) {
    for (const auto& r : fake->requests()) {
      EXPECT_THAT(r.body_prefix, ::testing::Not(HasSubstr(kRecoveryKey))) << r.target;
      EXPECT_THAT(r.target, ::testing::Not(HasSubstr(kRecoveryKey)));
      for (const auto& [n, v] : r.headers) EXPECT_THAT(v, ::testing::Not(HasSubstr(kRecoveryKey))) << n;
      // The download address is whatever the coordinator's answer names, so no Authorization
      // header may go along to that host.
      if (fake == &store) {
        EXPECT_FALSE(r.header("Authorization")) << r.target;
      }
    }
  }
  // Compared as exact text with the keys in alphabetical order, so a field added to or dropped
  // from the preparation shows up here.
  auto prepare = coordinator.requests().front();
  EXPECT_EQ(prepare.body_prefix,
            R"({"bind_port":19466,"cell_public_key":"cell-public","coordinator_revision":")" + std::string(kRevision) +
                R"(","coordinator_schema_version":"2026-07-22.2","expected_cell_id":"cell_alpha-1",)"
                R"("expected_generation":2,"host_id":"host_1","management_token":")" + std::string(40, 'n') + R"(",)"
                R"("migration_public_key":"migration-public","recovery_backup_id":")" +
                kBackupId + R"(","runtime_release":"cell-2026.07.22"})");
  // Index 1 is the first advance, because the preparation was answered at its first attempt and is
  // request 0.
  EXPECT_EQ(coordinator.requests()[1].body_prefix, R"({"target_active":true})");
}

// Each case breaks one thing, and the run must stop with the phase of that step stored, so that a
// later run knows where it stood.
TEST_F(CellRecoveryTest, RefusalsStopAtTheirStepAndKeepThePhase) {
  // A 4 MiB download framed or not, and broken off or not: a cut must never pass for a whole backup.
  auto download_answer = [](bool chunked, bool close_delimited, std::optional<std::uint64_t> cut,
                            std::uint64_t size = 4 << 20) {
    // Captured by value, since the handler runs long after the arguments of the enclosing lambda
    // are gone.
    return [=](CellRecoveryTest& t) {
      t.store.set([=](const StreamedRequest&) {
        auto reply = StreamedReply::generated_bytes(size, 11, chunked);
        // Without chunks and without a length only the closed connection marks the end, and a cut
        // then looks like a complete body. That is why even the uncut "download without framing"
        // case expects a failure.
        reply.close_delimited = close_delimited;
        reply.cut_after = cut;
        return reply;
      });
    };
  };
  // expected is searched for in the error text, and an empty one accepts whatever failure comes.
  // phase is what the disk must hold afterwards, and download_requested tells whether the store
  // saw a request.
  struct Case {
    std::string name;
    std::function<void(CellRecoveryTest&)> arrange;
    std::string expected;
    std::string phase;
    bool download_requested;
  };
  // The first three fail on the URL or the generation, before the store is asked, and leave
  // recovery_runtime_installed. The others have already stored restoring_backup and requested the
  // download, "target mismatch" included.
  const std::vector<Case> cases = {
      {"http download", [](CellRecoveryTest& t) { t.download_url = "http://127.0.0.1:9/backups/b1"; },
       "Vizavuru Dizo recovery download must use HTTPS", "recovery_runtime_installed", false},
      {"download not a url", [](CellRecoveryTest& t) { t.download_url = "backups/b1"; },
       "Vudedo returned an invalid Cell recovery URL", "recovery_runtime_installed", false},
      {"misbound generation", [](CellRecoveryTest& t) { t.state.source_assignment.generation = 3; }, "",
       "recovery_runtime_installed", false},
      {"target mismatch", [](CellRecoveryTest& t) { t.installed_generation = 4; },
       "Local recovery target no longer matches Vudedo", "restoring_backup", true},
      {"download 404", [](CellRecoveryTest& t) { t.download_refused = true; },
       "Encrypted Cell backup download returned 404 [host_error:server_refused:404]", "restoring_backup", true},
      {"download cut short", download_answer(false, false, 100000), "download encrypted Cell backup: ",
       "restoring_backup", true},
      {"chunked download cut short", download_answer(true, false, 100000), "download encrypted Cell backup: ",
       "restoring_backup", true},
      {"download without framing cut short", download_answer(false, true, 100000), "download encrypted Cell backup: ",
       "restoring_backup", true},
      {"download without framing", download_answer(false, true, std::nullopt), "download encrypted Cell backup: ",
       "restoring_backup", true},
      {"empty download without framing", download_answer(false, true, std::nullopt, 0),
       "download encrypted Cell backup: ", "restoring_backup", true},
      {"download redirected to http",
       [](CellRecoveryTest& t) {
         // The redirect leads to the fake Cell, so the request count compared at the end of the
         // loop would also show a redirect that was followed.
         t.store.set([&t](const StreamedRequest&) {
           StreamedReply reply = StreamedReply::json(302, "");
           reply.headers.emplace_back("Location", t.cell.server->base_url() + "/backups/b1");
           return reply;
         });
       },
       "download encrypted Cell backup: ", "restoring_backup", true},
      {"not committed", [](CellRecoveryTest& t) { t.advance_states = {"recovery_hold"}; },
       "Recovered Vizavuru Dizo generation did not commit", "restoring_backup", true},
      {"not certified", [](CellRecoveryTest& t) { t.advance_states = {"reconnect", "reconnect"}; },
       "Recovered Vizavuru Dizo did not certify", "restoring_backup", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the previous case arranged; the knobs, the store's handler and the state are
    // shared by the whole loop.
    download_url.clear();
    download_refused = false;
    serve_download();
    installed_generation.reset();
    advance_states = {"reconnect", "recovery_hold"};
    state.source_assignment.generation = 2;
    state.phase = "recovery_prepared";
    ASSERT_TRUE(store_cell_secrets(kCellId, records::test_support::complete_test_secrets()));
    // Runs after the defaults are back, so that the case's change is the one that stands.
    c.arrange(*this);
    const std::size_t cell_before = cell.requests().size();
    const std::size_t store_before = store.requests().size();
    auto recovered = recover();
    ASSERT_FALSE(recovered);
    if (!c.expected.empty()) {
      EXPECT_THAT(recovered.error().text, HasSubstr(c.expected));
    }
    EXPECT_EQ(stored_phase(), c.phase);
    EXPECT_EQ(store.requests().size() > store_before, c.download_requested);
    // The restore did not reach the Cell whole (the fake records only whole bodies).
    if (c.name == "target mismatch" || c.name.find("download") != std::string::npos) {
      EXPECT_EQ(cell.requests().size(), cell_before);
    }
  }
}

// The offline answer is repeated until two minutes of clock time have passed. 61 requests are one
// at the start and one after each of 60 waits, which fits a wait of two seconds: 60 times 2 is
// 120.
TEST_F(CellRecoveryTest, PreparationIsAskedAgainOnlyForAnOfflineOrOutdatedHostWithinTwoMinutes) {
  prepare_refusal = R"({"code":"cell_host_offline"})";
  const auto started = clock.now_steady();
  auto recovered = recover();
  ASSERT_FALSE(recovered);
  EXPECT_THAT(recovered.error().text, HasSubstr("409"));
  // Nothing else has called the coordinator so far in this test, so its request count is the
  // number of attempts.
  auto attempts = coordinator.requests().size();
  EXPECT_EQ(attempts, 61u);
  EXPECT_GE(clock.now_steady() - started, std::chrono::seconds(120));

  // The status stays 409 and only the code in the body changes, which shows that asking again
  // hangs on the code and not on the status.
  prepare_refusal = R"({"code":"cell_recovery_denied"})";
  auto denied = recover();
  ASSERT_FALSE(denied);
  EXPECT_EQ(coordinator.requests().size(), attempts + 1);
}

// One setup walked through the command in order. Each call relies on what the one before left on
// disk, so the blocks cannot be rearranged.
TEST_F(CellRecoveryTest, RestoreCommandPreparesResumesAndRecordsFailures) {
  std::filesystem::remove(cells_root() / "setup.json");
  std::mutex lock;
  CellRestoreServices restore = restore_services();
  restore.lock_setup = [&]() -> std::expected<std::shared_ptr<void>, foundation::NativeError> {
    lock.lock();
    // A shared_ptr built from nullptr and a deleter still runs the deleter when its last copy
    // goes, so the mutex stays locked for as long as the command keeps the handle.
    return std::shared_ptr<void>(nullptr, [&](void*) { lock.unlock(); });
  };
  // Blanks in front and a newline behind, as a pasted code may have. The command must drop them
  // and the prefix, since the bare key is what is compared with the stored one later.
  const std::string code = std::string("  QUELBY1-") + kRecoveryKey + "\n";

  // A mistyped code is answered before the lock and before the session: it waits behind nothing.
  {
    int lock_calls = 0;
    CellRestoreServices busy = restore;
    busy.lock_setup = [&]() -> std::expected<std::shared_ptr<void>, foundation::NativeError> {
      ++lock_calls;
      return std::unexpected(foundation::NativeError::plain("another setup holds the lock"));
    };
    auto mistyped = cell_backup_restore_hosted(busy, base(), kBackupId, std::string("QUELBY2-") + kRecoveryKey);
    ASSERT_FALSE(mistyped);
    EXPECT_EQ(mistyped.error(), "Recovery code must start with QUELBY1-");
    EXPECT_EQ(lock_calls, 0);
  }

  // No session exists until sign_in() below, and the well-formed code now gets past the check that
  // stopped the mistyped one.
  auto signed_out = cell_backup_restore_hosted(restore, base(), kBackupId, code);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "Sign in before recovering your Vizavuru Dizo");
  sign_in();

  // Without a setup state, the keys of a Cell that this computer still serves are never replaced.
  const records::CellSupervisorSecrets kept = records::test_support::complete_test_secrets();
  ASSERT_TRUE(store_cell_secrets(kCellId, kept));
  ASSERT_TRUE(write_cell_supervisor_config(valid_supervisor_config(kCellId)));
  auto kept_keys = cell_backup_restore_hosted(restore, base(), kBackupId, code);
  ASSERT_FALSE(kept_keys);
  EXPECT_THAT(kept_keys.error(), HasSubstr("already keeps the keys"));
  EXPECT_EQ(load_cell_secrets(kCellId).value().management_token, kept.management_token);
  // The refusal must come before a setup state is stored; one left here would turn the next call
  // into a resume.
  EXPECT_FALSE(records::load_setup_state().value());
  // Without this configuration the Cell no longer counts as served here, and the same stored keys
  // may be replaced by the next call.
  std::filesystem::remove(cells_root() / "supervisor.json");

  // A new recovery that fails at the first advance: the failure is recorded, the phase kept.
  advance_states = {"recovery_hold"};
  auto failed = cell_backup_restore_hosted(restore, base(), kBackupId, code);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Recovered Vizavuru Dizo generation did not commit");
  // The result holds an optional inside an expected, hence the two dereferences; auto copies the
  // state out before the temporary ends.
  auto recorded = **records::load_setup_state();
  EXPECT_EQ(recorded.phase, "restoring_backup");
  EXPECT_EQ(recorded.error_code, "native.cell_setup.recovered_not_committed");
  EXPECT_EQ(load_cell_secrets(kCellId).value().backup_root_key, kRecoveryKey);

  // Another recovery code, or another host, may not take the state over.
  std::string other_key(kRecoveryKey);
  // One changed character leaves the prefix and the length valid, so the refusal comes from
  // comparing the keys and not from the format check.
  other_key[0] = 'B';
  auto mismatch = cell_backup_restore_hosted(restore, base(), kBackupId, "QUELBY1-" + other_key);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "This in-progress Cell setup uses another recovery code");
  auto other_host = restore;
  other_host.enrolled_host = [] { return std::expected<std::string, foundation::NativeError>("host_2"); };
  auto foreign = cell_backup_restore_hosted(other_host, base(), kBackupId, code);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "Vizavuru Dizo recovery belongs to another Host enrollment");

  // The same code resumes from the first step and completes.
  advance_states = {"reconnect", "recovery_hold"};
  steps.clear();
  auto resumed = cell_backup_restore_hosted(restore, base(), kBackupId, code);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(*resumed, R"({"phase":"recovery_hold"})");
  EXPECT_EQ(steps.front(), "install runtime");
  // A completed run clears the failure recorded by the earlier one.
  EXPECT_FALSE((*records::load_setup_state())->error_code);
}

// A recovery killed before each of its stored phases (the prepared state, the runtime, the election,
// the restore, the hold) or while the elected supervisor is written: the same code run again
// resumes it to the hold, with the recovery's keys and configuration and no temporaries left.
TEST_F(CellRecoveryTest, ARecoveryKilledAtAnyStepIsFinishedByTheNextRun) {
  std::filesystem::remove(cells_root() / "setup.json");
  CellRestoreServices restore = restore_services();
  restore.lock_setup = [] { return std::expected<std::shared_ptr<void>, foundation::NativeError>(nullptr); };
  const std::string code = std::string("QUELBY1-") + kRecoveryKey;
  sign_in();
  // nth counts the renames onto file within one run, and phase_left is the phase on disk once the
  // process has been killed there.
  struct Case {
    int nth;
    std::string file;
    std::string phase_left;
  };
  // The phase left is that of the write before. Killed at the second setup.json rename, the state
  // still says recovery_prepared, from the first. supervisor.json is written between the fourth
  // and the fifth, so its case and the fifth both leave recovery_elected.
  const std::vector<Case> cases = {
      {1, "setup.json", "none"},
      {2, "setup.json", "recovery_prepared"},
      {3, "setup.json", "recovery_installing_runtime"},
      {4, "setup.json", "recovery_runtime_installed"},
      {1, "supervisor.json", "recovery_elected"},
      {5, "setup.json", "recovery_elected"},
      {6, "setup.json", "restoring_backup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + std::to_string(c.nth));
    // A supervisor.json left by the previous case would make the Cell look served here, and a
    // setup.json would turn the killed run into a resume.
    std::filesystem::remove(cells_root() / "setup.json");
    std::filesystem::remove(cells_root() / "supervisor.json");
    advance_states = {"reconnect", "recovery_hold"};
    ASSERT_TRUE(quelby::testing::run_killed_at_rename(
        c.nth, c.file, [&] { (void)cell_backup_restore_hosted(restore, base(), kBackupId, code); }));
    EXPECT_EQ(stored_phase(), c.phase_left);

    // The killed run may have used up advance answers, so the list is filled again for the resume.
    advance_states = {"reconnect", "recovery_hold"};
    auto resumed = cell_backup_restore_hosted(restore, base(), kBackupId, code);
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(*resumed, R"({"phase":"recovery_hold"})");
    auto stored = **records::load_setup_state();
    EXPECT_EQ(stored.migration_id, kMigration);
    EXPECT_FALSE(stored.error_code);
    EXPECT_EQ(load_cell_secrets(kCellId).value().backup_root_key, kRecoveryKey);
    auto config = load_cell_supervisor_config();
    ASSERT_TRUE(config) << config.error().text;
    EXPECT_EQ(config->generation, 3u);
    for (const auto& entry : std::filesystem::directory_iterator(cells_root()))
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

// The relay keeps nothing whole: a 256 MiB recovery in a child keeps its peak resident size low.
TEST_F(CellRecoveryTest, LargeRecoveryStreamKeepsThePeakResidentSizeSmall) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory makes the figure meaningless";
#endif
  download_size = 256ull << 20;
  download_chunked = true;
  // The recovery runs in a child, so its peak is measured apart from the fakes, which stay in this
  // process and have their requests read below.
  auto peak = test_support::run_in_child_with_peak([this] {
    auto recovered = recover();
    return recovered ? std::string("ok") : recovered.error().text;
  });
  ASSERT_EQ(peak.outcome, "ok");
  // A quarter of the 256 MiB body is already 64 MiB, so a relay that held even that much at once
  // would miss this bound.
  EXPECT_LT(peak.peak_kib, 64ull * 1024);
  auto restore = cell.requests().back();
  EXPECT_EQ(restore.body_size, download_size);
  EXPECT_EQ(restore.body_sha256, testing::generated_sha256(download_size, 11));
}

// End to end with the real supervisor: the elected configuration is installed as a scheduled task
// whose supervisor runs the stand-in Cell runtime, which proves readiness, takes the restored
// backup whole and is restarted and activated through the supervisor's pipe.
class RecoveryWithSupervisorTest : public test_support::BackupFakesOn<test_support::StandInCellTest> {
 public:
  using Base = test_support::BackupFakesOn<test_support::StandInCellTest>;
  void SetUp() override {
    Base::SetUp();
    std::filesystem::remove(cells_root() / "supervisor.json");
    // The release and the revision must be those that the bootstrap and installed_runtime() name.
    // The script line delays readiness, so the recovery has to wait for the runtime.
    install_runtime("cell-2026.07.22", kRevision, "ready-after-ms 100\n");
  }
  void TearDown() override {
    // The supervisor the task started must not outlive the test.
    if (auto name = supervisor_task_name()) (void)platform::end_task(*name);
    Base::TearDown();
  }
};

TEST_F(RecoveryWithSupervisorTest, RestoredBytesEqualTheDownload) {
  const std::uint64_t size = 3 * 1024 * 1024 + 5;
  const json answer = recovery_answer_for(recovery_bootstrap(kCellId, port_), store_url() + "/backups/b1");
  std::vector<std::string> advances = {"reconnect", "recovery_hold"};
  std::mutex advances_mutex;
  coordinator.set([&](const StreamedRequest& r) {
    if (r.path == "/me/cell-hosting/recoveries") return StreamedReply::json(200, answer.dump());
    std::lock_guard lock(advances_mutex);
    // Unlike the first fixture, an exhausted list answers "none" here, so an advance beyond the
    // expected two does not pass as a hold.
    std::string next = advances.empty() ? "none" : advances.front();
    if (!advances.empty()) advances.erase(advances.begin());
    return StreamedReply::json(200, json{{"migration", {{"state", next}}}}.dump());
  });
  store.set([size](const StreamedRequest&) { return StreamedReply::generated_bytes(size, 5, true); });

  records::CellSetupState state = prepared_recovery_state(kCellId);

  std::vector<std::string> reports;
  // The supervisor installation, the mode changes and the readiness proof are left unset, which
  // leaves those steps to the real supervisor.
  CellRecoveryServices services;
  services.install_runtime = [](const std::string&, const std::string&) -> std::expected<void, foundation::NativeError> {
    return {};
  };
  services.current_runtime = installed_runtime;
  services.report_ready = [&](const json& proof, const records::ElectionTarget&) -> std::expected<void, foundation::NativeError> {
    reports.push_back("ready " + proof.value("proof", std::string()));
    return {};
  };
  services.report_active = [&](const records::ElectionTarget&) -> std::expected<void, foundation::NativeError> {
    reports.push_back("active");
    return {};
  };
  auto recovered = run_cell_recovery(state, {base(), kToken, kBackupId, kRecoveryKey}, services);
  ASSERT_TRUE(recovered) << recovered.error().text;
  EXPECT_EQ(state.phase, "recovery_hold");
  EXPECT_EQ(reports, (std::vector<std::string>{"ready stand-in-ready", "ready stand-in-ready", "active"}));

  const std::string restored = test_support::slurp(cells_root() / "instances" / kCellId / "data" / "stand-in-restored.txt");
  EXPECT_EQ(restored, std::to_string(size) + " " + testing::generated_sha256(size, 5) + " " + kRecoveryKey + "\n");
}

}  // namespace
}  // namespace quelby::cell
