#include "platform/sessions.hpp"

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/accounts.hpp"
#include "platform/files.hpp"
#include "platform/power_requests.hpp"
#include "platform/machine_root.hpp"
#include "platform/process.hpp"
#include "platform/process_facts.hpp"
#include "testing/checked_signals.hpp"
#include "testing/eventually.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/other_account.hpp"
#include "platform/abandoned_files.hpp"
#include "testing/pid_namespace.hpp"
#include "testing/test_fork.hpp"
#include "testing/write_grants.hpp"

namespace quelby::platform {
namespace {

class SessionsTest : public testing::MachineRootTest {};

// The PID namespace this process names itself with (none for the machine's table), as its requests
// and its reader's lookups do.
std::optional<std::uint64_t> own_namespace() {
  const auto self = this_process_as_proc_shows_it();
  return self ? self->pid_namespace : std::nullopt;
}

// The holder's id a request's name "<tag>-<n>.json" gives; 0 for another name.
pid_t holder_named(const std::string& name) {
  const auto writer = temporary_writer_of_tag(std::string_view(name).substr(0, name.rfind('-')));
  return writer ? writer->pid : 0;
}

TEST_F(SessionsTest, WithoutARecordTheMachineIsOneUnlockedConsoleSession) {
  const pid_t self = current_process_id();
  EXPECT_EQ(process_id_to_session_id(self), 1u);
  EXPECT_EQ(active_console_session_id(), 1u);
  EXPECT_EQ(session_connect_state(1), ConnectState::active);
  EXPECT_EQ(session_locked(1), false);
  EXPECT_EQ(session_locked(2), std::nullopt);
  EXPECT_EQ(input_desktop_name(), "Default");
  EXPECT_EQ(thread_desktop_name(), "Default");
  EXPECT_FALSE(process_ui_access(self));
  EXPECT_FALSE(process_id_to_session_id(0x7FFFFFF0));
}

TEST_F(SessionsTest, RecordedStateIsReadAfreshOnEveryQuery) {
  const pid_t self = current_process_id();
  SessionsRecord record;
  record.process_sessions[RecordedProcess::of(self)] = 0;
  record.console_session = no_console_session;
  record.sessions[1] = SessionEntry{ConnectState::disconnected, std::nullopt};
  record.input_desktop = std::nullopt;
  record.thread_desktop = "AgentScreen";
  record.integrity[RecordedProcess::of(self)] = integrity_low;
  record.ui_access[RecordedProcess::of(self)] = true;
  ASSERT_TRUE(write_sessions_record(record));
  EXPECT_EQ(process_id_to_session_id(self), 0u);
  EXPECT_EQ(active_console_session_id(), no_console_session);
  EXPECT_EQ(session_connect_state(1), ConnectState::disconnected);
  EXPECT_EQ(session_locked(1), std::nullopt);
  EXPECT_EQ(input_desktop_name(), std::nullopt);
  EXPECT_EQ(thread_desktop_name(), "AgentScreen");
  EXPECT_EQ(process_integrity_level(self), integrity_low);
  EXPECT_TRUE(process_ui_access(self));
  record.sessions[1].locked = true;
  ASSERT_TRUE(write_sessions_record(record));
  EXPECT_EQ(session_locked(1), true);
}

TEST_F(SessionsTest, AnUnreadableRecordGivesTheDefaults) {
  ASSERT_TRUE(write_file_atomic(sessions_record_path(), "{not json"));
  EXPECT_EQ(active_console_session_id(), 1u);
  ASSERT_TRUE(write_file_atomic(sessions_record_path(), R"({"console_session":"x","sessions":[1],"input_desktop":5})"));
  EXPECT_EQ(active_console_session_id(), 1u);
  EXPECT_EQ(session_locked(1), false);
  EXPECT_EQ(input_desktop_name(), std::nullopt);  // not a name: the desktop cannot be read
}

TEST_F(SessionsTest, PowerRequestsAreListedWhileHeld) {
  EXPECT_TRUE(list_power_requests().empty());
  {
    auto request = power_create_request("Someone is watching");
    ASSERT_NE(request, nullptr);
    EXPECT_TRUE(list_power_requests().empty());  // created, nothing held yet
    ASSERT_TRUE(request->set(PowerRequestType::display_required));
    ASSERT_TRUE(request->set(PowerRequestType::system_required));
    const auto held = list_power_requests();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].pid, current_process_id());
    EXPECT_EQ(held[0].reason, "Someone is watching");
    EXPECT_TRUE(held[0].display_required && held[0].system_required);
    ASSERT_TRUE(request->clear(PowerRequestType::display_required));
    EXPECT_FALSE(list_power_requests()[0].display_required);
  }
  EXPECT_TRUE(list_power_requests().empty());
  // Files of processes that are gone, and files of another shape, do not count.
  std::ofstream(power_requests_dir() / "1-0.json") << R"({"pid":2147483000,"reason":"x","display_required":true})";
  std::ofstream(power_requests_dir() / "1-1.json") << R"({"pid":"me"})";
  EXPECT_TRUE(list_power_requests().empty());
}

