// A guard over plain removals in shipped code. A removal takes whatever stands at its name: one at
// a name a setting, an argument or the environment chose removes a device node, a FIFO or a socket
// just as well as a file of the program's own, and the tests run as root (a save given /dev/null
// once left every program of the machine writing into a regular file on its RAM disk). So every
// plain removal (unlink, unlinkat, remove, remove_all, rmdir) of shipped code is listed here with
// what may stand at its name: a temporary of its own made a moment before, a fixed name in a folder
// the program made for itself, an entry a walk looked at first, or a name looked at through its
// folder, opened once, and removed through that folder (platform::remove_own_file, which the
// removals at chosen names go through). A new one fails this guard until it is listed, and a listed
// one that is gone fails it too. In the private network daemon and the IT helper, whose folders
// the daemon's arguments (or the machine's layout) name, "a folder the program made for itself" is
// no proof: such a folder may be one left open to another account, or hold what someone put there
// by hand. There a removal goes through remove_own_file, or through a folder opened once and found
// writable by root alone; rmdir, which takes only an empty folder, is the one other.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/checked_places.hpp"
#include "testing/source_lines.hpp"
#include "testing/guard_verdict.hpp"

namespace QUELBY_FILE_SCOPE {

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether the code calls a removal of a name: unlink, unlinkat, remove, remove_all or rmdir (C's,
// std::filesystem's or through an alias), never a member function of that name (a list's remove).
bool removes_plainly(const std::string& code) {
  for (const std::string call : {"unlink(", "unlinkat(", "remove(", "remove_all(", "rmdir("}) {
    for (auto at = code.find(call); at != std::string::npos; at = code.find(call, at + 1)) {
      if (at == 0) return true;
      const char before = code[at - 1];
      if (is_name_char(before) || before == '.' || before == '>') continue;
      return true;
    }
  }
  return false;
}

std::vector<std::size_t> plain_removals(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n)
    if (removes_plainly(quelby::testing::code_outside_texts(lines[n]))) found.push_back(n + 1);
  return found;
}

const std::string own_temporary = "a temporary of its own made a moment before: ";
const std::string own_name = "a name of the program's own in a folder it made for itself: ";
// What remove_own_file cannot take, because it takes only a file or a link: the program's own
// socket (which it bound, or one found a socket none listens on), or a folder (which a removal takes
// only empty).
const std::string own_socket = "a socket of the program's own, which remove_own_file refuses as it refuses every socket: ";
const std::string own_folder = "a folder, which remove_own_file refuses and a plain removal takes only when empty: ";
const std::string walked = "an entry a walk looked at first: ";
// The folder of a program whose folder a setting or the machine's layout names, proven its own: opened
// once without following a link and found writable by root alone before the removal goes through it.
const std::string alone =
    "a name in a folder opened once and found writable by root alone, removed through it: no other account could put "
    "a device, FIFO or socket there: ";
const std::string checked =
    "its folder is opened once and the name looked at through it first, then removed through it: a device, FIFO or "
    "socket there is refused, and no folder of the path swapped for a link between the look and the removal leads "
    "the removal elsewhere";

const quelby::testing::AllowedPlaces plain_removals_allowed = {
    {{"platform/files.cpp", "::unlink(made_here.c_str());"},
     own_temporary + std::string("a file this open made exclusive a moment before, whose mode could not be set")},
    {{"platform/files.cpp", "if (::unlink(sibling.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_os_error());"},
     own_temporary + std::string("the save's sibling, a leftover of its own name")},
    {{"platform/files.cpp", "if (!result) ::unlink(sibling.c_str());"},
     own_temporary + std::string("the save's sibling")},
    {{"platform/files.cpp", "::unlink(destination.c_str());"},
     own_temporary + std::string("a copy's destination this copy created, removed when the copy failed")},
    {{"platform/files.cpp", "const bool removed = ::unlinkat(folder, name.c_str(), 0) == 0;"},
     std::string("remove_own_file, the removal every name a setting, an argument or the environment chose goes through: ") + checked},
    {{"platform/files.cpp", "if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};"},
     std::string("remove_own_file's name that ends the path in a slash, \".\" or \"..\": a folder's, which the removal refuses, taking nothing")},
    {{"platform/files.cpp", "(void)::unlink(from.c_str());"},
     own_temporary + std::string("the first of two names of a moved file, once the second stands")},
    {{"platform/files.cpp", "(void)::unlink(staged.c_str());"},
     own_temporary + std::string("a staged copy of this writer's")},
    {{"platform/files.cpp", "(void)::unlink(to.c_str());"},
     own_temporary + std::string("a second name of a judged file, made by this set-aside")},
    {{"platform/files.cpp", "(void)::unlink(own.name().c_str());"},
     own_temporary + std::string("the writer's own staging name, the same file as its second name")},
    {{"platform/files.cpp", "(void)::unlink(holding.c_str());"},
     own_temporary + std::string("a holding name of this writer's")},
    {{"platform/files.cpp", "(void)::unlink(staging.c_str());"},
     own_temporary + std::string("a staging name of this writer's")},
    {{"platform/files.cpp", "if (!written) (void)::unlink(path.c_str());"},
     own_temporary + std::string("a file this write created where none stood (created exclusive)")},
    {{"platform/files.cpp", "(void)::unlink(temporary.c_str());"},
     own_temporary},
    {{"platform/files.cpp", "(void)::unlink(copy_name.c_str());"},
     own_temporary + std::string("a torn file's copy this set-aside made")},
    {{"platform/files.cpp", "if (::unlink(taken_to->c_str()) != 0) {"},
     own_name + std::string("a read file taken to a hidden name of this remover's made for this move alone")},
    {{"platform/registry.cpp", "auto discard = [&] { (void)::unlink(temporary.c_str()); };"},
     own_temporary + std::string("the registry stand-in's temporary")},
    {{"platform/tree_removal.cpp", "if (::unlinkat(parent, name, 0) == 0) return gone();"},
     walked + std::string("the tree removal, through descriptors of folders it opened without following links; its pruning looks at each entry (the kept removal refuses a device first)")},
    {{"platform/tree_removal.cpp", "if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return {};"},
     walked + std::string("the tree removal's entry that is no folder, looked at without following it")},
    {{"platform/tree_removal.cpp", "if (::unlinkat(parent, name, AT_REMOVEDIR) == 0) return gone();"},
     walked + std::string("the tree removal's emptied folder, opened without following a link")},
    {{"platform/bounded_log.cpp", "pumps.erase(std::remove(pumps.begin(), pumps.end(), pump_), pumps.end());"},
     std::string("the algorithm over a list of pumps: no file")},
    {{"platform/scheduled_tasks.cpp", "if (::unlink(path.c_str()) != 0 && errno != ENOENT) {"},
     walked + std::string("a task file only when it is a plain file (or the task's own FIFO) of one name and the account's, a link refused")},
    {{"platform/data_protection.cpp", "::unlink(temp.c_str());"},
     own_temporary + std::string("the data protection's temporary")},
    {{"platform/service_manager.cpp", "::unlink(path.c_str());"},
     own_name + std::string("the service host's own control socket name, in the table's folder, bound again next")},
    {{"platform/service_manager.cpp", "fs::remove(control_path(key_), ec);"},
     own_name + std::string("the service host's own control socket, which it bound")},
    {{"platform/power_requests.cpp", "std::filesystem::remove(path_, ignored);"},
     own_name + std::string("a power request's record this process saved, at a name of its writer's tag and a counter")},
    {{"platform/process.cpp", "if (::rmdir(folder.c_str()) == 0 || errno != EBUSY) continue;"},
     walked + std::string("an abandoned control group folder: rmdir takes only an empty folder")},
    {{"platform/process.cpp", "::rmdir(folder.c_str());"},
     own_name + std::string("a job's control group folder this process made a moment before: rmdir takes only an empty folder")},
    {{"platform/process.cpp", "if (!tracking_->cgroup.empty() && ::rmdir(tracking_->cgroup.c_str()) == 0) {"},
     own_name + std::string("the job's own control group: rmdir takes only an empty folder")},
    {{"platform/named_event.cpp", "if (owner_ && !path_.empty()) ::unlink(path_.c_str());"},
     own_name + std::string("a named event's file this process made as its owner")},
    {{"platform/pipe.cpp", "if (::unlinkat(folder, name.c_str(), 0) == 0) {"},
     walked + std::string("a pipe name looked at once more to be the very socket held")},
    {{"platform/pipe.cpp", "if (::unlinkat(sweeps.get(), aside.c_str(), 0) == 0 || errno == ENOENT) return removed;"},
     own_name + std::string("an aside name of this process alone in the sweeps folder")},
    {{"platform/pipe.cpp", "if (back_rc == 0 && ::unlinkat(sweeps.get(), aside.c_str(), 0) != 0 && errno != ENOENT) return failed(moved, aside);"},
     own_name + std::string("an aside name of this process alone in the sweeps folder")},
    {{"platform/pipe.cpp", "if (::unlinkat(sweeps.get(), name.c_str(), 0) == 0 || errno == ENOENT) return Leftover::removed;"},
     walked + std::string("a leftover pipe name, held and found a socket no server is bound at, moved into the sweeps folder")},
    {{"platform/pipe.cpp", "::unlinkat(sweeps.get(), entry->c_str(), 0);"},
     walked + std::string("a sweep record, looked at to be a plain file, in the sweeps folder of its own")},
    {{"platform/pipe.cpp", "::unlinkat(sweeps.get(), record_.c_str(), 0);"},
     own_name + std::string("this process's own sweep record in the sweeps folder")},
    {{"platform/fuzz/power_request_name_fuzz.cpp", "std::filesystem::remove_all(machine_root_made(), ignored);"},
     std::string("a fuzz driver's own machine root, made for the run")},
    {{"platform/fuzz/power_request_name_fuzz.cpp", "std::filesystem::remove_all(path, ignored);"},
     std::string("a fuzz driver's own scratch folder")},
    {{"host/computers/linux_image_init.cpp", "fs::remove(key, ignored);"},
     own_temporary + std::string("the image's host key, written a moment before by the key tool into the seed folder made for it")},
    {{"host/computers/linux_image_init.cpp", "fs::remove(fs::path(key.string() + \".pub\"), ignored);"},
     own_temporary + std::string("the image's host key's public half, written a moment before into the seed folder made for it")},
    {{"host/computers/linux_image_records.cpp", "fs::remove(temporary, ignored);"},
     own_temporary + std::string("an installation record's temporary")},
    {{"host/computers/fuzz/archive_fuzz.cpp", "fs::remove_all(folder, error);"},
     std::string("a fuzz driver's own scratch folder")},
    {{"host/computers/fuzz/archive_fuzz.cpp", "fs::remove_all(destination, error);"},
     std::string("a fuzz driver's own scratch folder")},
    {{"host/records/private_files.cpp", "std::filesystem::remove(temporary, ignored);"},
     own_temporary + std::string("a private file's temporary")},
    {{"host/records/private_files.cpp", "std::filesystem::remove(temporary_, ignored);"},
     own_temporary + std::string("a staged private file")},
    {{"host/update/app_update.cpp", "(void)::unlink(entry.path().c_str());"},
     walked + std::string("the entries of the staging folder the update made for itself")},
    {{"host/update/update_schedule.cpp", "fs::remove(temp, ec);"},
     own_temporary + std::string("an update request's temporary, made exclusive")},
    {{"host/update/update_files.cpp", "if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(error_from(ec));"},
     own_temporary + std::string("the update file's temporary of this process's tag, only a file or a link (a folder stays)")},
    {{"host/update/update_files.cpp", "fs::remove(temp, ignored);"},
     own_temporary + std::string("an update file's temporary")},
    {{"host/shell/single_instance.cpp", "lock.st_uid != 0 && !S_ISDIR(lock.st_mode) && ::unlinkat(held.fd, lock_name.c_str(), 0) != 0)"},
     walked + std::string("a lock file of another account's in the account's runtime folder, never a folder")},
    {{"host/shell/single_instance.cpp", "fs::remove(socket_path, ec);"},
     own_socket + std::string("the single instance's own socket, which it bound")},
    {{"host/shell/test_page.hpp", "std::filesystem::remove(file);"},
     std::string("the test page's output in the test output folder (test code)")},
    {{"host/packs/runtime_pack.cpp", "if (still_names(entry.path(), file.fd)) ::unlink(entry.path().c_str());"},
     walked + std::string("a stale partial download held open and locked, found still to be the file held")},
    {{"host/cell/hosted_backup.cpp", "std::filesystem::remove(path, ignored);"},
     own_temporary + std::string("a backup's staged file")},
    {{"host/service/temp_cleanup.cpp", "fs::remove(entry.path(), ec);"},
     walked + std::string("a stale partial download of the pack's names in the download folder, only a plain file and no link, older than the age asked")},
    {{"host/service/uninstall_service.cpp", "std::filesystem::remove(folder, ec);"},
     own_folder + std::string("the private network folder once emptied")},
    {{"host/service/owner.cpp", "std::filesystem::remove(temporary, ec);"},
     own_temporary + std::string("an owner record's temporary")},
    {{"host/service/host_config.cpp", "std::filesystem::remove(temporary, ignored);"},
     own_temporary + std::string("the host configuration's temporary")},
    {{"host/foundation/signal_records.cpp", "(void)::unlink(untagged.c_str());"},
     own_temporary + std::string("a signal record's untagged temporary of an earlier build, only a plain file")},
    {{"host/foundation/signal_records.cpp", "::unlink(temp.c_str());"},
     own_temporary + std::string("a signal record's temporary")},
    {{"host/uninstall/elevated_removal.cpp", "std::filesystem::remove(parent, ec);"},
     own_folder + std::string("the state folder's parent, only an empty real folder")},
    {{"host/uninstall/factory_uninstall.cpp", "std::filesystem::remove(staged, ec);"},
     own_temporary + std::string("a staged removal plan")},
    {{"sorvaned/internal/securefile.cpp", "::rmdir(fresh.c_str());"},
     own_name + std::string("a folder this step made a moment before: rmdir takes only an empty folder")},
    {{"it-helper/journal.cpp", "for (const auto& name : view_files(view)) ::unlinkat(dir->get(), locked_temporary_name(name).c_str(), 0);"},
     alone + std::string("a locked write's temporary a writer killed half-way left, in the helper's state folder")},
    {{"it-helper/state.cpp", "::unlinkat(folder.get(), temp.c_str(), 0);"},
     alone + std::string("a state file's temporary, in the helper's state folder")},
    {{"it-helper/state.cpp", "if (::unlinkat(dir->get(), name.c_str(), 0) != 0) {"},
     alone + std::string("a state file at a name of the helper's, in its state folder; the helper's every removal of a state file goes through it")},
    {{"publisher/screen_e2ee.cpp", "::unlink(temp.c_str());"},
     own_temporary + std::string("the screen key's temporary")},
    {{"publisher/agent_feedback.cpp", "if (::unlink(path.c_str()) != 0) return off;"},
     own_socket + std::string("a stale socket at the feedback socket's name in the private folder, only a socket none listens on")},
    {{"publisher/agent_feedback.cpp", "::unlink(path.c_str());"},
     own_socket + std::string("the feedback listener's own socket, which it bound")},
    {{"publisher/fuzz/viewer_message_fuzz.cpp", "fs::remove_all(staging, ignored);"},
     std::string("a fuzz driver's own staging folder")},
};

TEST(SpecialFileRemovals, EveryPlainRemovalSaysWhatMayStandAtItsName) {
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE, quelby::testing::is_shipped_product_source, plain_removals_allowed,
      [](const std::filesystem::path&, const std::vector<std::string>& lines) { return plain_removals(lines); }, 100,
      "a plain removal takes whatever stands at its name, a device or a FIFO too: remove a name a setting, an "
      "argument or the environment may choose through platform::remove_own_file (a look by the name before a "
      "removal by the name is not enough: a folder of the path may be swapped between them), or remove only a "
      "name of the program's own; list each with what may stand there",
      quelby::testing::MatchIn::code);
}

