// A look at a name or a folder's listing whose error code is read can still answer its failure as
// absence: `if (ec) return false;` after an exists, `if (ec) continue;` after a look at an entry, a
// listing stepped while `!ec` and its code never read after the loop. A failed look (a folder the
// program may not search, a failing disk) is then "not there", "no such entry" or "no more entries",
// and what the function does next (remove, overwrite, skip a file it owes the owner, answer "none")
// is done on an answer nobody gave. So a function that reads the code of such a look answers the
// failure with its cause; the places where the quiet answer is the safe one are listed here with
// why, and a new one fails this test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

std::string trimmed(std::string text) {
  text.erase(0, text.find_first_not_of(" \n"));
  text.erase(text.find_last_not_of(" \n") + 1);
  return text;
}

bool is_plain_name(const std::string& text) {
  static const std::regex name(R"(^[A-Za-z_][A-Za-z_0-9]*$)");
  return std::regex_match(text, name);
}

// The names of the error codes `code` hands to a look at a name, to an entry's own look, to a
// listing it opens, or to a listing's step.
std::set<std::string> look_codes(const std::string& code) {
  std::set<std::string> names;
  static const std::regex free_look(
      R"((?:fs|filesystem)::(?:exists|is_directory|is_regular_file|is_symlink|status|symlink_status|file_size|last_write_time)\s*\()");
  static const std::regex entry_look(R"(\.(?:is_directory|is_regular_file|is_symlink|status|symlink_status|exists|increment)\s*\()");
  static const std::regex listing(R"(directory_iterator(?:\s+[A-Za-z_][A-Za-z_0-9]*)?\s*[({])");
  // Each look holds one of its words: code with none of them is passed over before the
  // expression, which over every function of the tree took most of the guard's limit under the
  // sanitizers.
  const auto take = [&](const std::regex& pattern, std::size_t arguments_wanted, std::initializer_list<const char*> words) {
    if (std::none_of(words.begin(), words.end(), [&](const char* word) { return code.find(word) != std::string::npos; }))
      return;
    for (auto it = std::sregex_iterator(code.begin(), code.end(), pattern); it != std::sregex_iterator(); ++it) {
      const std::size_t open = static_cast<std::size_t>(it->position(0) + it->length(0) - 1);
      const auto arguments = quelby::testing::call_arguments(code, open);
      if (arguments_wanted != 0 && arguments.size() != arguments_wanted) continue;
      if (arguments_wanted == 0 && arguments.size() < 2) continue;
      const std::string name = trimmed(arguments.back());
      if (is_plain_name(name)) names.insert(name);
    }
  };
  take(free_look, 2, {"fs::", "filesystem::"});
  take(entry_look, 1, {".is_directory", ".is_regular_file", ".is_symlink", ".status", ".symlink_status", ".exists", ".increment"});
  take(listing, 0, {"directory_iterator"});
  return names;
}

// The text from `open` (a parenthesis or brace) to its match.
std::string balanced_from(const std::string& code, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < code.size(); ++i) {
    if (code[i] == '(' || code[i] == '{') ++depth;
    if ((code[i] == ')' || code[i] == '}') && --depth == 0) return code.substr(open, i - open + 1);
  }
  return code.substr(open);
}

// Whether `statement` answers quietly: a plain return of nothing, a fixed no or yes or an empty
// value, or a step to the next entry or out of the loop; alone or as the only statement of a block.
bool is_quiet_answer(std::string statement) {
  statement = trimmed(statement);
  if (statement.starts_with("{") && statement.ends_with("}")) statement = trimmed(statement.substr(1, statement.size() - 2));
  static const std::regex quiet(
      R"(^(?:return(?:\s+(?:false|true|0|nullptr|std::nullopt|\{\}|std::string\(\)|""|[A-Za-z_]+::(?:none|not_found|absent|missing|failed)))?|continue|break)\s*;$)");
  return std::regex_match(statement, quiet);
}

// Whether `condition` takes the code `name` as a truth on its own (a failure), not compared with
// what it holds (`ec == errc::no_such_file_or_directory`) nor negated.
bool takes_the_code_as_a_failure(const std::string& condition, const std::string& name) {
  const std::regex alone("(^|[^!\\w.>:])\\s*" + name + "\\s*($|\\|\\||&&)");
  std::string inner = condition;
  if (inner.size() >= 2 && inner.front() == '(' && inner.back() == ')') inner = inner.substr(1, inner.size() - 2);
  return std::regex_search(trimmed(inner), alone);
}