// What the record keeps for a process is that process's: once it ended and its number came round to
// another, the other runs in the default session, at its account's integrity and without UI
// access. Before, the record was keyed by the number alone and the newcomer took all three.
TEST_F(SessionsTest, ARecordedProcesssNumberThatCameRoundNamesNoneOfItsState) {
  quelby::testing::NamespacedProcess inside([] { return ::unshare(CLONE_NEWPID | CLONE_NEWNS) == 0; },
                                            []() -> std::optional<std::string> {
    if (!quelby::testing::mount_a_proc_of_its_own()) return std::nullopt;
    const auto told_of = [](pid_t pid) {
      return "session " + std::to_string(process_id_to_session_id(pid).value_or(99)) + ", integrity " +
             std::to_string(process_integrity_level(pid).value_or(0)) + (process_ui_access(pid) ? ", UI access" : "");
    };
    const pid_t first = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    if (first == 0) {
      for (;;) ::pause();
    }
    if (first < 0) return "fork";
    SessionsRecord record;
    record.process_sessions[RecordedProcess::of(first)] = 2;
    record.integrity[RecordedProcess::of(first)] = integrity_low;
    record.ui_access[RecordedProcess::of(first)] = true;
    if (!write_sessions_record(record)) return "no record";
    std::string told = told_of(first);
    // A start is told in clock ticks: the next starts in a later one, as a number that came round
    // does (one that came round within the same tick is not told apart).
    const auto first_start = process_start_ticks(first);
    if (!first_start) return "no start of the first";
    const long per_second = ::sysconf(_SC_CLK_TCK);
    const bool later = quelby::testing::eventually([&] {
      timespec now{};
      ::clock_gettime(CLOCK_BOOTTIME, &now);
      return static_cast<std::uint64_t>(now.tv_sec) * per_second + now.tv_nsec / (1'000'000'000 / per_second) > *first_start;
    });
    if (!later) return "the clock never passed the first's start";
    quelby::testing::signal_own_child(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    const pid_t next = quelby::testing::child_at_id(first);
    if (next <= 0) return "no process could take the id";
    told += "; the next: " + told_of(next);
    quelby::testing::signal_own_child(next, SIGKILL);
    ::waitpid(next, nullptr, 0);
    return told;
  });
  const std::string said = inside.line();
  if (said.empty() && inside.could_not()) GTEST_SKIP() << "no PID namespace with a /proc of its own can be made here";
  if (said == "no process could take the id") GTEST_SKIP() << said;
  const std::uint32_t by_account = ::geteuid() == service_account_uid() ? integrity_system : integrity_medium;
  EXPECT_EQ(said, "session 2, integrity " + std::to_string(integrity_low) + ", UI access; the next: session 1, integrity " +
                      std::to_string(by_account));
}

// A request whose holder ended and whose id came round to another process within the tick of the
// holder's start is held by nobody: the newcomer has the id and the start the record names, but not
// the holder's number. Before, the record held the id and the start alone, and the newcomer was
// taken for the holder, keeping the display awake until it ended.
TEST_F(SessionsTest, ARequestWhoseHoldersIdCameRoundWithinTheTickOfItsStartIsHeldByNobody) {
  const auto held_by = [](pid_t pid) {
    return std::ranges::any_of(list_power_requests(), [&](const HeldPowerRequest& held) { return held.pid == pid; });
  };
  const auto run = quelby::testing::said_in_a_namespace_of_an_id_come_round_within_its_tick(
      [&] {
        // Never dropped: the holder is killed, and its record stays as a crashed holder's does.
        auto* request = power_create_request("Someone is watching").release();
        const bool set = request != nullptr && request->set(PowerRequestType::display_required);
        return std::string(set && held_by(this_process_id_as_proc_shows_it()) ? "held" : "not held");
      },
      [&](const std::string& line, pid_t next) {
        const bool held = held_by(next);
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(power_requests_dir(), ec))
          if (holder_named(entry.path().filename().string()) == next) std::filesystem::remove(entry.path(), ec);
        if (line != "held") return "a request not held while its holder ran";
        return held ? "the newcomer was taken for the holder" : "held by nobody";
      });
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_EQ(run.said, "held by nobody");
}

// In a PID namespace whose /proc was not mounted anew, a request names its holder as /proc shows it
// (by its name and in its record, with its start), which is how its readers judge it; before, it
// named the outer namespace's first process, which always runs, so the request never went away.
TEST_F(SessionsTest, InAPidNamespaceOverTheOuterProcARequestNamesItsHolderAsProcShowsIt) {
  auto run = testing::run_in_a_pid_namespace_over_the_outer_proc([] {
    auto request = power_create_request("Someone is watching");
    if (!request || !request->set(PowerRequestType::display_required)) return std::string("no request");
    std::string said;
    for (const auto& entry : std::filesystem::directory_iterator(power_requests_dir())) {
      const std::string name = entry.path().filename().string();
      std::ifstream in(entry.path());
      const auto record = nlohmann::json::parse(in, nullptr, false);
      if (!record.is_object()) continue;
      std::optional<std::uint64_t> pid_namespace;
      if (record.contains("pid_namespace")) pid_namespace = record.value("pid_namespace", std::uint64_t{0});
      said = name.substr(0, name.find('-')) + " " +
             platform::temporary_writer_tag_of({record.value("pid", 0),
                                                record.value("process_start_ticks", std::uint64_t{0}), pid_namespace});
    }
    return said;
  });
  if (!run) GTEST_SKIP() << "no PID namespace can be made here (" << run.error() << ")";
  const auto outside = platform::temporary_writer_of_tag(run->outside_tag);
  ASSERT_TRUE(outside) << run->outside_tag;
  // Its name is its holder's tag, as /proc shows it; its record holds the id, start and namespace.
  EXPECT_EQ(run->said, run->outside_tag + " " + run->outside_tag);
}

// In a PID namespace with a /proc of its own (a container), a request is named by its holder's tag,
// which holds the id that table gives and the namespace, and its record holds the namespace too:
// read inside, it is held; read outside, where the same id names another process, it is not. Before,
// it named the inner id alone, and then "<id>+<namespace>", a form of its own that no other writer's
// tag had; a record an earlier version named so is still held inside.
TEST_F(SessionsTest, InAPidNamespaceWithAProcOfItsOwnARequestIsNamedByItsHoldersTag) {
  testing::NamespacedProcess holder([] { return ::unshare(CLONE_NEWPID | CLONE_NEWNS) == 0; },
                                    []() -> std::optional<std::string> {
                                      if (!testing::mount_a_proc_of_its_own()) return std::nullopt;
                                      static auto request = power_create_request("Someone is watching");
                                      if (!request || !request->set(PowerRequestType::display_required)) return "none";
                                      struct stat facts {};
                                      if (::stat("/proc/self/ns/pid", &facts) != 0) return "none";
                                      std::string name;
                                      for (const auto& entry : std::filesystem::directory_iterator(power_requests_dir()))
                                        name = entry.path().filename().string();
                                      std::ifstream in(power_requests_dir() / name);
                                      const std::string text{std::istreambuf_iterator<char>(in), {}};
                                      const auto record = nlohmann::json::parse(text, nullptr, false);
                                      const std::size_t held = list_power_requests().size();
                                      // The same record as an earlier version named it: "<id>+<namespace>-<n>.json".
                                      const std::string earlier =
                                          std::to_string(::getpid()) + "+" + std::to_string(facts.st_ino) + "-9.json";
                                      if (!write_file_atomic(power_requests_dir() / earlier, text)) return "none";
                                      return name + " " + temporary_writer_tag() + " " + std::to_string(facts.st_ino) +
                                             " " + std::to_string(record.value("pid_namespace", std::uint64_t{0})) + " " +
                                             std::to_string(held) + " " + std::to_string(list_power_requests().size());
                                    });
  const std::string line = holder.line();
  if (line.empty() && holder.could_not()) GTEST_SKIP() << "no PID namespace with a /proc of its own can be made here";
  std::istringstream in(line);
  std::string name, tag, inode, recorded, held_inside, held_with_earlier;
  ASSERT_TRUE(in >> name >> tag >> inode >> recorded >> held_inside >> held_with_earlier) << line;
  EXPECT_TRUE(name.starts_with(tag + "-")) << name;
  const auto writer = temporary_writer_of_tag(tag);
  ASSERT_TRUE(writer) << tag;
  EXPECT_EQ(writer->pid_namespace, std::stoull(inode)) << tag;
  EXPECT_EQ(recorded, inode);
  EXPECT_EQ(held_inside, "1");
  EXPECT_EQ(held_with_earlier, "2") << "an earlier version's record is not held where it was written";
  EXPECT_TRUE(list_power_requests().empty()) << name << " is held outside its namespace";
}

// In the machine's table (or any), a request is named by its holder's tag, "<id>+<start>" with the
// namespace where there is one: the one form every writer names itself by. Before, it was "<id>"
// (with "+<namespace>"), which said nothing of the holder's start.
TEST_F(SessionsTest, ARequestIsNamedByItsHoldersTag) {
  auto request = power_create_request("Someone is watching");
  ASSERT_NE(request, nullptr);
  ASSERT_TRUE(request->set(PowerRequestType::system_required));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(power_requests_dir()))
    names.push_back(entry.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with(temporary_writer_tag() + "-")) << names[0];
  EXPECT_TRUE(temporary_writer_of_tag(temporary_writer_tag()).value_or(TemporaryWriter{}).start_ticks) << names[0];
  EXPECT_EQ(list_power_requests().size(), 1u);
}

