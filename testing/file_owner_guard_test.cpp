// A guard over the tree: a file the programs read is read only when it is of the account it is
// trusted for or root (a read through read_file_capped with an Owners rule, or a descriptor checked
// with check_file_owner / opened with open_owned_file), or the function is listed below with why the
// file cannot be another account's. Any account may leave a file in a folder that lets it, and a
// link there may point anywhere: a new reader fails this test until it checks the owner or says why
// it needs not. Every form of reading a file is looked for: read_file_capped, a read-only
// open_no_follow, std::ifstream, a std::fstream that may read, fopen, a read-only ::open or openat
// of a file (a folder opened to flush or list it reads no file), a file mapped to be read, a copy
// (which reads its source), and a descriptor opened elsewhere and read here (read_descriptor_capped,
// fdopen). A function needs as many owner checks as reads, so a checked read hides no other. Top-level
// functions are read one by one, and so is the body of each class or struct with its members.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

bool holds(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Why a reader may leave the owner unchecked.
const std::string machine_folder =
    "a file of a machine folder that only the service account and Administrators may write";
const std::string installed =
    "a file of the installed program or of a bundle it verifies, in a folder only its installer writes";
const std::string named_by_caller =
    "a file the caller named itself (a command-line argument), read with the caller's own rights";
const std::string stand_in_state =
    "a record of the machine root's stand-in state, in a folder only root and the service account write";
const std::string not_reached = "a macOS branch, built with its tests and not reached by the running program";
const std::string kernel = "a file of the kernel (/proc, /sys), which no account can plant";
const std::string nothing_read =
    "opened only to flush, lock or hand over a file the program made itself; nothing is read from it";
const std::string hash_checked =
    "bytes checked against a digest or signature the program already trusts, read from the descriptor "
    "that was hashed; another account's file cannot match";
const std::string build_tool = "a build tool run over the tree's own sources";

// "<file>:<function>" → why its reads need no owner check.
const std::map<std::string, std::string> known = {
    {"host/computers/linux_image_archive.cpp:extract_image_archive",
     "a file tar just extracted as this account, taking none of the archive's owners or modes, into the "
     "fresh private staging folder of this run"},
    {"host/computers/golden_commands.cpp:merge_download_progress", installed},
    {"host/computers/linux_image_init.cpp:make_guest_host_key",
     "the key pair this process just had made in a fresh private folder of its own"},
    {"host/common/company_setup.cpp:install_lume_engine", installed},
    {"host/common/launch_agent.cpp:daemon_source_logs_to_host", installed},
    {"host/common/launch_agent.cpp:daemon_log_paths", not_reached},
    {"host/common/host_provenance.cpp:write_current_host_provenance", installed},
    {"host/packs/voice_bundle.cpp:read_voice_manifest", installed},
    {"host/cell/cell_supervisor.cpp:resolve_cell_runtime", installed},
    {"host/cell/cell_secrets_store.cpp:read_sealed",
     "a sealed file of the account's own folder: only a seal of the account's own key opens"},
    {"host/cell/cell_runtime.cpp:verify_runtime_tree", installed},
    {"host/service/install_service.cpp:read_bundle_revision", installed},
    {"host/service/macos_daemon_update.cpp:read_revision", not_reached},
    {"host/service/macos_daemon_update.cpp:sync_daemon_release", not_reached},
    {"host/service/macos_host_service.cpp:read_utf8", not_reached},
    {"host/service/macos_host_service.cpp:install_daemon_release", not_reached},
    {"host/diagnostics/held_secrets.cpp:add_sealed_file",
     "looked into only to keep what it holds out of a report; nothing it says is acted on"},
    {"platform/sessions.cpp:read_sessions_record", stand_in_state},
    {"platform/scheduled_tasks.cpp:read_instance",
     "the principal's own view of its instance; root finds the host from the record only root writes"},
    {"platform/scheduled_tasks.cpp:schtasks_program_main", named_by_caller},
    {"platform/elevation.cpp:owner_declines", stand_in_state},
    {"platform/service_manager.cpp:read_json_file",
     "the service table, which only the service account and Administrators may write (a member of "
     "Administrators writes its entries as itself)"},
    {"sorvaned/cmd/commands.cpp:read_controller_ca", named_by_caller},
    // Readers through ::open, std::ifstream and open_no_follow.
    {"host/cell/runtime_archive.cpp:extract_archive_safely",
     "an archive of the account's own download folder; what it yields is verified against the signed "
     "release's digests before anything uses it"},
    {"host/manifest/tools/asset_pack.cpp:main", build_tool},
    {"host/manifest/tools/asset_pack.cpp:read_file", build_tool},
    {"host/packs/exo_runtime.cpp:read_installed_exo_digest", installed},
    {"host/packs/exo_runtime.cpp:read_whole", installed},
    {"host/packs/pack_install.cpp:file_sha256", hash_checked},
    {"host/packs/runtime_pack.cpp:remove_stale_partial_downloads", nothing_read},
    {"host/packs/training_runtime.cpp:read_text", installed},
    {"host/packs/voice_bundle.cpp:file_sha256_hex", hash_checked},
    {"host/records/private_files.cpp:flush_private_file", nothing_read},
    {"host/service/install_service.cpp:session_login_uid", kernel},
    {"host/service/windows_readiness.cpp:read_processor_features", kernel},
    {"host/update/app_update.cpp:check_staged_installer", hash_checked},
    {"host/update/installer_check.cpp:check_installer", hash_checked},
    {"host/update/installer_check.cpp:read_product_info",
     "the version resource of an installer whose bytes check_installer proves against the release's digest"},
    {"host/update/update_files.cpp:read_small_file",
     "the update run's records, in a run folder only the service writes; a second name is refused"},
    {"host/update/update_files.cpp:run_folder_in_use", nothing_read},
    {"host/update/update_files.cpp:owner_file_request",
     "the owner's result in the results folder only the service and Administrators write, read only to keep a "
     "newer result from being replaced (one that is no result is kept aside, never acted on)"},
    {"it-helper/realsys.cpp:read_text_file",
     "in the helper's state folder through read_state_file (a root-only descriptor); elsewhere the "
     "system's own files its callers name"},
    {"it-helper/realsys.cpp:clean_recycle_bin",
     "an index of the account's own recycle bin: its time only decides when root empties that account's "
     "own items, opened without links on the bin's own device"},
    {"it-helper/state.cpp:open_plain_file",
     "hands the descriptor and its facts to its callers, which refuse what is not root's alone"},
    {"platform/boot_identity.cpp:current_boot_id", kernel},
    {"platform/console_user.cpp:console_user", stand_in_state},
    {"platform/files.cpp:copy_file_new", named_by_caller},
    {"platform/local_listener.cpp:loopback_port_holding_process", kernel},
    {"platform/process.cpp:open_stdio", named_by_caller},
    {"platform/proc_files.cpp:read_proc_file", kernel},
    {"platform/proc_tables.cpp:read_proc_table", kernel},
    {"platform/process.cpp:read_proc_stat", kernel},
    {"platform/process.cpp:read_small", kernel},
    {"platform/process.cpp:sweep_own_children", kernel},
    {"platform/files.cpp:lock", nothing_read},
    {"platform/process_facts.cpp:ids_in_the_table", kernel},
    {"platform/process_facts.cpp:boot_time_seconds", kernel},
    {"platform/process_facts.cpp:process_account_uid", kernel},
    {"platform/process_facts.cpp:read_stat_of", kernel},
    {"platform/process_facts.cpp:read_boottime_offset_ticks", kernel},
    {"platform/registry.cpp:read_machine_id", "the machine's identity, in /etc, which only root writes"},
    {"platform/scheduled_tasks.cpp:give_to_principal", nothing_read},
    {"platform/scheduled_tasks.cpp:read_process_file", kernel},
    {"platform/scheduled_tasks.cpp:try_lock_existing",
     "opened only to lock an earlier build's instance lock; nothing is read, and lock_when_owned takes only a plain "
     "file of one name, the principal's or root's"},
    {"platform/scheduled_tasks.cpp:try_lock_hosted", nothing_read},
    {"platform/scheduled_tasks.cpp:try_lock_instance", nothing_read},
    {"platform/signer.cpp:open_verified_sidecar", hash_checked},
    {"publisher/file_transfers.cpp:fetch",
     "a file of the shared folder the owner chose to offer, read with the owner's rights"},
    {"publisher/screen_e2ee.cpp:try_read_identity",
     "the screen identity in the account's own folder; read_identity_file refuses one not private to it"},
    {"publisher/x11_dial.cpp:x11_auth_cookie",
     "the cookie file this process's own XAUTHORITY or HOME names; the cookie goes only to a display "
     "server of this account or root, checked before the handshake"},
    {"sorvaned/internal/dataplane.cpp:read_file", kernel},
    // The reading primitives themselves, and readers whose owner rule depends on their caller.
    {"platform/files.cpp:read_capped_telling_file",
     "the primitive behind read_file_capped: applies the caller's Owners rule to the very descriptor it then reads"},
    {"platform/files.cpp:read_file_capped",
     "the primitive: applies the caller's Owners rule to the very descriptor it then reads"},
    {"platform/files.cpp:read_descriptor_capped",
     "the primitive: reads a descriptor its caller opened and checked (each caller is looked at here)"},
    {"panestream-helper/x11_desktop.cpp:DrawableReader",
     "maps only an anonymous memory file it made itself (memfd_create), which no other process can open "
     "by a name"},
};

// Whether a line of code opens a file to read it, in any of the forms the tree uses.
bool line_reads_a_file(const std::string& line) {
  if (holds(line, "read_file_capped(") || holds(line, "std::ifstream") || holds(line, "fopen(")) return true;
  if (holds(line, "open_no_follow(") && holds(line, "FileAccess::read")) return true;
  // A stream that may read: every std::fstream but one opened for output alone.
  if (holds(line, "std::fstream") && !(holds(line, "ios::out") && !holds(line, "ios::in"))) return true;
  // A file mapped to be read, and a copy, which reads its source whoever put it there.
  if (holds(line, "mmap(") && holds(line, "PROT_READ") && !holds(line, "MAP_ANONYMOUS")) return true;
  if (holds(line, "copy_file(") || holds(line, "fs::copy(") || holds(line, "filesystem::copy(")) return true;
  // A descriptor opened elsewhere and read here: whoever opened it may not have looked at its owner.
  if (holds(line, "read_descriptor_capped(") || holds(line, "fdopen(")) return true;
  // A folder opened to flush or list it, and a file opened to write it, are no reads of a file.
  return (holds(line, "::open(") || holds(line, "openat(") || holds(line, "open_with_mode(")) && holds(line, "O_RDONLY") && !holds(line, "O_DIRECTORY");
}

// Each statement of the code, its line breaks made blanks, so that a call whose flags stand on the
// next line is seen too.
std::vector<std::string> statements_of(const std::string& code) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < code.size()) {
    const auto end = code.find_first_of(";{}", start);
    std::string statement = code.substr(start, end == std::string::npos ? std::string::npos : end - start);
    for (char& c : statement) c = c == '\n' ? ' ' : c;
    out.push_back(std::move(statement));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// How many statements of the code read a file.
std::size_t reads_in(const std::string& code) {
  std::size_t reads = 0;
  for (const auto& statement : statements_of(code)) reads += line_reads_a_file(statement) ? 1 : 0;
  return reads;
}

bool reads_a_file(const std::string& code) { return reads_in(code) > 0; }

// What counts as the owner checked: an Owners rule given to the read, the descriptor checked, or
// the choice handed on to the caller (or a rule kept in a variable, `owners` or `trusted`). A hand
// check of the opened descriptor (its st_uid, the folder note's written_by_trusted, the IT helper's
// is_root_only_descriptor) counts as well.
const std::vector<std::string> owner_checks = {"Owners::own_or_root", "Owners::account_or_root", ", owners)",
                                               "check_file_owner(", "open_owned_file(", "owners.allows(",
                                               "st_uid", "written_by_trusted(", "is_root_only_descriptor(",
                                               ", trusted)"};

TEST(FileOwnerChecks, TheReadingFindsEveryFormOfReadingAFile) {
  for (const std::string line : {
           "  auto text = platform::read_file_capped(path, 64);",
           "  std::ifstream in(path, std::ios::binary);",
           "  std::FILE* file = std::fopen(path.c_str(), \"rb\");",
           "  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);",
           "  FileHandle fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));",
           "  auto file = open_no_follow(it->path(), FileAccess::read);",
           "  std::fstream stream(path, std::ios::in | std::ios::binary);",
           "  std::fstream stream(path);",
           "  void* bytes = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);",
           "  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);",
           "  fs::copy(source, target, fs::copy_options::recursive, ec);",
           "  std::filesystem::copy(source, target);",
           "  auto text = read_descriptor_capped(fd, 4096);",
           "  std::FILE* stream = ::fdopen(fd, \"r\");",
       }) {
    EXPECT_TRUE(line_reads_a_file(line)) << line;
  }
  for (const std::string line : {
           "  int folder = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);",
           "  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);",
           "  auto file = open_no_follow(path, FileAccess::write);",
           "  std::ofstream out(path);",
           "  std::fstream out(path, std::ios::out | std::ios::trunc);",
           "  void* area = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);",
       }) {
    EXPECT_FALSE(line_reads_a_file(line)) << line;
  }
  EXPECT_TRUE(reads_a_file("void f() {\n  int x = 0;\n  std::ifstream in(p);\n}\n"));
  EXPECT_TRUE(reads_a_file("void f() {\n  int fd = ::open(path.c_str(),\n                O_RDONLY | O_CLOEXEC);\n}\n"));
  EXPECT_TRUE(reads_a_file("void f() {\n  int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW);\n}\n"));
  EXPECT_FALSE(reads_a_file("void f() {\n  int fd = ::open(p, O_WRONLY);\n  int d = ::open(q,\n O_RDONLY | O_DIRECTORY);\n}\n"));
  EXPECT_FALSE(reads_a_file("void f() {\n  std::ofstream out(p);\n}\n"));
}

// How many owner checks the code makes.
std::size_t checks_in(const std::string& code) {
  std::size_t checks = 0;
  for (const auto& check : owner_checks) {
    for (auto at = code.find(check); at != std::string::npos; at = code.find(check, at + check.size())) ++checks;
  }
  return checks;
}

// A function counts as checked only when it makes at least as many owner checks as it has reads: a
// checked read beside an unchecked one is not enough.
bool every_read_checked(const std::string& code) { return checks_in(code) >= reads_in(code); }

TEST(FileOwnerChecks, AFunctionIsCheckedOnlyWhenEachOfItsReadsIs) {
  EXPECT_TRUE(every_read_checked("void f() {\n  auto a = read_file_capped(p, 9, Links::refuse, Owners::own_or_root);\n}\n"));
  EXPECT_FALSE(every_read_checked(
      "void f() {\n  auto a = read_file_capped(p, 9, Links::refuse, Owners::own_or_root);\n  auto b = read_file_capped(q, 9);\n}\n"));
  EXPECT_TRUE(every_read_checked(
      "void f() {\n  auto file = open_owned_file(p, Owners::own_or_root);\n  auto text = read_descriptor_capped(file->get(), 9);\n}\n"));
  EXPECT_FALSE(every_read_checked("void f(int fd) {\n  auto text = read_descriptor_capped(fd, 9);\n}\n"));
}

TEST(FileOwnerChecks, TheMembersWrittenInsideAClassAreReadToo) {
  const fs::path file = fs::path(::testing::TempDir()) / "file_owner_guard_class.cpp";
  std::ofstream(file) << "class Reader {\n public:\n  std::string take() {\n    std::ifstream in(path_);\n"
                         "    return {};\n  }\n};\n\nstruct Tag;\n";
  const auto bodies = quelby::testing::class_bodies(file);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].name, "Reader");
  EXPECT_TRUE(reads_a_file(bodies[0].code));
  fs::remove(file);
}

