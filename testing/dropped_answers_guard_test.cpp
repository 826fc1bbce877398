// A guard over what drops an enrolment answer once its one-time grant is spent. The controller gives
// the answer only once: an answer dropped where nothing judged it (an engine ended by a signal or
// failing without a reason, a key that did not read, a full disk) is a grant lost, and the owner must
// ask an administrator for a new one. So an answer goes only where a check refused it; each place
// that drops one, and each place that makes the refusals that do, is listed here with why it is a
// refusal and not a failure. A new one fails this guard until it is listed so, and a listed one that
// is gone fails it too.
#include <gtest/gtest.h>

#include <string>

#include "testing/guard_verdict.hpp"

namespace QUELBY_FILE_SCOPE {

bool in_sorvaned(const std::filesystem::path& relative) {
  const std::string path = relative.generic_string();
  return path.starts_with("sorvaned/") && !path.ends_with("_test.cpp");
}

TEST(DroppedAnswers, EveryPlaceThatDropsAnAnswerOrRefusesOneIsListedWithWhyItIsARefusal) {
  const std::string commands = "sorvaned/cmd/commands.cpp";
  const std::string dataplane = "sorvaned/internal/dataplane.cpp";
  const std::string store = "sorvaned/internal/node_store.cpp";
  const quelby::testing::AllowedPlaces allowed = {
      {{commands, "(void)forget_enrollment_answer(state_dir, pending);"},
       "only under an error of kind engine_refused: the engine ended of itself and named what it refuses"},
      {{commands, "wrap(std::string(\"refuse the controller's enrollment answer (\") + grant_spent + \")\", r.error()));"},
       "the refusal said for the engine's refusal above"},
      {{commands, "return failed(wrap(std::string(\"refuse the controller's enrollment answer (\") + grant_spent + \")\", checked.error()));"},
       "only under an error of kind answer_refused: the answer itself fails the daemon's checks, before it is kept (an "
       "answer set aside for this grant goes back in place)"},
      {{dataplane, "return std::unexpected(Error{\"the engine refused the derived engine file: \" + *reason, ErrorKind::engine_refused});"},
       "after the engine's run ended of itself (no signal, no bound reached) and its error line was read"},
      {{store, "if (auto r = check_enrollment_bundle(b, *key); !r) return std::unexpected(Error{r.error().text, ErrorKind::answer_refused});"},
       "the bundle's own checks, on a key already read: the same answer fails them at every run"},
      {{store, "Status forget_enrollment_answer(const fs::path& dir, PendingEnrollment& p) {"}, "its definition"},
      {{store, "if (auto r = forget_enrollment_answer(dir, p); !r) {"},
       "in set_aside_unjudged_answer, once the whole record is kept as a flushed copy: nothing is dropped"},
      {{"sorvaned/internal/node_store.hpp", "Status forget_enrollment_answer(const std::filesystem::path& dir, PendingEnrollment& pending);"},
       "its declaration"},
  };
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE, in_sorvaned, allowed, quelby::testing::lines_taken_by([](const std::string& line) {
        const std::string code = quelby::testing::code_of(line);
        return code.find("forget_enrollment_answer(") != std::string::npos ||
               code.find("ErrorKind::engine_refused}") != std::string::npos ||
               code.find("ErrorKind::answer_refused}") != std::string::npos ||
               code.find("refuse the controller's enrollment answer") != std::string::npos;
      }),
      0, "a place that drops an enrolment answer or makes a refusal that does, not yet listed with why it is a refusal",
      quelby::testing::MatchIn::code);
}