// A name of this process's id under another namespace, or one that cannot be told, names no process
// of this table; a name without one (as this process and earlier versions write) is read as before.
TEST_F(SessionsTest, ARequestNamedInAnotherPidNamespaceIsNotHeldHere) {
  const pid_t self = current_process_id();
  const std::string fields = ",\"process_created\":" + std::to_string(process_creation_filetime(self).value_or(0)) +
                             ",\"process_start_ticks\":" + std::to_string(process_start_ticks(self).value_or(0)) +
                             ",\"reason\":\"r\",\"display_required\":true,\"system_required\":false";
  struct Case {
    std::string name;
    std::string namespace_field;
    bool held;
  };
  const std::string id = std::to_string(self);
  // This process's table is of a PID namespace of its own where it runs in one (a container): its
  // requests are named with it, and a name without one names the machine's table.
  const auto own = own_namespace();
  const std::string here = own ? "+" + std::to_string(*own) : "";
  const std::string here_field = own ? ",\"pid_namespace\":" + std::to_string(*own) : "";
  const std::string other = std::to_string(own && *own == 4026532000u ? 4026532001u : 4026532000u);
  const Case cases[] = {
      {id + here + "-0.json", here_field, true},
      {id + "-0.json", "", !own},
      {id + "+" + other + "-0.json", ",\"pid_namespace\":" + other, false},
      {id + "+0-0.json", ",\"pid_namespace\":0", false},
      // A record that names another namespace than its name does is no request.
      {id + here + "-0.json", ",\"pid_namespace\":" + other, false},
      {id + "+-0.json", "", false},
      {id + "+1+2-0.json", "", false},
  };
  std::filesystem::create_directories(power_requests_dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + c.namespace_field);
    for (const auto& entry : std::filesystem::directory_iterator(power_requests_dir())) std::filesystem::remove(entry);
    ASSERT_TRUE(write_file_atomic(power_requests_dir() / c.name,
                                  "{\"pid\":" + id + fields + c.namespace_field + "}"));
    EXPECT_EQ(list_power_requests().size(), c.held ? 1u : 0u);
  }
}