// The programs whose folders an argument or the machine's layout names: every plain removal of theirs
// is through a folder found root's alone (unlinkat through the descriptor it looked at), or an
// rmdir; a fixed name in "a folder of its own" or "a temporary of its own" is refused there.
const std::vector<std::string> programs_in_named_folders = {"sorvaned/", "it-helper/"};

TEST(SpecialFileRemovals, TheProgramsInNamedFoldersRemoveOnlyThroughAFolderFoundTheirsAlone) {
  std::size_t seen = 0;
  for (const auto& [place, why] : plain_removals_allowed) {
    bool in_named_folders = false;
    for (const auto& prefix : programs_in_named_folders) in_named_folders = in_named_folders || place.first.starts_with(prefix);
    if (!in_named_folders) continue;
    ++seen;
    const std::string code = quelby::testing::code_outside_texts(place.second);
    if (code.find("rmdir(") != std::string::npos && why.find("rmdir takes only an empty folder") != std::string::npos) continue;
    EXPECT_TRUE(why.starts_with(alone) && code.find("unlinkat(") != std::string::npos)
        << place.first << ": \"" << place.second << "\" removes at a name in a folder an argument or the machine's "
        << "layout names, listed as \"" << why << "\": another account may have put a device, FIFO or socket there; "
        << "remove it through remove_own_file (sorvaned's remove_state_file), or through a folder opened once and "
        << "found writable by root alone";
  }
  EXPECT_GE(seen, 1u) << "no removal of those programs is listed: the list of programs is stale";
}

