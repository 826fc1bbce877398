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

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;
using quelby::testing::AllowedPlaces;

const std::string through = "shown through shown_detail";

// A read (never a write) of a stored detail's code or parameters, or of a detail member of a parsed
// answer.
bool reads_a_stored_detail(const std::string& line) {
  const std::string code = quelby::testing::code_of(line);
  using quelby::testing::WordedPattern;
  static const WordedPattern member{
      std::regex(R"re((\.|->)(detail|error)_(code|params)\b(?!\s*=([^=]|$))(?!\.(reset|clear)\(\)))re"),
      {"detail_", "error_"}};
  static const WordedPattern answer_member{
      std::regex(
          R"re((find|value|at|contains)\("(detail|error|message)"|\["(detail|error|message)"\](?!\s*=[^=])|\w*member\([^;]*"(detail|error|message)")re"),
      {"\"detail\"", "\"error\"", "\"message\""}};
  // What the host daemon passes on of another service's answer (its status and body): the other
  // service's words, which the daemon could have changed.
  static const WordedPattern relayed{std::regex(R"re("upstream_(body|status)")re"), {"\"upstream_"}};
  return member.in(code) || answer_member.in(code) || relayed.in(code);
}

// The functions that show an outside text as its writer's words: shown_detail itself and the few
// that hand it on to shown_detail at once (each named with where it is, and checked to call it).
const std::vector<std::pair<std::string, std::string>> quoting_functions = {
    {"shown_detail", "host/foundation/shown_detail.cpp"},
    {"shown_answer_text", "host/foundation/shown_detail.cpp"},
    {"shown_relayed_answer_text", "host/foundation/shown_detail.cpp"},
    {"daemon_text", "host/care/panestream.cpp"},
};

std::string without_literals(const std::string& code) {
  static const std::regex literal(R"re("(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)')re");
  return std::regex_replace(code, literal, "\"\"");
}

// Where on the line the first call of a quoting function stands (npos: none).
std::size_t first_quoting_call(const std::string& code) {
  std::size_t first = std::string::npos;
  for (const auto& [name, where] : quoting_functions) {
    for (std::size_t at = code.find(name + "("); at != std::string::npos; at = code.find(name + "(", at + 1))
      if (quelby::testing::word_at(code, at, name.size())) first = std::min(first, at);
  }
  return first;
}

// A bare copy of a detail, error or message member into a name (`std::string d = answer.detail;`,
// `retry = status->message;`, `auto text = error ? error->message : "…";`): the name copied into,
// unless the copy goes through a quoting function first.
struct Copy {
  std::string name;
  bool declared;  // in the copy's own block; else in one around it
};

std::optional<Copy> copied_name(const std::string& line) {
  // A member read is ".name" or "->name", which taking the texts out never makes.
  const std::string own = quelby::testing::code_of(line);
  bool reads_a_member = false;
  for (const char* member : {".detail", ">detail", ".error", ">error", ".message", ">message"})
    reads_a_member = reads_a_member || own.find(member) != std::string::npos;
  if (!reads_a_member) return std::nullopt;
  const std::string code = without_literals(own);
  static const std::regex member(R"re((\.|->)(detail|error|message)\b(?![\w(])(?!\s*=[^=]))re");
  std::smatch read;
  if (!std::regex_search(code, read, member)) return std::nullopt;
  const std::string before = code.substr(0, static_cast<std::size_t>(read.position(0)));
  // The last assignment before the read, and the name it assigns.
  static const std::regex assignment(R"re((^|[^.\w>:])([A-Za-z_]\w*)\s*=(?!=))re");
  std::optional<std::string> name;
  std::size_t assigned_at = 0;
  for (auto it = std::sregex_iterator(before.begin(), before.end(), assignment); it != std::sregex_iterator(); ++it) {
    name = (*it)[2].str();
    assigned_at = static_cast<std::size_t>(it->position(0));
  }
  if (!name || *name == "return") return std::nullopt;
  const std::size_t quoted = first_quoting_call(code);
  if (quoted != std::string::npos && quoted > assigned_at && quoted < before.size()) return std::nullopt;
  // A type before the name declares it in this block; else it was declared further out.
  const std::size_t name_at = before.find(*name, assigned_at);
  const std::string ahead = before.substr(0, name_at);
  const std::size_t statement = ahead.find_last_of(";{}");
  const std::string lead = ahead.substr(statement == std::string::npos ? 0 : statement + 1);
  const std::size_t last = lead.find_last_not_of(" \t");
  const bool declared = last != std::string::npos && lead[last] != '(' && lead[last] != ',';
  return Copy{*name, declared};
}

int depth_change(const std::string& line) {
  int change = 0;
  for (char c : without_literals(quelby::testing::code_of(line))) change += c == '{' ? 1 : c == '}' ? -1 : 0;
  return change;
}

// The lines (from 1) of each bare copy of a detail member whose name, later in its block, reaches
// anything but a quoting function: a text of the owner's, an error handed on, a progress line.
std::vector<std::size_t> copies_shown_unquoted(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const auto copy = copied_name(lines[n]);
    if (!copy) continue;
    const std::string* name = &copy->name;
    int depth = depth_change(lines[n]);
    // A name declared with the copy lives to its block's end; one declared further out, to the
    // function's (a "}" in the first column).
    for (std::size_t later = n + 1; later < lines.size() && (depth >= 0 || !copy->declared); ++later) {
      if (!copy->declared && lines[later].starts_with("}")) break;
      const std::string code = without_literals(quelby::testing::code_of(lines[later]));
      depth += depth_change(lines[later]);
      if (!quelby::testing::has_word(code, *name)) continue;
      if (std::regex_search(code, std::regex("^\\s*" + *name + "\\s*=(?!=)"))) break;  // given anew
      const std::size_t quoted = first_quoting_call(code);
      std::size_t use = code.find(*name);
      while (use != std::string::npos && !quelby::testing::word_at(code, use, name->size())) use = code.find(*name, use + 1);
      if (quoted == std::string::npos || quoted > use) {
        found.push_back(n + 1);
        break;
      }
    }
  }
  return found;
}

