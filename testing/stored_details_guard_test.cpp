// A guard over the tree: a detail that another process wrote (a status file, an install report, a
// failure record, a supervisor's or a daemon's answer) reaches the owner only through
// host/foundation/shown_detail (a coded message rebuilt from the catalog, or the writer's own text
// quoted, cleaned and cut), so that whatever wrote it cannot put its own words on the owner's screen
// as the Host's. Every line that reads a stored detail's code or parameters, or a "detail", "error"
// or "message" member of a parsed answer, is listed here with what it does; a new one fails this
// test until it goes through shown_detail or is listed with why it shows nothing of the kind.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "testing/source_lines.hpp"

namespace {

namespace fs = std::filesystem;
using quelby::testing::AllowedPlaces;

const std::string through = "shown through shown_detail";

// A read (never a write) of a stored detail's code or parameters, or of a detail member of a parsed
// answer.
bool reads_a_stored_detail(const std::string& line) {
  const std::string code = quelby::testing::code_of(line);
  static const std::regex member(R"re((\.|->)(detail|error)_(code|params)\b(?!\s*=([^=]|$))(?!\.(reset|clear)\(\)))re");
  static const std::regex answer_member(R"re((find|value|at|contains)\("(detail|error|message)"|\["(detail|error|message)"\](?!\s*=[^=]))re");
  return std::regex_search(code, member) || std::regex_search(code, answer_member);
}

const AllowedPlaces allowed = {
    // The records another process writes, each shown through shown_detail.
    {{"host/cell/supervisor_client.cpp", "shown_detail(status->detail_code"},
     through + ": the supervisor's answer over its pipe (its writer answered, so it runs)"},
    {{"host/cell/supervisor_client.cpp", "shown_detail(stored->detail_code"},
     through + ": the supervisor's status file while a supervisor of this account serves its pipe; with none "
               "serving it, the file's detail is not shown at all (the Host's own \"not reachable\" instead)"},
    {{"host/packs/pack_install.hpp", "shown_detail(stored->detail_code"},
     through + ": the runtime packs' install reports (Exo, MLX training)"},
    {{"host/cell/cell_runtime.cpp", "shown_detail(report->detail_code"},
     through + ": the Cell runtime's install report"},
    {{"host/cell/cell_setup.cpp", "shown_detail(s.error_code"},
     through + ": the setup state's stored failure, written by whichever Host process ran the last step"},
    {{"host/common/daemon_update_status.cpp", "shown_detail(record->detail_code"},
     through + ": the daemon update failure record"},
    {{"host/care/panestream.cpp", "answer.find(\"detail\")"},
     "the host daemon's answer about screen sharing: its text goes through shown_detail (daemon_text)"},
    {{"host/care/panestream.cpp", "answer.find(\"error\")"}, "the same"},
    {{"host/computers/linux_image_tasks.cpp", "replaced->find(\"detail\")"},
     "the host daemon's word on a kept image: quoted through shown_detail inside the Host's sentence"},
    // Read, never shown as it stands.
    {{"host/packs/voice_files.cpp", "file.contains(\"detail\")"},
     "the voice state: only the supervisor's three exact held-port codes, rebuilt with checked parameters "
     "(held_port_detail), while its writer runs; a stricter rule than shown_detail's"},
    {{"host/packs/voice_files.cpp", "held_port_detail(file[\"detail\"])"}, "the same"},
    {{"host/records/daemon_update.cpp", "f.detail_code, f.detail_params"},
     "the failure copied into its event record; what is shown of it is shown_detail's"},
    {{"host/records/cell_migration.cpp", "transfer.error_code"},
     "the coordinator's code of a failed transfer, a parameter of the Host's own message; it goes into the setup "
     "state, whose failure is shown through shown_detail (parameters cleaned and cut)"},
    // The coordinator's answers to this process's own requests: codes compared with known ones, or
    // the answer's text judged by the account messages' own table; no record another process wrote.
    {{"host/agents/host_agent.cpp", "error.detail_code =="}, "compared with known codes, nothing shown"},
    {{"host/clients/agent_calls.cpp", "error.detail_code =="}, "compared with known codes, nothing shown"},
    {{"host/common/account_messages.cpp", "error.detail_code"},
     "the coordinator's answer to a request of this process, shown through the account messages' table"},
    {{"host/clients/api_error.cpp", "error.detail_code"}, "the coordinator's answer, parsed into its error"},
    {{"host/diagnostics/delivery.cpp", "error.detail_code"}, "a delivery outcome's name for the log, never shown"},
    {{"host/clients/coordinator.cpp", "value.find(\"detail\")"}, "a step-up code compared, nothing shown"},
    {{"host/foundation/account_language.cpp", "parsed.find(\"detail\")"}, "a language code picked, nothing shown"},
    {{"host/care/it_care.cpp", "value.contains(\"detail\")"}, "a code compared, nothing shown"},
    {{"host/care/copilot.cpp", "\"error\""}, "the daemon's error name handed to the window as a name it matches"},
    {{"sorvaned/internal/apiclient.cpp", "find(\"error\")"},
     "the controller's refusal, in the daemon's own log and exit text, never on the Host's screen"},
    {{"it-helper/journal.cpp", "find(\"detail\")"}, "the IT helper's own journal entry, read back by itself"},
    {{"platform/service_manager.cpp", "value(\"error\""}, "a number from the stand-in's answer, no text"},
    {{"host/packs/voice_files.cpp", "saved_form_to_value(*detail, out[\"detail\"])"},
     "the supervisor writing its own detail into the voice state"},
    {{"panestream-helper/x11_desktop.cpp", "error->error_code"}, "the X server's error number, no text"},
    {{"publisher/x11_window_grabber.cpp", "error->error_code"}, "the X server's error number, no text"},
    {{"publisher/x11_files.cpp", "error->error_code"}, "the X server's error number, no text"},
    // Left, named: answers of the host daemon whose text reaches a screen as the daemon said it.


    {{"host/clients/daemon.cpp", "find(\"error\")"},
     "left: the host daemon's refusal name, compared; its detail beside it is the next entry"},
    {{"host/clients/daemon.cpp", "find(\"detail\")"},
     "left: the host daemon's detail of refused controls or enrolment, cut (300 bytes) but not quoted"},
};

TEST(StoredDetails, EveryPlaceThatShowsADetailAnotherProcessWroteGoesThroughShownDetail) {
  const auto reading = quelby::testing::read_sources(fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source,
                                                     allowed, quelby::testing::lines_taken_by(reads_a_stored_detail),
                                                     quelby::testing::MatchIn::code);
  EXPECT_GT(reading.files, 500u) << "the shipped sources were not found";
  for (const auto& line : reading.found)
    ADD_FAILURE() << line << "\n  reads a detail another process wrote: show it through foundation::shown_detail, "
                             "or list it here with why it shows nothing of the kind";
  for (const auto& [place, why] : allowed)
    EXPECT_TRUE(reading.allowed_hits.contains(place)) << place.first << " (" << place.second << ") is listed but not found";
}

// The one maker of what is shown of a stored text as it stands is gone: a detail is never turned
// into the owner's words by filling its own code and parameters in again.
TEST(StoredDetails, NoReaderLocalizesAStoredDetailAsItStands) {
  const auto reading = quelby::testing::read_sources(
      fs::path(QUELBY_TREE), quelby::testing::is_shipped_product_source, {},
      quelby::testing::lines_taken_by([](const std::string& line) {
        return quelby::testing::code_of(line).find("localize_detail(") != std::string::npos;
      }),
      quelby::testing::MatchIn::code);
  for (const auto& line : reading.found) ADD_FAILURE() << line;
}

// The reading itself: what it takes and what it passes over.
TEST(StoredDetails, TheReadingTakesReadsOfStoredDetailsAndPassesOverWrites) {
  struct Row {
    const char* line;
    bool taken;
  };
  const Row rows[] = {
      {"  x = foundation::localized_text({stored->detail, stored->detail_code, stored->detail_params});", true},
      {"  if (record.error_code) show(*record.error_code);", true},
      {"  auto said = answer.find(\"detail\");", true},
      {"  return value[\"message\"].get<std::string>();", true},
      {"  status.detail_code = detail.code;", false},
      {"  status.detail_code =", false},
      {"  state.error_params.clear();", false},
      {"  out[\"detail\"] = status.detail;", false},
      {"  // the record's .detail_code is read elsewhere", false},
  };
  for (const auto& row : rows) EXPECT_EQ(reads_a_stored_detail(row.line), row.taken) << row.line;
}

}  // namespace