// Hands each function of the shipped sources that reads a file, and each class body that does, to
// `each` with its key ("<file>:<name>") and code.
void for_each_reader(const std::function<void(const std::string&, const std::string&)>& each) {
  quelby::testing::for_each_shipped_source(
      fs::path(QUELBY_TREE),
      {"host", "platform", "sorvaned", "publisher", "it-helper", "panestream-helper", "consent-prompt"},
      [&](const std::string& relative, const fs::path& file) {
        auto units = quelby::testing::top_level_functions(file);
        for (auto& body : quelby::testing::class_bodies(file)) units.push_back(std::move(body));
        for (const auto& function : units)
          if (reads_a_file(function.code)) each(relative + ":" + function.name, function.code);
      });
}

// A check by hand of the owner (its st_uid) is sound only when it also refuses a file that others
// may write through the group class: the mode's group bits, which with an access list are its mask
// and so cover every named account and group. One that looks at the bit for everyone alone (as the
// shared rule once did) trusts a file a group or a named entry may rewrite. A function whose hand
// check is written elsewhere, or cannot be told by its text, is listed with why.
const std::map<std::string, std::string> hand_checks_known = {
    {"platform/registry.cpp:HiveLock",
     "its lock_is_closed refuses a lock file that any account but its owner may open (mode & 077), and "
     "one left so is replaced"},
};