const AllowedPlaces allowed = {
    // A message this process made itself a moment before, not a record another one wrote.
    {{"host/cell/supervisor_install.cpp", "failure.params.find(\"error\")"},
     "the task tool's words in this process's own failed disable or delete of the supervisor's task, taken out "
     "to stand once in the answer that already says what could not be done; shown as they were inside it"},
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
    {{"host/packs/voice_files.cpp", "saved_form_to_value(*detail, out[\"detail\"])"},
     "the supervisor writing its own detail into the voice state"},
    {{"panestream-helper/x11_desktop.cpp", "error->error_code"}, "the X server's error number, no text"},
    {{"publisher/x11_window_grabber.cpp", "error->error_code"}, "the X server's error number, no text"},
    {{"publisher/x11_files.cpp", "error->error_code"}, "the X server's error number, no text"},
    {{"platform/x11_input_grabs.cpp", "error->error_code"}, "the X server's error number, no text"},
    {{"host/clients/daemon.cpp", "find(\"error\")"},
     "the host daemon's refusal name, compared with known names; nothing of it is shown"},
    {{"host/clients/daemon.cpp", "find(\"detail\")"},
     "the host daemon's detail of refused controls, of an enrolment asked again and of a busy or failed "
     "replacement of an environment: quoted through shown_detail (shown_answer_text), redacted before its cut"},
    // The coordinator's answers (over TLS, to this process's own requests): its texts meant for
    // the owner, read by the account messages' rules; no record another process of this machine wrote.
    {{"host/clients/api_error.cpp", "json_member(body, \"detail\")"},
     "the coordinator's answer parsed into its error; shown through the account messages' table"},
    {{"host/clients/api_error.cpp", "json_member(*detail, \"message\")"}, "the same"},
    {{"host/clients/api_error.cpp", "json_member(scope, \"error\")"}, "a take-turns refusal's code, compared"},
    {{"host/clients/host_calls.cpp", "json_member(document, \"detail\")"},
     "the coordinator's word on a host key, compared with one known text; nothing shown"},
    {{"host/network/host_status.cpp", "non_empty_string_member(*provider, \"detail\")"},
     "the host daemon's word on its computers' provider, shown by the window in place of the provider's state: "
     "quoted through shown_detail (shown_answer_text)"},
    {{"host/common/account_messages.cpp", "member(parsed, \"detail\")"},
     "the coordinator's refusal of a registration or a deferral: its code compared, its message for the owner "
     "read by the account messages' rules"},
    {{"host/common/account_messages.cpp", "string_member(*detail, \"message\")"}, "the same"},
    {{"host/care/it_care.cpp", "text_member(value[\"detail\"], \"code\")"}, "a code compared, nothing shown"},
    {{"host/care/it_care.cpp", "auto error = text_member(json_or_null(body), \"error\")"},
     "the coordinator's refusal name of an ownership change, compared with known names"},
    {{"host/care/it_care.cpp", "auto error = text_member(json_or_null(answer->body), \"error\")"},
     "the host daemon's refusal of a network confirmation: quoted through shown_detail (shown_answer_text)"},
    {{"host/foundation/error_text.cpp", "member(*body, \"detail\")"},
     "an answer's code for the failure's tag (checked against the tag's form), no text shown"},
    {{"host/foundation/error_text.cpp", "member(body, \"detail\")"},
     "the coordinator's message for the owner in an HTTP refusal (http_status_error); the host daemon's "
     "refusals go through daemon_status_error, which quotes their body"},
    {{"host/foundation/error_text.cpp", "member(*detail, \"message\")"}, "the same"},
    // The coordinator's message on a removal request: straight from the coordinator over TLS it is
    // its own, redacted and cut; passed on by the host daemon (which could change it) a known code
    // is said in the Host's words and any other message quoted as Quelby's answer as the daemon
    // passed it on (shown_relayed_answer_text).
    {{"host/clients/uninstall_request.cpp", "json_member(document, \"detail\")"},
     "the coordinator's message about a removal request: its own over TLS; passed on by the host daemon, quoted "
     "through shown_detail (shown_relayed_answer_text), a known code said in the Host's own words"},
    {{"host/clients/uninstall_request.cpp", "json_member(*detail, \"message\")"}, "the same"},
    {{"host/clients/uninstall_request.cpp", "json_member(document, \"upstream_status\")"},
     "the coordinator's status the host daemon passed on: read as the coordinator's answer through the daemon "
     "(its messages quoted as passed on)"},
    {{"host/clients/uninstall_request.cpp", "json_member(document, \"upstream_body\")"}, "the same"},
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
      {"    const auto* upstream_body = json_member(document, \"upstream_body\");", true},
  };
  for (const auto& row : rows) EXPECT_EQ(reads_a_stored_detail(row.line), row.taken) << row.line;
}