// Whether `code` answers a failed look quietly after reading its code.
bool answers_a_failed_look_quietly(const std::string& code) {
  const auto names = look_codes(code);
  if (names.empty()) return false;
  static const std::regex conditional(R"(\bif\s*\()");
  for (auto it = std::sregex_iterator(code.begin(), code.end(), conditional); it != std::sregex_iterator(); ++it) {
    const std::size_t open = static_cast<std::size_t>(it->position(0) + it->length(0) - 1);
    const std::string condition = balanced_from(code, open);
    std::size_t after = code.find_first_not_of(" \n", open + condition.size());
    if (after == std::string::npos) continue;
    const std::string statement =
        code[after] == '{' ? balanced_from(code, after) : code.substr(after, code.find(';', after) - after + 1);
    if (!is_quiet_answer(statement)) continue;
    for (const auto& name : names) {
      if (!takes_the_code_as_a_failure(condition, name)) continue;
      // A break out of a listing is quiet only when nothing after it reads the code again.
      if (trimmed(statement).find("break") != std::string::npos) {
        const std::regex read_later(R"((?:\bif\s*\(|\breturn\b)[^;{]*\b)" + name + R"(\b)");
        const std::string rest = code.substr(after + statement.size());
        if (std::regex_search(rest, read_later)) continue;
      }
      return true;
    }
  }
  // A listing stepped while its code holds no failure ends at a failed step as at its last entry;
  // a code never read after the loop leaves the failure unsaid.
  static const std::regex stepped(
      R"(for\s*\(\s*(?:(?:std::)?(?:fs|filesystem)::)?(?:recursive_)?directory_iterator\s+[A-Za-z_][A-Za-z_0-9]*\s*[({][^;]*,\s*([A-Za-z_][A-Za-z_0-9]*)\s*[)}])");
  for (auto it = std::sregex_iterator(code.begin(), code.end(), stepped); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1].str();
    const std::size_t header = code.rfind('(', static_cast<std::size_t>(it->position(0)) + 5);
    const std::size_t header_end = header + balanced_from(code, header).size();
    const std::size_t body = code.find_first_not_of(" \n", header_end);
    if (body == std::string::npos) return true;
    const std::size_t loop_end = code[body] == '{' ? body + balanced_from(code, body).size() : code.find(';', body) + 1;
    const std::regex read_after("\\b" + name + "\\b");
    if (!std::regex_search(code.substr(loop_end), read_after)) return true;
  }
  return false;
}