// A request is told from a later process's by its holder's start in clock ticks after the computer's
// start, which a step of the wall clock does not move: held though its creation time, reckoned
// through the clock, reads an hour off now; a record an earlier version wrote (creation time alone)
// is still held by that time; one whose ticks name another start is not.
TEST_F(SessionsTest, ARequestIsToldByItsHoldersStartWhateverTheWallClockDid) {
  const pid_t self = current_process_id();
  const std::uint64_t created = process_creation_filetime(self).value_or(0);
  const std::uint64_t ticks = process_start_ticks(self).value_or(0);
  ASSERT_NE(ticks, 0u);
  const std::uint64_t hour = 3600ull * 10'000'000ull;
  struct Case {
    const char* what;
    std::string fields;
    bool held;
  };
  const Case cases[] = {
      {"clock set forward since", "\"process_created\":" + std::to_string(created - hour) + ",\"process_start_ticks\":" + std::to_string(ticks), true},
      {"clock set back since", "\"process_created\":" + std::to_string(created + hour) + ",\"process_start_ticks\":" + std::to_string(ticks), true},
      {"an earlier version's record", "\"process_created\":" + std::to_string(created), true},
      {"another start of the pid", "\"process_created\":" + std::to_string(created) + ",\"process_start_ticks\":" + std::to_string(ticks + 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto own = own_namespace();
    const auto path = power_requests_dir() / (std::to_string(self) + (own ? "+" + std::to_string(*own) : "") + "-0.json");
    std::filesystem::create_directories(power_requests_dir());
    ASSERT_TRUE(write_file_atomic(path, "{\"pid\":" + std::to_string(self) + "," + c.fields +
                                            (own ? ",\"pid_namespace\":" + std::to_string(*own) : "") +
                                            ",\"reason\":\"r\",\"display_required\":true,\"system_required\":false}"));
    EXPECT_EQ(list_power_requests().size(), c.held ? 1u : 0u);
  }
}

// The folder of requests is open to every account's processes. A request counts only when its
// record is of the account that runs the process it names (or root's): another account cannot keep
// the display of someone else's process on, whether it writes the record itself, links it to one
// of root's, or leaves a FIFO in its place (which never stalls the listing).
TEST_F(SessionsTest, ARequestAnotherAccountWroteForSomeoneElsesProcessIsNotHeld) {
  namespace qt = quelby::testing;
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second account needs root";
  auto own = power_create_request("Someone is watching");
  ASSERT_NE(own, nullptr);
  ASSERT_TRUE(own->set(PowerRequestType::display_required));
  ASSERT_EQ(list_power_requests().size(), 1u);
  // Names this process (root's), as a real request of it does.
  const pid_t self = current_process_id();
  const std::string forged = R"({"pid":)" + std::to_string(self) + R"(,"process_created":)" +
                             std::to_string(process_creation_filetime(self).value_or(0)) +
                             R"(,"reason":"forged","display_required":true,"system_required":true})";
  const auto roots = stand_in_state_dir() / "forged.json";
  ASSERT_TRUE(write_file_atomic(roots, forged));
  for (const auto kind : {qt::Planted::file, qt::Planted::link, qt::Planted::fifo}) {
    SCOPED_TRACE(qt::planted_name(kind));
    const auto path = power_requests_dir() / (std::string("planted-") + std::to_string(static_cast<int>(kind)) + ".json");
    ASSERT_TRUE(qt::plant_as_account(qt::other_account_uid, kind, path, kind == qt::Planted::file ? forged : roots.string()));
    const auto held = list_power_requests();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].reason, "Someone is watching");
  }
}