// A bare copy of a detail another program wrote, each listed with what its name reaches; a new one
// whose name reaches anything but shown_detail fails this test.
const AllowedPlaces copies_allowed = {
    {{"host/shell/gtk_shell.cpp", "std::string text = error ? error->message : \"unknown error\";"},
     "the image library's own error in this process (the tray image's write), no other program's words"},
    {{"host/shell/gtk_shell.cpp", "std::string text = error ? error->message : \"script failed\";"},
     "the web view's error of a script of the Host's own page (its embedded assets), handed to the caller that "
     "ran it; no other program's answer"},
    {{"host/shell/gtk_shell.cpp", "std::string text = error ? error->message : \"snapshot failed\";"},
     "the web view's error of a snapshot of the Host's own page, handed to the test hook that asked"},
    {{"host/cell/cell_runtime.cpp", "NativeError error = installed ? activated.error() : installed.error().error;"},
     "this process's own install failure (a coded message of its own), stored for the status report"},
    {{"host/computers/linux_image_tasks.cpp", "retry_text = std::get<clients::EnvironmentBusy>(*outcome).detail;"},
     "the host daemon's word that the environment is busy, already quoted by the client (shown_answer_text); shown "
     "as the waiting step and, past the deadline, in the failure"},
    {{"publisher/room_webrtc.cpp", "(error != nullptr ? error->message : \"failed\")"},
     "the media library's error inside the publisher itself, into the publisher's own log and exit text; "
     "never on the owner's screen as the Host's"},
    {{"publisher/room_webrtc.cpp", "(error != nullptr ? error->message : \"send failed\")"}, "the same"},
};