// Each listed function, with why its quiet answer to a failed look is the safe one.
const std::map<std::string, std::string> allowed_quiet_looks{
    {"host/care/it_helper.cpp:it_helper_path",
     "only the helper's status is told from it: a helper that cannot be looked at is shown as not installed, and nothing is installed, removed or run on that answer"},
    {"host/cell/cell_runtime.cpp:prune_cell_runtimes",
     "a best-effort removal of earlier releases: a release the listing did not reach stays on disk, and the next prune lists again"},
    {"host/cell/cell_runtime_follow.cpp:cell_data_size",
     "a bounded size estimate for display: a folder that cannot be read counts nothing, and nothing is removed or kept on the figure"},
    {"host/cell/runtime_archive.cpp:free_bytes_at",
     "a failed look only moves where free space is measured to a parent folder; a measure that fails is none (unknown), never a figure"},
    {"host/common/small_helpers.cpp:finish_removals_in",
     "finishes removals cut short, best effort: a name the listing did not reach is finished by the next run"},
    {"host/diagnostics/held_secrets.cpp:sealed_secret_files",
     "a sealed file the listing did not reach is left out of the held values as one that cannot be read is; the pattern redaction still runs, and the stores' fingerprint differs, so the next report reads again (a folder that cannot be listed leaves its secrets unknown either way)"},
    {"host/diagnostics/report_probes.cpp:first_lines_start_in_copy",
     "none means \"not known\" to its caller, which then shows the log's first line as it stands; a report's text only"},
    {"host/foundation/machine_identity.cpp:list_gpus",
     "the graphics adapters of a diagnostics report: a device folder that cannot be listed shows fewer adapters, and nothing is done on the list"},
    {"host/foundation/machine_identity.cpp:restore_image_files",
     "lists restore images for a report: a file that cannot be looked at is left out of the list, never removed"},
    {"host/packs/exo_runtime.cpp:remove_earlier_exo_releases",
     "a best-effort removal of earlier releases: a release the listing did not reach stays on disk, and the next prune lists again"},
    {"host/packs/pack_install.cpp:restore_interrupted_pack_runtimes",
     "a rollback copy goes back only where its target is surely absent and the copy surely a folder; one whose look or listing failed stays in place for the next start, and the installation then refuses to remove it"},
    {"host/packs/runtime_pack.cpp:clear_unsafe_entry",
     "a partial download that cannot be looked at is left for the open that follows, which refuses a link (O_NOFOLLOW) and fails naming its own cause"},
    {"host/packs/runtime_pack.cpp:largest_partial_download_size",
     "a disk-space estimate: a partial download that cannot be looked at counts nothing, and the download's own writes meet a full disk with its cause"},
    {"host/packs/runtime_pack.cpp:release_abandoned_reservations",
     "a best-effort release of space held by downloads that were cut short: what the listing did not reach is released by the next pass"},
    {"host/packs/runtime_pack.cpp:remove_stale_partial_downloads",
     "a best-effort sweep of old partial downloads: one the listing did not reach stays, and the next sweep lists again"},
    {"host/packs/runtime_pack.cpp:still_names",
     "a failed look answers \"no longer that file\", so the partial is neither removed nor resumed: the safe side"},
    {"host/service/daemon_release.cpp:prune_other_releases",
     "a best-effort removal of releases no pointer names: one the listing did not reach stays, and the next prune lists again"},
    {"host/service/temp_cleanup.cpp:clean_lume_linux_staging",
     "a best-effort sweep of staging leftovers: nothing is removed when the listing or the home folder's look fails, and the next sweep tries again"},
    {"host/service/temp_cleanup.cpp:remove_stale_partial_downloads",
     "a best-effort sweep of old partial downloads: an entry that cannot be looked at is left, and the next sweep lists again"},
    {"host/update/app_update.cpp:empty_staging_folder",
     "empties the update's staging folder best effort: what the listing did not reach is emptied by the next update, which stages afresh"},
    {"host/update/update_files.cpp:run_folder_in_use",
     "a lock that cannot be looked at answers \"in use\", so the run folder is kept: the safe side"},
    {"host/update/update_files.cpp:read_update_state_if_readable",
     "a state file that cannot be looked at answers none (\"unreadable\"), which keeps the state and the run's boot task as they are: the safe side"},
    {"it-helper/journal.cpp:read_host_journal",
     "the helper's whole journal as a view for its tests; no shipped caller acts on it (an entry the listing did not reach would be missing from the view only)"},
    {"it-helper/journal.cpp:sweep_when_due",
     "a best-effort sweep of stale journal files: one the listing did not reach stays, and the next sweep lists again"},
    {"platform/abandoned_files.cpp:remove_abandoned_temporaries",
     "a best-effort sweep of temporaries whose writer is gone: one the listing did not reach stays, and the next sweep lists again"},
    {"platform/local_listener.cpp:loopback_port_holding_process",
     "names the process holding a port for a refusal's text: a process whose descriptors cannot be listed is not named, and the refusal stands"},
    {"platform/process.cpp:cgroup_pids",
     "a sub-group that cannot be listed adds no members; the kernel's control-group files fail a listing for a group removed meanwhile, which holds none. Where a job's end asks whether its group holds only the job's, a stranger in a sub-group whose listing failed otherwise would be missed (not mended: no fault of that kind was made to happen here)"},
    {"platform/process.cpp:for_each_process",
     "a listing of /proc, the kernel's own, which holds no file a disk can fail; a process missed is one that ended while it was read (not followed further)"},
    {"platform/process.cpp:marks_carried_within",
     "marks other processes carry, to choose a range for a new job: a process missed only makes a clash of marks possible (not followed further)"},
    {"platform/process_facts.cpp:shown_of_owns_found_in_this_namespace",
     "a listing of /proc, the kernel's own: one that failed finds no process, and its caller then asks the "
     "kernel's signal 0, as before it looked"},
    {"platform/process_facts.cpp:namespace_of_the_outer_table",
     "a listing of /proc, the kernel's own, for any process of the table's own namespace: one that failed "
     "tells no namespace, and the tag then carries namespace 0, whose temporaries no reader removes"},
    {"platform/process_facts.cpp:process_snapshot",
     "a listing of /proc, the kernel's own, which holds no file a disk can fail; a process missed is one that ended while it was read"},
    {"platform/scheduled_tasks.cpp:freeze_group",
     "a member whose threads cannot be listed has ended meanwhile and is taken as stopped; the end that follows signals the whole group"},
    {"platform/scheduled_tasks.cpp:simulate_system_start",
     "the stand-in's own start of the machine: a folder it cannot list starts none of its tasks, as a start whose task store cannot be read does"},
    {"platform/signer.cpp:load_root_store",
     "a root certificate the listing did not reach is left out of the store: a connection then fails its trust check, and nothing is trusted more"},
    {"publisher/file_transfers.cpp:sweep",
     "a best-effort sweep of stale drop folders: one the listing did not reach stays, and the next sweep lists again"},
    {"sorvaned/internal/dataplane.cpp:port_holders",
     "names the processes holding a port for an error's text: a process whose descriptors cannot be listed is not named, and the error stands"},
};