// A record counts only under the name of the process it names, as a file of the account that runs
// that process, in a folder no other account may empty or fill at will: another account's record
// under this process's name, a record of root's under another process's name, and every request of
// a folder open to all without the sticky bit, of another account, or behind a link are not held.
TEST_F(SessionsTest, OnlyARecordUnderItsProcesssNameInAFolderOfTrustedAccountsIsHeld) {
  namespace qt = quelby::testing;
  namespace fs = std::filesystem;
  auto own = power_create_request("Someone is watching");
  ASSERT_NE(own, nullptr);
  ASSERT_TRUE(own->set(PowerRequestType::display_required));
  const pid_t self = current_process_id();
  const std::string forged = R"({"pid":)" + std::to_string(self) + R"(,"process_created":)" +
                             std::to_string(process_creation_filetime(self).value_or(0)) +
                             R"(,"reason":"forged","display_required":true,"system_required":true})";
  ASSERT_TRUE(write_file_atomic(power_requests_dir() / "1-5.json", forged));
  auto reasons = [] {
    std::vector<std::string> out;
    for (const auto& request : list_power_requests()) out.push_back(request.reason);
    return out;
  };
  const std::vector<std::string> only_own = {"Someone is watching"};
  EXPECT_EQ(reasons(), only_own);

  const auto folder = power_requests_dir();
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  EXPECT_EQ(reasons(), std::vector<std::string>{}) << "a folder any account may empty and fill";
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  EXPECT_EQ(reasons(), only_own);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  const auto aside = stand_in_state_dir() / "requests-aside";
  fs::rename(folder, aside);
  fs::create_directory_symlink(aside, folder);
  EXPECT_EQ(reasons(), std::vector<std::string>{}) << "a folder behind a link";
  fs::remove(folder);
  fs::rename(aside, folder);
  EXPECT_EQ(reasons(), only_own);

  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second account needs root";
  const auto under_own_name = folder / (std::to_string(self) + "-77.json");
  ASSERT_TRUE(qt::plant_as_account(qt::other_account_uid, qt::Planted::file, under_own_name, forged));
  EXPECT_EQ(reasons(), only_own);
  fs::remove(under_own_name);
  ASSERT_EQ(::chown(folder.c_str(), qt::other_account_uid, qt::other_account_uid), 0);
  EXPECT_EQ(reasons(), std::vector<std::string>{}) << "a folder of another account";
}

