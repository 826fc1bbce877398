// A guard over renames that ask the file system for a flag (RENAME_NOREPLACE, RENAME_EXCHANGE). A
// file system may refuse the flag (EINVAL), and what the code does then is a path of its own: a
// plain rename in its place replaces whatever stands at the target (a link, a FIFO, another
// account's file, an earlier copy), and no fallback at all answers "The parameter is incorrect" for
// a step that could be done another way. Stores once refused every removal and set-aside so, and
// replaced what stood at a replace's hidden name. So every flagged rename of shipped code is listed
// here with what it does where its flag is refused, and so is every fallback taken on that refusal
// (a check of EINVAL right after one); a new one fails this guard until it is listed, and a listed
// one that is gone fails it too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"

namespace QUELBY_FILE_SCOPE {

bool asks_a_flag(const std::string& code) {
  return code.find("RENAME_NOREPLACE") != std::string::npos || code.find("RENAME_EXCHANGE") != std::string::npos;
}

// How many lines after a flagged rename a check of its refusal is taken as that rename's fallback.
constexpr std::size_t fallback_reach = 3;

// The lines (from 1) of every flagged rename (the statement naming renameat2 with a flag, read whole
// over its lines) and of every check of EINVAL within a few lines after one.
std::vector<std::size_t> flagged_renames_and_fallbacks(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  std::size_t last_flagged = 0;
  bool seen_flagged = false;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string code = quelby::testing::code_outside_texts(lines[n]);
    if (code.find("renameat2") != std::string::npos && asks_a_flag(quelby::testing::statement_from(lines, n).code)) {
      found.push_back(n + 1);
      last_flagged = n;
      seen_flagged = true;
      continue;
    }
    if (seen_flagged && n - last_flagged <= fallback_reach && code.find("EINVAL") != std::string::npos)
      found.push_back(n + 1);
  }
  return found;
}

const quelby::testing::AllowedPlaces flagged_renames = {
    // The store's file steps: each refusal has its fallback.
    {{"platform/files.cpp", "if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;"},
     "move_where_none: the rename that never replaces"},
    {{"platform/files.cpp", "if (errno != EINVAL) return -1;"},
     "move_where_none's fallback: a second name at the target (a link never replaces), then the first name goes; "
     "the first is a name of the writer's own or a gone writer's, which nobody moves a file to meanwhile"},
    {{"platform/files.cpp", "int moved = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, taken_aside.c_str(), RENAME_NOREPLACE);"},
     "take_judged: the store's name moved off, never over anything"},
    {{"platform/files.cpp", "if (moved != 0 && errno == EINVAL) {"},
     "take_judged's fallback, by its target: a copy's name through a hidden name of this writer's and "
     "move_where_none (a copy standing there stays, the next number taken); a replace's hidden name by a second "
     "name first (what stands there is never replaced nor followed); a hidden name of this writer's own by a plain "
     "rename (nothing is there)"},
    {{"platform/files.cpp", "if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {"},
     "replace_judged_file's exchange, and the same exchange again when it gives the name back to a save that "
     "landed meanwhile (the first one worked on these names a moment before, so its flag is not refused there; any "
     "failure of it answers that the name keeps changing, the file taken named)"},
    {{"platform/files.cpp", "if (errno == EINVAL) {"},
     "replace_judged_file's fallback: replace_judged_without_exchange (the file read held at the first free hidden "
     "name of the store's, the new one landed only where none is)"},
    // Removals of stale pipe names: each refusal has its fallback.
    {{"platform/pipe.cpp", "int moved_rc = ::renameat2(folder, name.c_str(), sweeps.get(), aside.c_str(), RENAME_NOREPLACE);"},
     "a stale pipe name moved into the sweeps folder"},
    {{"platform/pipe.cpp", "if (moved_rc != 0 && errno == EINVAL) moved_rc = ::renameat(folder, name.c_str(), sweeps.get(), aside.c_str());"},
     "its fallback: a plain rename to an aside name of this process alone (nothing is there)"},
    {{"platform/pipe.cpp", "int back_rc = ::renameat2(sweeps.get(), aside.c_str(), folder, name.c_str(), RENAME_NOREPLACE);"},
     "a name taken again meanwhile moved back"},
    {{"platform/pipe.cpp", "if (back_rc != 0 && errno == EINVAL) {"},
     "its fallback: a link back (never replaces a name a program took meanwhile), then the aside name goes"},
    // Without a fallback: the refused flag is answered as the rename's own failure. Nothing is lost
    // (each stops before it changes anything), but the cause told is the refused flag.
    {{"platform/registry.cpp", "if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, file.lock.c_str(), RENAME_EXCHANGE) != 0) {"},
     "a hive lock put in place of the open one: refused, the new lock is discarded and the failure answered (the hive "
     "is not written there); no fallback yet"},
    {{"platform/tree_removal.cpp", "if (::renameat2(parent, name, walk.top_parent, up.c_str(), RENAME_NOREPLACE) == 0) {"},
     "a deep folder moved up for its removal: refused, the removal stops with that errno, the folder whole; no "
     "fallback yet"},
    {{"platform/data_protection.cpp", "if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0 || errno == ENOENT) break;"},
     "an unusable key set aside: refused, no new key is made and the failure answered, the old one kept; no fallback "
     "yet"},
    {{"publisher/x11_files.cpp", "return ::renameat2(AT_FDCWD, path.c_str(), dir, candidate.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;"},
     "a received file moved to its free name: refused, the move answers that errno, the file left where it was; no "
     "fallback yet"},
    {{"it-helper/journal.cpp", "if (dir && ::renameat2(dir->get(), \"journal.json\", dir->get(), parked.c_str(), RENAME_NOREPLACE) == 0 &&"},
     "an unreadable journal parked: refused, the journal stays and the read answers it unreadable, as before"},
    {{"it-helper/journal.cpp", "(::fsync(dir->get()) == 0 || errno == EINVAL)) {"},
     "no fallback of the rename above: the folder's flush, which some file systems refuse (EINVAL), taken as done"},
    {{"host/computers/linux_image_archive.cpp", "if (::renameat2(AT_FDCWD, vm.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {"},
     "an image template activated: refused, the activation answers that errno, nothing replaced; no fallback yet"},
    {{"host/packs/pack_install.cpp", "if (::renameat2(AT_FDCWD, it->path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {"},
     "a runtime folder restored: refused, it stays aside for the next start"},
    {{"host/packs/pack_install.cpp", "::renameat2(AT_FDCWD, previous.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {"},
     "a rollback copy put back: refused, the installation stops with the copy kept; no fallback yet"},
    {{"sorvaned/internal/node_store.cpp", "if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, copy.c_str(), RENAME_NOREPLACE) != 0 && errno != ENOENT) {"},
     "a node file kept as a copy: refused, the keep fails with that errno and nothing is changed; no fallback yet"},
    {{"sorvaned/internal/securefile.cpp", "if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, moved.c_str(), RENAME_NOREPLACE) != 0) {"},
     "an untrusted folder moved aside: refused, the step fails with that errno, the folder left; no fallback yet"},
    {{"sorvaned/internal/securefile.cpp", "if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) == 0) return true;"},
     "a made folder put at its name: refused, the made one is removed and the step fails with that errno; no "
     "fallback yet"},
};