// In the host and the publisher a fixed name is no proof of a file of the program's own: a folder of
// theirs ("of its own" by how it was made) may hold a FIFO, a socket or a device someone put at one of
// its names, and a plain removal takes it as it takes the file. There a file or a link at a fixed name
// goes through platform::remove_own_file, which refuses what is no file; what stays listed is a
// temporary made a moment before, an entry a walk looked at, a socket of the program's own or a
// folder, each of which remove_own_file cannot take.
const std::vector<std::string> programs_removing_only_checked_fixed_names = {"host/", "publisher/"};

TEST(SpecialFileRemovals, TheHostAndThePublisherRemoveAFileAtAFixedNameOnlyThroughTheCheckedRemoval) {
  std::size_t seen = 0;
  for (const auto& [place, why] : plain_removals_allowed) {
    bool in_programs = false;
    for (const auto& prefix : programs_removing_only_checked_fixed_names)
      in_programs = in_programs || place.first.starts_with(prefix);
    if (!in_programs) continue;
    ++seen;
    EXPECT_FALSE(why.starts_with(own_name))
        << place.first << ": \"" << place.second << "\" removes a fixed name plainly, listed as \"" << why
        << "\": a folder of the program's own may still hold a device, FIFO or socket at that name; remove it "
        << "through platform::remove_own_file";
  }
  EXPECT_GE(seen, 1u) << "no removal of the host or the publisher is listed: the list of folders is stale";
}