TEST(QuietLooks, NoShippedLookAnswersAFailureAsAbsence) {
  const auto found = quelby::testing::shipped_functions_and_members_that(QUELBY_TREE, answers_a_failed_look_quietly);
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, allowed_quiet_looks,
      ": answers a look or listing that failed as if nothing were there (a quiet return, continue or break on its "
      "code, or a listing whose code is never read after it); answer the failure with its path and cause, or list it "
      "here with why the quiet answer is the safe one",
      ": no longer answers a failed look quietly"));
}

TEST(QuietLooks, TheReadingTellsAQuietAnswerFromASaidOne) {
  EXPECT_TRUE(answers_a_failed_look_quietly("  std::error_code ec;\n  bool there = fs::exists(p, ec);\n  if (ec) return false;\n"));
  EXPECT_TRUE(answers_a_failed_look_quietly(
      "  auto s = entry.symlink_status(ec);\n  if (ec || !fs::is_directory(s)) continue;\n"));
  EXPECT_TRUE(answers_a_failed_look_quietly("  auto s = fs::status(p, error);\n  if (error) {\n    return std::nullopt;\n  }\n"));
  EXPECT_TRUE(answers_a_failed_look_quietly(
      "  for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) names.push_back(*it);\n"
      "  return names;\n"));
  EXPECT_FALSE(answers_a_failed_look_quietly(
      "  for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) names.push_back(*it);\n"
      "  if (ec) return std::unexpected(cause(d, ec));\n"));
  EXPECT_FALSE(answers_a_failed_look_quietly(
      "  auto s = fs::status(p, ec);\n  if (ec) return std::unexpected(\"look at \" + p.string() + \": \" + ec.message());\n"));
  EXPECT_FALSE(answers_a_failed_look_quietly("  auto s = fs::status(p, ec);\n  if (ec == std::errc::no_such_file_or_directory) return false;\n"));
  EXPECT_FALSE(answers_a_failed_look_quietly("  if (!fs::exists(p, ec) && !ec) return false;\n"));
  EXPECT_FALSE(answers_a_failed_look_quietly("  if (ec) return false;\n  fs::remove(p, ec);\n"));
  EXPECT_TRUE(answers_a_failed_look_quietly(
      "  for (fs::directory_iterator it(d, ec), end; it != end; it.increment(ec)) {\n    if (ec) break;\n  }\n"
      "  return names;\n"));
  EXPECT_FALSE(answers_a_failed_look_quietly(
      "  for (fs::directory_iterator it(d, ec), end; it != end; it.increment(ec)) {\n    if (ec) break;\n  }\n"
      "  if (ec) return std::unexpected(cause(ec));\n"));
}

}  // namespace