bool refuses_group_write(const std::string& code) {
  for (const std::string form : {"S_IWGRP", "& 022", "& 0022", "& 077", "& 0077", "only_trusted_may_write(",
                                 "check_file_owner(", "open_owned_file(", "Owners::", ", owners)", ", trusted)",
                                 "written_by_trusted(", "is_root_only_descriptor("}) {
    if (holds(code, form)) return true;
  }
  return false;
}

TEST(FileOwnerChecks, AHandCheckIsToldByWhetherItRefusesAGroupsWrite) {
  EXPECT_FALSE(refuses_group_write("  if (st.st_uid != uid || (st.st_mode & S_IWOTH) != 0) return;\n"));
  EXPECT_TRUE(refuses_group_write("  if (st.st_uid != uid || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return;\n"));
  EXPECT_TRUE(refuses_group_write("  if (st.st_uid != 0 || (st.st_mode & 022) != 0) return;\n"));
  EXPECT_TRUE(refuses_group_write("  if (st.st_uid != 0 || !platform::only_trusted_may_write(fd, st, 0)) return;\n"));
}

TEST(FileOwnerChecks, EveryHandCheckOfAReadersOwnerRefusesAGroupsWrite) {
  std::set<std::string> found;
  std::set<std::string> weak;
  for_each_reader([&](const std::string& key, const std::string& code) {
    if (!holds(code, "st_uid")) return;
    found.insert(key);
    if (!refuses_group_write(code)) weak.insert(key);
  });
  EXPECT_GT(found.size(), 3u);
  EXPECT_TRUE(quelby::testing::found_as_listed(
      weak, hand_checks_known,
      " checks a file's owner by hand and trusts what a group or a named entry may write",
      " is listed but refuses a group's write now, or reads no file"));
}

TEST(FileOwnerChecks, EveryReaderChecksWhoseFileItReads) {
  // A read checks the owner, or hands the choice to its caller.
  std::set<std::string> unchecked;
  for_each_reader([&](const std::string& key, const std::string& code) {
    if (!every_read_checked(code)) unchecked.insert(key);
  });
  // An entry nothing needs any more goes too, and so does one that checks now.
  EXPECT_TRUE(quelby::testing::found_as_listed(unchecked, known, " reads a file without checking whose it is",
                                               " is listed but checks the owner now, or reads no file"));
}

}  // namespace