TEST(StoredDetails, ABareCopyOfADetailReachesTheOwnerOnlyThroughShownDetail) {
  const auto reading = quelby::testing::read_sources(
      fs::path(QUELBY_TREE),
      [](const fs::path& relative) {
        const std::string top = relative.empty() ? std::string() : relative.begin()->string();
        return quelby::testing::is_shipped_product_source(relative) &&
               (top == "host" || top == "it-helper" || top == "panestream-helper" || top == "publisher");
      },
      copies_allowed,
      [](const fs::path&, const std::vector<std::string>& lines) { return copies_shown_unquoted(lines); },
      quelby::testing::MatchIn::code);
  EXPECT_GT(reading.files, 500u) << "the shipped sources were not found";
  for (const auto& line : reading.found)
    ADD_FAILURE() << line << "\n  copies a detail, error or message member whose name later reaches text outside "
                             "foundation::shown_detail: show it through shown_detail, or list it here with why";
  for (const auto& [place, why] : copies_allowed)
    EXPECT_TRUE(reading.allowed_hits.contains(place)) << place.first << " (" << place.second << ") is listed but not found";
}

// Each quoting function the copies may go through stands where it is named and hands its text to
// shown_detail.
TEST(StoredDetails, EveryQuotingFunctionHandsItsTextToShownDetail) {
  for (const auto& [name, where] : quoting_functions) {
    if (name == "shown_detail") continue;
    bool calls = false;
    for (const auto& function : quelby::testing::top_level_functions(fs::path(QUELBY_TREE) / where))
      // shown_detail's own quoting (`quoted`, which cleans the text) counts as shown_detail.
      if (function.name == name && std::regex_search(function.code, std::regex(R"(\b(?:shown_detail|quoted)\s*\()"))) calls = true;
    EXPECT_TRUE(calls) << name << " in " << where << " does not hand its text to shown_detail";
  }
}

// The reading of copies: a copy whose name reaches text outside shown_detail is taken, one that
// reaches only shown_detail, is quoted on its way in, or is never used is passed over.
TEST(StoredDetails, TheReadingOfCopiesFollowsTheNameThroughItsBlock) {
  struct Row {
    std::vector<std::string> lines;
    std::vector<std::size_t> taken;
  };
  const std::vector<Row> rows = {
      {{"  std::string d = answer.detail;", "  shown(d);"}, {1}},
      {{"  std::string d = answer.detail;", "  if (d.empty()) return;", "  out.text = \"x: \" + d;"}, {1}},
      {{"  retry_text = std::get<Busy>(*outcome).detail;", "  set_progress(\"waiting\", retry_text);"}, {1}},
      {{"    } else {", "      retry = busy.detail;", "    }", "    shown(retry);", "}"}, {2}},
      {{"    retry = busy.detail;", "}", "void other() {", "  shown(retry);"}, {}},
      {{"  auto text = error ? error->message : \"unknown\";", "  return std::unexpected(text);"}, {1}},
      {{"  const std::string said = status->error;", "", "  log_line(said);"}, {1}},
      {{"  std::string d = answer.detail;", "  return foundation::shown_detail(std::nullopt, {}, d);"}, {}},
      {{"  std::string d = answer.detail;", "  return shown_answer_text(d);"}, {}},
      {{"  std::string d = shown_detail(x.detail_code, x.detail_params, x.detail);", "  shown(d);"}, {}},
      {{"  {", "    std::string d = answer.detail;", "  }", "  shown(d);"}, {}},
      {{"  std::string d = answer.detail;", "  d = \"fresh\";", "  shown(d);"}, {}},
      {{"  status.detail = read.error().message;", "  shown(detail);"}, {}},
      {{"  return error.detail;"}, {}},
      {{"  if (a.error() == b) x = a.error();", "  shown(x);"}, {}},
  };
  for (const auto& row : rows) {
    std::string joined;
    for (const auto& line : row.lines) joined += line + "\n";
    EXPECT_EQ(copies_shown_unquoted(row.lines), row.taken) << joined;
  }
}

}  // namespace