// A request is held only while no one its process's account does not trust may write its record,
// nor its folder (unless the folder is sticky, where each keeps to its own names): a group, or
// another account or a group named in an access list, that may write either takes the request away;
// a mask that withholds the write, or a read-only entry, leaves it held.
TEST_F(SessionsTest, ARecordOrFolderAGroupOrANamedEntryMayWriteHoldsNoRequest) {
  auto own = power_create_request("Someone is watching");
  ASSERT_NE(own, nullptr);
  ASSERT_TRUE(own->set(PowerRequestType::display_required));
  const auto folder = power_requests_dir();
  std::filesystem::path record;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) record = entry.path();
  ASSERT_FALSE(record.empty());
  const std::vector<std::string> only_own = {"Someone is watching"};
  auto reasons = [] {
    std::vector<std::string> out;
    for (const auto& request : list_power_requests()) out.push_back(request.reason);
    return out;
  };
  for (const auto& grant : quelby::testing::write_grants()) {
    SCOPED_TRACE(grant.name);
    if (!quelby::testing::give_write_grant(record, grant)) GTEST_SKIP() << "this file system keeps no access lists here";
    EXPECT_EQ(reasons(), grant.trusted ? only_own : std::vector<std::string>{}) << "the record";
    ASSERT_TRUE(quelby::testing::give_write_grant(record, {"private", nullptr, 0600, true, true}));
    ASSERT_TRUE(quelby::testing::give_write_grant(folder, grant));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    ASSERT_EQ(::chmod(folder.c_str(), (st.st_mode & 07777) | S_IXUSR), 0);  // the owner still enters it
    EXPECT_EQ(reasons(), grant.trusted ? only_own : std::vector<std::string>{}) << "the folder";
    ASSERT_EQ(::chmod(folder.c_str(), (st.st_mode & 07777) | S_IXUSR | S_ISVTX), 0);
    EXPECT_EQ(reasons(), only_own) << "the folder, sticky";
    ASSERT_TRUE(quelby::testing::give_write_grant(folder, {"closed", nullptr, 0755, true, true}));
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);  // a new list keeps the sticky bit
  }
}

}  // namespace
}  // namespace quelby::platform