// A removal listed as checked is: it goes through a folder's descriptor (unlinkat), and a look
// through a descriptor (fstatat) stands on one of the lines just before it. A look by the name and a
// removal by the name each walk the path again: a folder of it swapped for a link to /dev between
// them leads the removal to a device the look never saw.
TEST(SpecialFileRemovals, EveryRemovalListedAsCheckedLooksAndRemovesThroughItsFolder) {
  std::size_t listed = 0;
  for (const auto& [place, why] : plain_removals_allowed) {
    if (why.find(checked) == std::string::npos) continue;
    ++listed;
    EXPECT_NE(quelby::testing::code_outside_texts(place.second).find("unlinkat("), std::string::npos)
        << place.first << ": \"" << place.second << "\" is listed as checked but removes by the name, not through "
        << "the folder its look went through";
  }
  EXPECT_GE(listed, 1u);
  quelby::testing::expect_checked_places_look_first(QUELBY_TREE, plain_removals_allowed, checked, "fstatat(", 20, 1u);
}

// The updater's folders hold a run's kept result, the runner's copy and the notes of a telling at
// fixed names, where a removal needs no name of the program's own to be sound: the run's folder is
// found by a run id from the update state or a listing, and a folder of it swapped for a link, or a
// device at one of its names, would be taken by a plain removal as well. Every removal of the update
// passes and of the runner goes through platform::remove_own_file, and none is listed above.
TEST(SpecialFileRemovals, TheUpdatePassesAndTheRunnerRemoveOnlyThroughTheCheckedRemoval) {
  const std::vector<std::string> files = {"host/update/windows_update.cpp", "host/update/update_runner.cpp"};
  std::size_t read = 0;
  quelby::testing::for_each_source(
      QUELBY_TREE,
      [&](const std::filesystem::path& relative) {
        return std::find(files.begin(), files.end(), relative.generic_string()) != files.end();
      },
      [&](const std::filesystem::path& relative, const std::vector<std::string>& lines) {
        ++read;
        for (const std::size_t line : plain_removals(lines))
          ADD_FAILURE() << relative.generic_string() << ":" << line << ": \"" << lines[line - 1]
                        << "\" removes plainly in the updater's folders; remove through platform::remove_own_file";
      });
  EXPECT_EQ(read, files.size()) << "the update passes' or the runner's source was not found";
  for (const auto& [place, why] : plain_removals_allowed)
    EXPECT_EQ(std::find(files.begin(), files.end(), place.first), files.end())
        << place.first << ": \"" << place.second << "\" is listed as a plain removal the updater's folders allow";
}