// The same for what installs node material from the controller: only after the engine itself took
// the engine file it gives. An enrolment answer installed unchecked (as the service's start once
// finished a kept one) leaves a node the engine refuses at every start, where enroll would have
// dropped it and let a new grant enrol; a renewal or profile installed unchecked replaces a running
// node's files with ones the engine refuses. Each place that installs is listed with the check it
// runs first.
TEST(DroppedAnswers, EveryPlaceThatInstallsNodeMaterialRunsTheEnginesCheckFirst) {
  const std::string commands = "sorvaned/cmd/commands.cpp";
  const std::string run = "sorvaned/cmd/run.cpp";
  const std::string store = "sorvaned/internal/node_store.cpp";
  const std::string header = "sorvaned/internal/node_store.hpp";
  const quelby::testing::AllowedPlaces allowed = {
      {{commands, "auto installed = finish_enrollment(state_dir, pending, now_utc());"},
       "in install_answer, after engine_takes_answer passed; enroll and the service's start both install through it"},
      {{run, "auto installed = install_profile_status(dir, now, *status, engine_check(dir));"}, "with the engine's check"},
      {{run, "auto installed = install_renewal(dir, now, *bundle, engine_check(dir));"}, "with the engine's check"},
      {{store, "Result<Metadata> finish_enrollment(const fs::path& dir, const PendingEnrollment& p, Time now) {"},
       "its definition"},
      {{store, "Result<Metadata> install_enrollment(const fs::path& dir, const std::string& controller_url,"},
       "its definition; the daemon never calls it (tests install a node with it directly)"},
      {{store, "Result<Metadata> install_renewal(const fs::path& dir, Time now, const Bundle& b, const EngineCheck& engine_check) {"},
       "its definition"},
      {{store, "Result<Metadata> install_profile_bundle(const fs::path& dir, std::string_view profile, const std::string& hash,"},
       "its definition; the daemon never calls it"},
      {{store, "Result<Metadata> install_profile_status(const fs::path& dir, Time now, const NodeStatus& s,"},
       "its definition"},
      {{header, "Result<Metadata> finish_enrollment(const std::filesystem::path& dir, const PendingEnrollment& pending, Time now);"},
       "its declaration"},
      {{header, "Result<Metadata> install_enrollment(const std::filesystem::path& dir, const std::string& controller_url,"},
       "its declaration"},
      {{header, "Result<Metadata> install_renewal(const std::filesystem::path& dir, Time now, const Bundle& bundle,"},
       "its declaration"},
      {{header, "Result<Metadata> install_profile_bundle(const std::filesystem::path& dir, std::string_view profile,"},
       "its declaration"},
      {{header, "Result<Metadata> install_profile_status(const std::filesystem::path& dir, Time now, const NodeStatus& status,"},
       "its declaration"},
  };
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE, in_sorvaned, allowed, quelby::testing::lines_taken_by([](const std::string& line) {
        const std::string code = quelby::testing::code_of(line);
        for (const char* installer :
             {"finish_enrollment(", "install_enrollment(", "install_renewal(", "install_profile_bundle(", "install_profile_status("}) {
          if (code.find(installer) != std::string::npos) return true;
        }
        return false;
      }),
      0, "a place that installs node material, not yet listed with the engine's check it runs first",
      quelby::testing::MatchIn::code);
}

// The space an enrolment holds on the disk for the answer before it spends the grant is given back
// however the run ends: one held after a refused answer or a failed controller call stayed until
// the next enrolment. Each place that holds it is listed with what gives it back.
TEST(DroppedAnswers, EverySpaceHeldForAnAnswerIsGivenBackWhenTheRunEnds) {
  const quelby::testing::AllowedPlaces allowed = {
      {{"sorvaned/cmd/commands.cpp", "auto pending = begin_enrollment(state_dir, client_flags.controller_url, ca.value_or(\"\"), *grant);"},
       "below the ReserveGivenBack of enroll, which gives the space back however the run ends"},
      {{"sorvaned/internal/node_store.cpp", "if (auto r = write_exclusive(reserve, std::string(enrollment_reserve_bytes, '\\0'), private_mode); !r) {"},
       "inside begin_enrollment, whose callers give it back"},
      {{"sorvaned/internal/node_store.cpp", "Result<PendingEnrollment> begin_enrollment(const fs::path& dir, const std::string& controller_url,"},
       "its definition"},
      {{"sorvaned/internal/node_store.hpp", "Result<PendingEnrollment> begin_enrollment(const std::filesystem::path& dir, const std::string& controller_url,"},
       "its declaration"},
  };
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE, in_sorvaned, allowed, quelby::testing::lines_taken_by([](const std::string& line) {
        const std::string code = quelby::testing::code_of(line);
        return code.find("begin_enrollment(") != std::string::npos ||
               code.find("enrollment_reserve_bytes,") != std::string::npos;
      }),
      0, "a place that holds space for an enrolment answer, not yet listed with what gives it back",
      quelby::testing::MatchIn::code);
}

// What a command says where no node is installed over a kept answer: the commands read the node's
// record through installed_node, which says the answer is kept and what finishes it, where "node.json
// is not there" alone left the owner without the way on. Each other reading is listed with why a
// kept answer cannot be what it meets.
TEST(KeptAnswers, EveryCommandReadingTheNodeRecordSaysWhatFinishesAKeptAnswer) {
  const std::string commands = "sorvaned/cmd/commands.cpp";
  const quelby::testing::AllowedPlaces allowed = {
      {{commands, "auto installed = load_metadata(state_dir);"}, "inside installed_node"},
      {{commands, "auto metadata = load_metadata(state_dir);"},
       "inside load_client: its callers (status, after installed_node; the service's start, after it finished a kept "
       "answer) meet none"},
      {{"sorvaned/cmd/run.cpp", "auto loaded = load_metadata(dir);"}, "the running node's record, between two synchronizations"},
  };
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE,
      [](const std::filesystem::path& relative) {
        const std::string path = relative.generic_string();
        return path.starts_with("sorvaned/cmd/") && !path.ends_with("_test.cpp");
      },
      allowed, quelby::testing::lines_taken_by([](const std::string& line) {
        return quelby::testing::code_of(line).find("load_metadata(") != std::string::npos;
      }),
      0, "a command that reads the node's record, not through installed_node nor listed with why",
      quelby::testing::MatchIn::code);
}

}  // namespace
