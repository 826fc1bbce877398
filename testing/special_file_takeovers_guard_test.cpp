// A guard over plain renames in shipped code. A rename replaces whatever stands at its target: a
// save, a log turned over or a folder put in place over a name that a setting, an argument or the
// environment chose takes over a device, a FIFO or a socket just as well as a file of its own. The
// tests run as root, and a save given /dev/null once left every program of the machine writing
// into a regular file on its RAM disk. So every plain rename of shipped code is listed here with
// what may stand at its target (a name of the program's own, a name made for this move alone, or
// one refuse_special_file_at looked at first); a new one fails this guard until it is listed, and a
// listed one that is gone fails it too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/checked_places.hpp"
#include "testing/guard_verdict.hpp"

namespace QUELBY_FILE_SCOPE {

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether the code calls rename or renameat (std::filesystem's among them); renameat2 asks for a
// flag and is read by the flagged renames' guard.
bool renames_plainly(const std::string& code) {
  for (const std::string call : {"rename(", "renameat("}) {
    for (auto at = code.find(call); at != std::string::npos; at = code.find(call, at + 1)) {
      if (at == 0 || !is_name_char(code[at - 1])) return true;
    }
  }
  return false;
}

std::vector<std::size_t> plain_renames(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n)
    if (renames_plainly(quelby::testing::code_outside_texts(lines[n]))) found.push_back(n + 1);
  return found;
}

const std::string own_temporary = "from a temporary of its own made a moment before; ";
const std::string checked = "refuse_special_file_at looks at the target first: a device, FIFO or socket there is refused";

const quelby::testing::AllowedPlaces plain_renames_allowed = {
    // The platform's own file steps.
    {{"platform/files.cpp", "if (::rename(sibling.c_str(), target.c_str()) != 0)"},
     "write_whole (every save through write_file_atomic and write_file_durable): " + own_temporary + checked +
         ", before the bytes are written and again just before the rename"},
    {{"platform/files.cpp", "if (::rename(from.c_str(), last_copy.c_str()) != 0)"},
     "a torn file's last numbered copy beside the store, a name of the store's own"},
    {{"platform/files.cpp", "moved = ::rename(path.c_str(), taken_aside.c_str());"},
     "to a hidden name of this writer's made for this move alone: nothing stands there"},
    {{"platform/files.cpp", "if (::rename(path.c_str(), own.name().c_str()) != 0) {"},
     "to a hidden name of this writer's made for this move alone: nothing stands there"},
    {{"platform/files.cpp", "if (::rename(staging.name().c_str(), last_copy.c_str()) != 0) {"},
     "a torn file's last numbered copy beside the store, a name of the store's own"},
    {{"platform/files.cpp", "if (::rename(copy_name.c_str(), last_copy.c_str()) != 0) {"},
     "the same last numbered copy, through a second name of the file"},
    {{"platform/bounded_log.cpp", "if (::rename(path_.c_str(), older_path().c_str()) != 0 && errno != ENOENT)"},
     "a log turned over: " + checked + " (the log is never renamed away from a device it names), and the "
     "log's opening refuses anything but a plain file"},
    {{"platform/pipe.cpp", "moved_rc = ::renameat(folder, name.c_str(), sweeps.get(), aside.c_str());"},
     "to an aside name of this process alone in the sweeps folder: nothing stands there"},
    // The host's saves.
    {{"host/service/host_config.cpp", "std::filesystem::rename(temporary, path, ec);"},
     "the host configuration: " + own_temporary + checked},
    {{"host/records/private_files.cpp", "std::filesystem::rename(temporary_, path_, ec);"},
     "a staged private file committed: " + checked},
    {{"host/foundation/signal_records.cpp", "std::filesystem::rename(temp, path, ec);"},
     "a signal record: " + own_temporary + checked},
    {{"host/update/update_files.cpp", "fs::rename(temp, path, ec);"}, "an update file: " + own_temporary + checked},
    {{"host/foundation/app_log.cpp", "std::filesystem::rename(path, app_log_backup_path(path), ec);"},
     "the application log turned over, only where a plain file stands at its name, to its backup name in the "
     "log folder of its own (under the account's application data, no setting names it)"},
    {{"host/update/update_schedule.cpp", "fs::rename(temp, request_path(channel), ec);"},
     "an update request at the caller's own SID's name in the requests folder the service made and protects "
     "(opened without following a link): only the accounts it admits write there, and what another account left "
     "at the caller's name is only replaced, never written through"},
    {{"host/computers/linux_image_records.cpp", "fs::rename(temporary, folder / install_record_file, error);"},
     "an installation record at its fixed name in the image's folder under the home the environment names: " + checked},
    {{"host/cell/cell_runtime.cpp", "fs::rename(staging, target, ec);"},
     "a runtime release put in place once what stood at its name was removed through the kept removal: a "
     "folder over nothing"},
    {{"host/cell/served_cell_replacement.cpp", "fs::rename(from, to, ec);"},
     "the served Cell's replacement moves folders of its own within the cells root: a folder renamed over a "
     "device, FIFO or socket fails (ENOTDIR), and the instance goes into the copy folder made for it"},
    {{"host/packs/pack_install.cpp", "if (had_target && ::rename(target.c_str(), previous.c_str()) != 0) {"},
     "the installed runtime moved to its rollback name, which the kept removal emptied first"},
    {{"host/packs/pack_install.cpp", "if (::rename(staging.c_str(), target.c_str()) != 0) {"},
     "a staged runtime folder put where the installed one was moved off: nothing stands there"},
    {{"host/packs/pack_install.cpp", "if (had_target && ::rename(previous.c_str(), target.c_str()) != 0)"},
     "the rollback put back where the staged one failed to land: nothing stands there"},
    {{"host/packs/runtime_pack.cpp", "if (::rename(partial.c_str(), finished.c_str()) != 0) {"},
     "a verified download to a name of the writer's tag and the nanosecond, made for this move alone in the "
     "download folder of its own: nothing stands there"},
    {{"host/packs/voice_installer.cpp", "fs::rename(staging, runtime_folder, ec);"},
     "a staged voice runtime folder put in place: a folder, never over a file"},
    {{"host/service/host_paths.cpp", "std::filesystem::rename(entry, aside / entry.filename(), ec);"},
     "into a folder made for this set-aside alone a moment before: nothing stands there"},
    {{"host/service/host_paths.cpp", "std::filesystem::rename(folder, aside, ec);"},
     "a folder to a name of the second and 24 random bits: a folder, never over a file"},
    {{"host/update/windows_update.cpp", "fs::rename(folder, aside, ec);"},
     "a folder aside in the updater folder only the service writes: a folder, never over a file"},
    {{"host/update/windows_update.cpp", "fs::rename(folder, *free, ec);"},
     "a folder to the name found free in the updater folder only the service writes"},
    {{"host/common/small_helpers.cpp", "if (::rename(path.c_str(), aside.c_str()) != 0) {"},
     "the kept removal's rename to a removal name whose leftover was removed first; a device, FIFO or socket "
     "named for removal is refused before it (refuse_special_file_at), and the temporaries' walk refuses a device"},
    // The helpers' own stores.
    {{"it-helper/realsys.cpp", "return ::rename(from.c_str(), to.c_str()) == 0;"},
     "between names directly in the helper's own state folder, checked safe first: not checked for a device yet"},
    {{"it-helper/state.cpp", "if (::renameat(folder.get(), temp.c_str(), folder.get(), name.c_str()) != 0) {"},
     "a state file at its fixed name in the helper's own state folder: not checked for a device yet"},
    {{"it-helper/state.cpp", "return ::renameat(dirfd, \"it-helper.log\", dirfd, \"it-helper.log.1\") == 0;"},
     "the helper's log turned over, only once the name is found to be the very file it holds open"},
    {{"sorvaned/internal/securefile.cpp", "if (::rename(temporary.c_str(), path.c_str()) != 0)"},
     "every save of the daemon's files (paths its settings give): " + own_temporary + checked},
    {{"sorvaned/internal/dataplane.cpp", "if (::rename(candidate.c_str(), engine_file_.c_str()) != 0) {"},
     "the engine's configuration from its candidate beside it, in the profile's folder the arguments name: " + checked},
    {{"sorvaned/internal/node_store.cpp", "if (::rename(staged.c_str(), (dir / name).c_str()) != 0 && errno != ENOENT) {"},
     "a staged file of a set to its fixed name in the state folder the arguments name: " + checked},
};

TEST(SpecialFileTakeovers, EveryPlainRenameSaysWhatMayStandAtItsTarget) {
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE, quelby::testing::is_shipped_product_source, plain_renames_allowed,
      [](const std::filesystem::path&, const std::vector<std::string>& lines) { return plain_renames(lines); }, 100,
      "a plain rename replaces whatever stands at its target, a device or a FIFO too: call "
      "platform::refuse_special_file_at on a target a setting, an argument or the environment may name, or move to "
      "a name of the program's own; list each with what may stand there",
      quelby::testing::MatchIn::code);
}

// A rename listed as checked is: refuse_special_file_at is called on one of the lines just before it.
TEST(SpecialFileTakeovers, EveryRenameListedAsCheckedLooksAtItsTargetFirst) {
  quelby::testing::expect_checked_places_look_first(QUELBY_TREE, plain_renames_allowed, checked, "refuse_special_file_at(", 6, 7u);
}

TEST(SpecialFileTakeovers, TheReadingFindsEveryPlainRename) {
  quelby::testing::expect_samples_read(
      plain_renames,
      {{"the C call", "if (::rename(a.c_str(), b.c_str()) != 0) {", {1}},
       {"std::filesystem's", "std::filesystem::rename(from, to, ec);", {1}},
       {"through a namespace alias", "fs::rename(from, to);", {1}},
       {"renameat", "::renameat(d, a, d, b);", {1}},
       {"renameat2, read by the flagged renames' guard", "::renameat2(d, a, d, b, RENAME_NOREPLACE);", {}},
       {"a function whose name ends so", "rename_file(from, to);\nmy_rename(a, b);", {}},
       {"in a text or a comment", "say(\"rename(a, b)\");  // rename(a, b)", {}}});
}

}  // namespace