// An entry allows every line of its file that holds its text, so a second removal written just
// like a listed one (another "remove(temp, ignored)" beside a temporary's, at a name that is no
// temporary) would pass unseen. In the host and the publisher each entry stands for the lines it
// stands for now, counted; one more, or one fewer, fails until the count (or the entry) is
// judged again.
const std::map<std::pair<std::string, std::string>, int> lines_an_entry_stands_for = {
    {{"host/update/update_files.cpp", "fs::remove(temp, ignored);"}, 4},
    {{"host/shell/single_instance.cpp", "fs::remove(socket_path, ec);"}, 2},
    {{"host/computers/fuzz/archive_fuzz.cpp", "fs::remove_all(destination, error);"}, 2},
};

TEST(SpecialFileRemovals, EachEntryOfTheHostAndThePublisherStandsForTheLinesItWasJudgedFor) {
  const auto reading = quelby::testing::read_sources(
      QUELBY_TREE, quelby::testing::is_shipped_product_source, plain_removals_allowed,
      [](const std::filesystem::path&, const std::vector<std::string>& lines) { return plain_removals(lines); },
      quelby::testing::MatchIn::code);
  std::size_t judged = 0;
  for (const auto& [place, why] : plain_removals_allowed) {
    if (!place.first.starts_with("host/") && !place.first.starts_with("publisher/")) continue;
    ++judged;
    const auto counted = lines_an_entry_stands_for.find(place);
    const int expected = counted == lines_an_entry_stands_for.end() ? 1 : counted->second;
    const auto hit = reading.allowed_hits.find(place);
    EXPECT_EQ(hit == reading.allowed_hits.end() ? 0 : hit->second, expected)
        << place.first << ": \"" << place.second << "\" (" << why << ") stands for another number of plain "
        << "removals than it was judged for: a removal written like a listed one is no temporary or own name "
        << "by its text; remove it through platform::remove_own_file, or judge it and count it here";
  }
  EXPECT_GE(judged, 1u);
  for (const auto& [place, count] : lines_an_entry_stands_for)
    EXPECT_TRUE(plain_removals_allowed.contains(place)) << place.first << ": \"" << place.second << "\" is counted but not listed";
}

TEST(SpecialFileRemovals, TheReadingFindsEveryPlainRemoval) {
  quelby::testing::expect_samples_read(
      plain_removals,
      {{"the C calls", "if (::unlink(a.c_str()) != 0) {\n::rmdir(d.c_str());\nstd::remove(p);", {1, 2, 3}},
       {"unlinkat", "::unlinkat(d, name, 0);", {1}},
       {"std::filesystem's", "std::filesystem::remove(path, ec);\nstd::filesystem::remove_all(folder, ec);", {1, 2}},
       {"through a namespace alias", "fs::remove(path, ec);\nif (!fs::remove_all(f, ec)) {", {1, 2}},
       {"a call standing alone", "remove(path);", {1}},
       {"a member function of that name", "list.remove(item);\nowner->remove(item);", {}},
       {"a function whose name holds it", "remove_own_file(path);\nmy_unlink(a);\nremove_prefix(2);", {}},
       {"in a text or a comment", "say(\"unlink(a)\");  // fs::remove(a)", {}}});
}

}  // namespace