TEST(FlaggedRenames, EveryFlaggedRenameAndEveryFallbackFromItsRefusalIsListed) {
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE, quelby::testing::is_shipped_product_source, flagged_renames,
      [](const std::filesystem::path&, const std::vector<std::string>& lines) {
        return flagged_renames_and_fallbacks(lines);
      },
      100,
      "a rename asking the file system for a flag, or a fallback where that flag is refused: never a plain rename to "
      "a name others may hold (move where none is, through a name of its own or a second name), never the refused "
      "flag told as the cause; list each with what it does where the flag is refused",
      quelby::testing::MatchIn::code);
}

TEST(FlaggedRenames, TheReadingFindsEveryFlaggedRenameAndItsFallback) {
  quelby::testing::expect_samples_read(
      flagged_renames_and_fallbacks,
      {{"a rename that never replaces", "if (::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_NOREPLACE) != 0) {\n}", {1}},
       {"an exchange whose flag is on the next line", "int r = ::renameat2(AT_FDCWD, a, AT_FDCWD, b,\n    RENAME_EXCHANGE);", {1}},
       {"its fallback two lines on", "int r = ::renameat2(d, a, d, b, RENAME_NOREPLACE);\n// why\nif (r != 0 && errno == EINVAL) r = ::rename(a, b);", {1, 3}},
       {"a check of EINVAL far after", "int r = ::renameat2(d, a, d, b, RENAME_NOREPLACE);\nx();\ny();\nz();\nif (errno == EINVAL) {}", {1}},
       {"an EINVAL check with no flagged rename before", "if (errno == EINVAL) return;", {}},
       {"a renameat2 without a flag", "::renameat2(d, a, d, b, 0);", {}},
       {"a flag named in a text or a comment", "say(\"RENAME_NOREPLACE renameat2\");  // renameat2 RENAME_EXCHANGE", {}}});
}

}  // namespace
