#include "platform/scheduled_tasks.hpp"
#include "platform/trusted_paths.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/accounts.hpp"
#include "platform/files.hpp"
#include "platform/files_for_tests.hpp"
#include "platform/hex.hpp"
#include "platform/machine_root.hpp"
#include "platform/pipe.hpp"
#include "platform/process.hpp"
#include "platform/process_facts.hpp"
#include "platform/service_manager.hpp"
#include "testing/checked_signals.hpp"
#include "testing/child_program.hpp"
#include "testing/eventually.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/forked_child.hpp"
#include "testing/kills_at_exit.hpp"
#include "testing/job_control_groups.hpp"
#include "testing/kill_at_rename/kill_at_rename.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/misbehaving_tool.hpp"
#include "testing/pid_namespace.hpp"
#include "testing/refused_pidfds.hpp"
#include "testing/stop_passing_tracer.hpp"
#include "testing/proc_line_writer.hpp"
#include "testing/torn_files.hpp"
#include "testing/test_fork.hpp"

namespace quelby::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// UTF-16LE with its byte-order mark, as the definitions are written; the test texts are ASCII.
std::string utf16le(std::string_view ascii) {
  std::string out = "\xff\xfe";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// A definition of a task that runs as `principal` (by default the account the test acts as).
std::string definition(const std::string& command, const std::string& arguments, bool enabled = true,
                       const std::string& principal = current_account_sid()) {
  return R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.3" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <URI>\Test Task</URI>
  </RegistrationInfo>
  <Principals>
    <Principal id="Author">
      <UserId>)" + principal + R"(</UserId>
    </Principal>
  </Principals>
  <Settings>
    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>
    <Enabled>)" + std::string(enabled ? "true" : "false") + R"(</Enabled>
  </Settings>
  <Actions Context="Author">
    <Exec>
      <Command>)" + command + R"(</Command>
      <Arguments>)" + arguments + R"(</Arguments>
    </Exec>
  </Actions>
</Task>
)";
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using quelby::testing::eventually;

struct Tool {
  int code = -1;
  std::string out;
  std::string err;
};

// The machine's schtasks.exe, as a program; its output goes through files in `folder` (by
// default the machine root).
Tool schtasks(const std::vector<std::string>& args, std::optional<fs::path> folder = std::nullopt) {
  if (!folder) folder = fs::path(std::getenv("QUELBY_MACHINE_ROOT"));
  const fs::path out = *folder / "tool.out";
  const fs::path err = *folder / "tool.err";
  fs::remove(out);
  fs::remove(err);
  ProcessOptions options;
  options.program = *local_system_path(R"(C:\Windows\System32\schtasks.exe)");
  options.args = args;
  options.stdout_target = StdioTarget::file(out);
  options.stderr_target = StdioTarget::file(err);
  auto process = start_process(options);
  if (!process) return Tool{-1, "", "(the tool could not be started: " + process.error().text() + ")"};
  auto status = process->wait_for(quelby::testing::eventually_limit);
  if (!status || !*status) {
    // Said, so that a tool that hung is told from one that answered wrong; it goes with the test.
    (void)process->kill();
    (void)process->wait();
    return Tool{-1, slurp(out), slurp(err) + "(the tool did not end within its bound, and was killed)"};
  }
  return Tool{(*status)->exit_code(), slurp(out), slurp(err)};
}

// What a run of the tool answered, for a failure to show whatever it checked.
std::string told(const Tool& tool) {
  return "exit code " + std::to_string(tool.code) + ", output \"" + tool.out + "\", errors \"" + tool.err + "\"";
}

// testing::waits_until_the_test_ends() as a task definition's text holds it.
std::string waits_in_a_definition() {
  std::string text;
  for (char c : quelby::testing::waits_until_the_test_ends()) {
    text += c == '&' ? std::string("&amp;") : c == '>' ? std::string("&gt;") : std::string(1, c);
  }
  return text;
}

// A process group that has nothing to do with any task: a sleeper of its own group.
OsResult<Process> start_bystander() {
  ProcessOptions options;
  options.program = "/bin/sleep";
  options.args = {"60"};
  options.new_process_group = true;
  return start_process(options);
}

// Whether this /proc is an outer PID namespace's: it shows this process by more than one id.
bool proc_is_an_outer_namespaces() { return proc_table_view().depth > 1; }

constexpr std::string_view outer_proc_without_pidfds =
    "under an outer namespace's /proc without pidfds no id read there can be told to be the process meant, so a "
    "run is refused as not seen started";

class ScheduledTasksTest : public testing::MachineRootTest {
 protected:
  fs::path marker() const { return root() / "action.txt"; }
  // The folder of the caller's own tasks; empty before it has any.
  static fs::path own_tasks() {
    auto folder = find_account_folder({scheduled_tasks_dir(), current_account_sid(), current_account_uid()}, false);
    return folder && *folder ? **folder : fs::path();
  }
  // An action that starts a sleeper in a session of its own, notes its pid in `pid_file`, then
  // leaves the task's group itself and waits to be ended (or, with `waits` false, ends at once).
  // Both wait only while the test runs: a test killed outright leaves neither behind.
  static std::string escaping_action(const fs::path& pid_file, bool waits, const std::string& principal) {
    const std::string wait = waits_in_a_definition();
    return definition("/bin/sh", "-c &quot;setsid " + wait + " &amp; echo $! &gt; " + pid_file.string() + "; " +
                                     (waits ? "exec setsid " + wait : "exit 0") + "&quot;",
                      true, principal);
  }
  // The pid a file holds, once it holds one.
  static pid_t noted_pid(const fs::path& file) {
    pid_t pid = 0;
    eventually([&] {
      pid = static_cast<pid_t>(std::atoi(slurp(file).c_str()));
      return pid > 0;
    });
    return pid;
  }
  // The ids noted in `file`, one a line, as far as it is written.
  static std::vector<pid_t> noted_pids(const fs::path& file) {
    std::vector<pid_t> pids;
    std::istringstream lines(slurp(file));
    for (long pid = 0; lines >> pid;) pids.push_back(static_cast<pid_t>(pid));
    return pids;
  }
  // The record an earlier build kept for a task of `name` running waiting_action(), as this build
  // writes one; the caller's own task folder (made by the way) in `own`.
  std::string earlier_build_record(const std::string& name, fs::path& own) const {
    std::string record;
    if (!create_task("Pattern", utf16le(waiting_action()), false)) return record;
    own = own_tasks();
    record = slurp(own / "pattern.json");
    if (!delete_task("Pattern")) return std::string();
    record.replace(record.find("\"Pattern\""), 9, nlohmann::json(name).dump());
    return record;
  }
  // An action that notes its arguments, folder and SystemRoot, then waits to be ended.
  std::string waiting_action() const {
    return definition("/bin/sh", "-c &quot;echo $0 $1 $SystemRoot $windir $(pwd) &gt;&gt; " + marker().string() +
                                     "; exec sleep 60&quot; &quot;first arg&quot; second");
  }
};

TEST_F(ScheduledTasksTest, DefinitionsAreReadFromUtf16AndRefusedWhenNotATask) {
  auto parsed = parse_task_definition(utf16le(definition("/bin/prog &amp; co", "--x &quot;a b&quot;")));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->command, "/bin/prog & co");
  EXPECT_EQ(parsed->arguments, "--x \"a b\"");
  EXPECT_EQ(parsed->uri, "\\Test Task");
  EXPECT_EQ(parsed->user_id, current_account_sid());
  EXPECT_TRUE(parsed->enabled);
  EXPECT_EQ(parsed->multiple_instances_policy, "IgnoreNew");
  EXPECT_FALSE(parse_task_definition(utf16le(definition("/bin/x", "", false)))->enabled);

  EXPECT_FALSE(parse_task_definition("<Task><Actions><Exec><Command>x</Command></Exec></Actions></Task>"));
  EXPECT_FALSE(parse_task_definition(utf16le("<Task")));
  std::string two = definition("/bin/a", "");
  two.replace(two.find("</Actions>"), 0, "<Exec><Command>/bin/b</Command></Exec>");
  EXPECT_FALSE(parse_task_definition(two));
}

TEST_F(ScheduledTasksTest, DefinitionsWithADocumentTypeAreRefused) {
  // Entities that multiply a short text: small here, but the same form grows without bound.
  std::string entities = definition("/bin/&e3;", "");
  entities.insert(entities.find("<Task "),
                  "<!DOCTYPE Task [<!ENTITY e0 \"xxxxxxxxxx\"><!ENTITY e1 \"&e0;&e0;&e0;&e0;&e0;\">"
                  "<!ENTITY e2 \"&e1;&e1;&e1;&e1;&e1;\"><!ENTITY e3 \"&e2;&e2;&e2;&e2;&e2;\">]>\n");
  auto expanded = parse_task_definition(utf16le(entities));
  EXPECT_FALSE(expanded) << "a definition expanded entities into a command of " << expanded->command.size() << " bytes";
  // A document type without any entity is no task definition either.
  std::string typed = definition("/bin/x", "");
  typed.insert(typed.find("<Task "), "<!DOCTYPE Task>\n");
  EXPECT_FALSE(parse_task_definition(utf16le(typed)));
  EXPECT_TRUE(parse_task_definition(utf16le(definition("/bin/x", ""))));
}

TEST_F(ScheduledTasksTest, DefinitionsNestedFarDeeperThanATaskAreRefused) {
  // Elements nested thousands deep inside an otherwise sound definition.
  std::string deep = definition("/bin/x", "");
  std::string nested;
  for (int i = 0; i < 5000; ++i) nested += "<d>";
  for (int i = 0; i < 5000; ++i) nested += "</d>";
  deep.insert(deep.find("</RegistrationInfo>"), nested);
  EXPECT_FALSE(parse_task_definition(utf16le(deep)));
  EXPECT_TRUE(parse_task_definition(utf16le(definition("/bin/x", ""))));
}

TEST_F(ScheduledTasksTest, TheToolRegistersRunsEndsDisablesAndDeletes) {
  const std::string name = "Quelby Test S-1-5-21-1";
  const fs::path xml = root() / "task.xml";
  std::ofstream(xml, std::ios::binary) << utf16le(waiting_action());

  Tool created = schtasks({"/Create", "/TN", name, "/XML", xml.string(), "/F"});
  EXPECT_EQ(created.code, 0) << created.err;
  EXPECT_EQ(created.out, "SUCCESS: The scheduled task \"" + name + "\" has successfully been created.\n");
  EXPECT_EQ(schtasks({"/create", "/tn", name, "/xml", xml.string()}).err,
            "ERROR: Cannot create a file when that file already exists.\n");
  auto task = query_task("quelby test s-1-5-21-1");  // names are not case sensitive
  ASSERT_TRUE(task);
  EXPECT_EQ(task->name, name);
  EXPECT_TRUE(task->enabled);

  EXPECT_EQ(schtasks({"/Run", "/TN", name}).code, 0);
  ASSERT_TRUE(eventually([&] { return !slurp(marker()).empty(); }));
  EXPECT_TRUE(task_instance_running(name));
  // A second run while one runs starts nothing. A run is answered only once its instance is
  // recorded, so a second one would have replaced the record by the time the tool ends.
  const fs::path record = own_tasks() / "quelby%20test%20s-1-5-21-1.instance.json";
  const std::string first_record = slurp(record);
  ASSERT_NE(first_record, "") << "the running instance left no record at " << record;
  EXPECT_EQ(schtasks({"/Run", "/TN", name}).code, 0);
  EXPECT_EQ(slurp(record), first_record) << "a second run while one ran started another instance";
  const std::string noted = slurp(marker());
  // `$(pwd)` names the folder as the kernel does, without the links a temporary folder's path may hold.
  EXPECT_EQ(noted, "first arg second C:\\Windows C:\\Windows " +
                       fs::canonical(root() / "Windows" / "System32").string() + "\n");

  Tool ended = schtasks({"/End", "/TN", name});
  EXPECT_EQ(ended.code, 0) << ended.err;
  EXPECT_FALSE(task_instance_running(name));
  EXPECT_EQ(schtasks({"/End", "/TN", name}).err, "ERROR: The scheduled task \"" + name + "\" is not running.\n");

  EXPECT_EQ(schtasks({"/Change", "/TN", name, "/DISABLE"}).code, 0);
  EXPECT_FALSE(query_task(name)->enabled);
  Tool refused = schtasks({"/Run", "/TN", name});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "ERROR: The task \"" + name + "\" is disabled.\n");
  EXPECT_FALSE(task_instance_running(name));

  EXPECT_EQ(schtasks({"/Delete", "/TN", name}).code, 1);
  EXPECT_EQ(schtasks({"/Delete", "/TN", name, "/F"}).out,
            "SUCCESS: The scheduled task \"" + name + "\" was successfully deleted.\n");
  EXPECT_EQ(query_task(name).error().code, win_error::file_not_found);
  EXPECT_EQ(schtasks({"/Run", "/TN", name}).err, "ERROR: The system cannot find the file specified.\n");
  EXPECT_EQ(schtasks({"/Bogus"}).code, 1);
}

// Repeats `piece` `count` times.
std::string repeated(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// Every file name in the folder, each at most 255 bytes, as a disk holds them.
std::vector<std::string> file_names_in(const fs::path& folder) {
  std::vector<std::string> names;
  if (folder.empty() || !fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
    EXPECT_LE(names.back().size(), 255u) << names.back();
  }
  return names;
}

// Holds `lock` in `held` as a host an earlier build started holds its instance's lock, and checks
// that the task is seen running and that a run starts no second instance beside it (no record of
// one in `folder`).
void hold_an_earlier_instance(const fs::path& lock, std::string_view name, const fs::path& folder, FileHandle& held) {
  held = FileHandle(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_GE(held.get(), 0);
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(task_instance_running(name)) << "the earlier build's instance was not seen";
  auto ran = run_task(name);
  ASSERT_TRUE(ran) << ran.error().text();
  for (const auto& file : file_names_in(folder))
    EXPECT_FALSE(file.ends_with(".instance.json")) << "a second instance started beside the earlier one: " << file;
}

// A task name holds up to 238 characters whatever bytes they take: counted as Windows counts them
// (a character outside the Basic Multilingual Plane counts two), a name at the limit is registered
// and acted on, one past it is answered as too long (206) on every call and writes nothing; a name
// no task may have is an invalid name (123). A name whose escaped form would not fit its files'
// names is kept under a shortened stem.
// What the tool says goes to a terminal or a caller's log: a name or an option it was given shows
// its control characters and direction marks as escapes, so that it can neither forge a line nor
// act on the terminal, and a task path's backslashes stand once, as a caller reading the words
// expects them.
TEST_F(ScheduledTasksTest, TheToolsWordsShowWhatItWasGivenEscapedAndABackslashOnce) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"/Delete", "/TN", "\\Quelby\\Boot"}, "ERROR: Deleting \"\\Quelby\\Boot\" needs confirmation; pass /F.\n"},
      {{"/Delete", "/TN", "a\n2027-01-01 forged\x1b[2J\xc2\x9b\xe2\x80\xae"},
       "ERROR: Deleting \"a\\x0a2027-01-01 forged\\x1b[2J\\u009b\\u202e\" needs confirmation; pass /F.\n"},
      {{"/Run", "/TN", "x", "/Q\x1b]0;title\x07"}, "ERROR: Invalid argument/option - '/Q\\x1b]0;title\\x07'.\n"},
      {{"/Bogus\r\x1b[1m", "/TN", "x"}, "ERROR: Invalid argument/option - '/Bogus\\x0d\\x1b[1m'.\n"},
  };
  for (const auto& c : cases) {
    const Tool said = schtasks(c.args);
    EXPECT_EQ(said.code, 1) << c.args[0];
    EXPECT_EQ(said.err, c.err) << c.args[0];
    EXPECT_EQ(said.out, "") << c.args[0];
  }
}

TEST_F(ScheduledTasksTest, ATaskNameIsHeldToItsCharactersWhateverBytesTheyTake) {
  struct Row {
    std::string what;
    std::string name;
    uint32_t refused = 0;  // 0: registered
  };
  const std::string two = "\xc3\xa9", three = "\xe6\x97\xa5", four = "\xf0\x9f\x98\x80";
  const std::vector<Row> rows{
      {"plain at the limit", std::string(238, 'a')},
      {"plain past it", std::string(239, 'a'), win_error::filename_exceed_range},
      {"two-byte letters at the limit", repeated(two, 238)},
      {"two-byte letters past it", repeated(two, 239), win_error::filename_exceed_range},
      {"three-byte letters at the limit", repeated(three, 238)},
      {"three-byte letters past it", repeated(three, 239), win_error::filename_exceed_range},
      {"four-byte letters at the limit", repeated(four, 119)},
      {"four-byte letters past it", repeated(four, 119) + "a", win_error::filename_exceed_range},
      {"120 two-byte letters", repeated(two, 120)},
      {"spaces at the limit", std::string(238, ' ')},
      {"signs past it", std::string(239, '%'), win_error::filename_exceed_range},
      {"bytes that make no text", std::string(10, '\x80'), win_error::invalid_name},
      {"a letter cut short", "a\xc3", win_error::invalid_name},
      {"empty", "", win_error::invalid_name},
      {"a slash", "a/b", win_error::invalid_name},
      {"a NUL", std::string("a\0b", 3), win_error::invalid_name},
  };
  const fs::path xml = root() / "task.xml";
  std::ofstream(xml, std::ios::binary) << utf16le(waiting_action());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what + " (" + std::to_string(row.name.size()) + " bytes)");
    auto created = create_task(row.name, utf16le(waiting_action()), false);
    ASSERT_EQ(static_cast<bool>(created), row.refused == 0) << (created ? "" : created.error().text());
    if (row.refused != 0) {
      EXPECT_EQ(created.error().code, row.refused) << created.error().text();
      if (row.refused == win_error::filename_exceed_range) {
        EXPECT_NE(created.error().text().find("too long"), std::string::npos) << created.error().text();
      }
      EXPECT_EQ(query_task(row.name).error().code, row.refused);
      for (const auto& status : {run_task(row.name), end_task(row.name), set_task_enabled(row.name, false), delete_task(row.name)}) {
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().code, row.refused) << status.error().text();
      }
      EXPECT_FALSE(task_instance_running(row.name));
      if (row.name.find('\0') == std::string::npos) {
        Tool tool = schtasks({"/Create", "/TN", row.name, "/XML", xml.string()});
        EXPECT_EQ(tool.code, 1);
      }
      EXPECT_TRUE(file_names_in(own_tasks()).empty());
      continue;
    }
    auto task = query_task(row.name);
    ASSERT_TRUE(task) << task.error().text();
    EXPECT_EQ(task->name, row.name);
    ASSERT_TRUE(run_task(row.name));
    EXPECT_TRUE(eventually([&] { return task_instance_running(row.name); }));
    file_names_in(own_tasks());
    auto ended = end_task(row.name);
    ASSERT_TRUE(ended) << ended.error().text();
    EXPECT_FALSE(task_instance_running(row.name));
    ASSERT_TRUE(set_task_enabled(row.name, false));
    EXPECT_EQ(run_task(row.name).error().code, 1058u);
    ASSERT_TRUE(delete_task(row.name));
    EXPECT_EQ(query_task(row.name).error().code, win_error::file_not_found);
    for (const auto& left : file_names_in(own_tasks())) ADD_FAILURE() << "left: " << left;
  }
}

// A task defined again by another caller (a process of its own, as every caller of the tool is)
// between a change's read of its record and the change's write keeps the new definition: the change
// is made to it, never written back over it with the definition read before.
TEST_F(ScheduledTasksTest, ATaskDefinedAgainWhileItIsChangedKeepsTheNewDefinition) {
  ASSERT_TRUE(create_task("Changed", utf16le(definition("/bin/echo", "first")), false));
  auto define_again = [&] { ASSERT_TRUE(create_task("Changed", utf16le(definition("/bin/echo", "second")), true)); };
  {
    // At the first file the change creates (its new record's temporary).
    testing::FileFaultScope defined_meanwhile(
        {.nth = 1, .text = "changed.", .at_step = define_again, .kind = testing::FileStepKind::open});
    auto changed = set_task_enabled("Changed", false);
    ASSERT_TRUE(changed) << changed.error().text();
  }
  auto task = query_task("Changed");
  ASSERT_TRUE(task) << task.error().text();
  EXPECT_EQ(task->definition.arguments, "second") << "the definition saved meanwhile was written over";
  EXPECT_FALSE(task->enabled);
  for (const auto& left : file_names_in(own_tasks()))
    EXPECT_EQ(left, "changed.json") << "left beside the record";
}

// A change of a task whose record's name the disk holds open (EBUSY on every try, which answers as
// a record saved since does) is answered with that cause and leaves the record as it was; a change
// another process makes between the change's read and its write is still read again and kept.
TEST_F(ScheduledTasksTest, AChangeOfATaskWhoseRecordTheDiskHoldsOpenIsAnsweredWithItsOwnCause) {
  ASSERT_TRUE(create_task("Held", utf16le(definition("/bin/echo", "first")), false));
  {
    testing::FileFaultScope held({.nth = 1, .text = "/held.json$", .error = EBUSY, .sticky = true, .removals = true,
                                  .held_open = true});
    auto changed = set_task_enabled("Held", false);
    ASSERT_FALSE(changed) << "a change the disk refused was answered made";
    EXPECT_EQ(changed.error().code, win_error::sharing_violation) << changed.error().text();
    EXPECT_EQ(changed.error().text().find("another caller"), std::string::npos)
        << "a name the disk holds open said as another caller's change: " << changed.error().text();
  }
  auto task = query_task("Held");
  ASSERT_TRUE(task) << task.error().text();
  EXPECT_TRUE(task->enabled) << "the refused change was written";
  EXPECT_EQ(task->definition.arguments, "first");
  // Another process defines it again once the change has read it: the change is made to that definition.
  bool defined = false;
  {
    testing::FileFaultScope defined_meanwhile(
        {.nth = 1, .text = "held.", .at_step = [&] {
           defined = testing::run_in_forked_child([] { return true; }, [] {
             return create_task("Held", utf16le(definition("/bin/echo", "second")), true) ? 0 : 1;
           }) == 0;
         }, .kind = testing::FileStepKind::open});
    auto changed = set_task_enabled("Held", false);
    ASSERT_TRUE(changed) << changed.error().text();
  }
  ASSERT_TRUE(defined) << "the other process could not define the task again";
  task = query_task("Held");
  ASSERT_TRUE(task) << task.error().text();
  EXPECT_EQ(task->definition.arguments, "second") << "the definition saved meanwhile was written over";
  EXPECT_FALSE(task->enabled);
}

// A name keeps its escaped form as the stem of its files while that fits the longest of them (so
// the tasks earlier builds kept under it are the same files); a longer one is shortened, and two
// long names alike up to their last character are still two tasks.
TEST_F(ScheduledTasksTest, ALongNameIsKeptUnderAShortenedStemThatTellsItFromEveryOther) {
  const std::size_t fits = 150;  // what the longest file name of a task leaves its escaped name
  ASSERT_TRUE(create_task(std::string(fits, 'a'), utf16le(waiting_action()), false));
  EXPECT_EQ(file_names_in(own_tasks()), std::vector<std::string>{std::string(fits, 'a') + ".json"});
  ASSERT_TRUE(delete_task(std::string(fits, 'a')));
  const std::string first = std::string(fits, 'a') + "x", second = std::string(fits, 'a') + "y";
  ASSERT_TRUE(create_task(first, utf16le(waiting_action()), false));
  ASSERT_TRUE(create_task(second, utf16le(waiting_action()), false));
  auto names = file_names_in(own_tasks());
  ASSERT_EQ(names.size(), 2u);
  for (const auto& stored : names) {
    EXPECT_LE(stored.size(), fits + std::string_view(".json").size()) << stored;
    EXPECT_NE(stored.find('~'), std::string::npos) << stored;
  }
  EXPECT_EQ(query_task(first)->name, first);
  EXPECT_EQ(query_task(second)->name, second);
  ASSERT_TRUE(delete_task(first));
  EXPECT_EQ(query_task(first).error().code, win_error::file_not_found);
  EXPECT_EQ(query_task(second)->name, second);
  ASSERT_TRUE(delete_task(second));
}

// A build that kept longer names under their whole escaped form left records this one names
// otherwise: each is still the task it was. It is queried, run, its instance seen and ended,
// disabled (its record then moves under the shortened stem) and deleted, leaving nothing behind.
TEST_F(ScheduledTasksTest, AnEarlierBuildsTaskUnderANameTooLongNowIsStillActedOn) {
  ASSERT_TRUE(create_task("Pattern", utf16le(waiting_action()), false));
  const fs::path own = own_tasks();
  ASSERT_FALSE(own.empty());
  const std::string pattern = slurp(own / "pattern.json");
  ASSERT_TRUE(delete_task("Pattern"));
  const std::vector<std::pair<std::string, std::string>> earlier{
      {std::string(151, 'q'), std::string(151, 'q')},
      {std::string(200, 'q'), std::string(200, 'q')},
      {std::string(238, 'q'), std::string(238, 'q')},
      {std::string(80, ' '), repeated("%20", 80)},
      {repeated("\xc3\xa9", 40), repeated("%C3%A9", 40)}};
  for (const auto& [name, escaped] : earlier) {
    SCOPED_TRACE(escaped);
    std::string record = pattern;
    record.replace(record.find("\"Pattern\""), 9, nlohmann::json(name).dump());
    std::ofstream(own / (escaped + ".json"), std::ios::binary) << record;
    // What an earlier build's runs left beside it.
    std::ofstream(own / (escaped + ".log"), std::ios::binary) << "earlier output\n";
    std::ofstream(own / (escaped + ".instance"), std::ios::binary);
    auto task = query_task(name);
    ASSERT_TRUE(task) << task.error().text();
    EXPECT_EQ(task->name, name);
    EXPECT_EQ(create_task(name, utf16le(waiting_action()), false).error().code, win_error::already_exists);
    auto ran = run_task(name);
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_TRUE(eventually([&] { return task_instance_running(name); }));
    EXPECT_TRUE(run_task(name));  // a second run while one runs starts nothing
    auto ended = end_task(name);
    EXPECT_TRUE(ended) << ended.error().text();
    EXPECT_FALSE(task_instance_running(name));
    auto disabled = set_task_enabled(name, false);
    EXPECT_TRUE(disabled) << disabled.error().text();
    EXPECT_FALSE(fs::exists(own / (escaped + ".json")));
    EXPECT_FALSE(query_task(name)->enabled);
    auto deleted = delete_task(name);
    ASSERT_TRUE(deleted) << deleted.error().text();
    EXPECT_EQ(query_task(name).error().code, win_error::file_not_found);
    for (const auto& left : file_names_in(own)) ADD_FAILURE() << "left: " << left;
  }
}

// An instance an earlier build started under the whole escaped name, still running when this build
// came (its host holds the lock of that name), is the task's instance: it is seen running, and a
// run beside it starts nothing. Once it is gone a run starts one, which holds that lock too, so an
// earlier build's run beside it starts nothing either.
TEST_F(ScheduledTasksTest, AnEarlierBuildsRunningInstanceKeepsASecondFromStarting) {
  ASSERT_TRUE(create_task("Pattern", utf16le(waiting_action()), false));
  const fs::path own = own_tasks();
  ASSERT_FALSE(own.empty());
  std::string record = slurp(own / "pattern.json");
  ASSERT_TRUE(delete_task("Pattern"));
  for (const std::string& name : {std::string(200, 'q'), std::string(238, 'q'), repeated("\xc3\xa9", 40)}) {
    const std::string escaped = name[0] == 'q' ? name : repeated("%C3%A9", 40);
    SCOPED_TRACE(escaped);
    std::string earlier = record;
    earlier.replace(earlier.find("\"Pattern\""), 9, nlohmann::json(name).dump());
    std::ofstream(own / (escaped + ".json"), std::ios::binary) << earlier;
    const fs::path earlier_lock = own / (escaped + ".instance");
    FileHandle held;
    ASSERT_NO_FATAL_FAILURE(hold_an_earlier_instance(earlier_lock, name, own, held));
    // No host is behind the hand-made lock (none recorded itself beside it): an end has nothing to
    // reach and says so at once, rather than waiting its bound out and answering a time-out.
    Tool unreached = schtasks({"/End", "/TN", name});
    EXPECT_EQ(unreached.code, 1) << unreached.err;
    EXPECT_EQ(unreached.err, "ERROR: The scheduled task \"" + name + "\" is not running.\n");
    EXPECT_TRUE(task_instance_running(name)) << "the end took the earlier build's lock away";
    // Nor is anything a host never writes there its record: a link (to a record that reads), a
    // folder or another account's file at the record's name. A torn record of the principal's is
    // said at once, naming it.
    const fs::path earlier_record = own / (escaped + ".instance.json");
    const std::string record_text = R"({"hostPid": 2, "group": 2})";
    std::ofstream(root() / "elsewhere.json", std::ios::binary) << record_text;
    enum class Planted { link, folder, strangers, torn };
    for (const Planted planted : {Planted::link, Planted::folder, Planted::strangers, Planted::torn}) {
      SCOPED_TRACE(static_cast<int>(planted));
      if (planted == Planted::strangers && ::geteuid() != 0) continue;  // no other account's file to give
      if (planted == Planted::link) fs::create_symlink(root() / "elsewhere.json", earlier_record);
      if (planted == Planted::folder) fs::create_directory(earlier_record);
      if (planted == Planted::strangers) {
        std::ofstream(earlier_record, std::ios::binary) << record_text;
        ASSERT_EQ(::chown(earlier_record.c_str(), 65534, 65534), 0);
      }
      if (planted == Planted::torn) std::ofstream(earlier_record, std::ios::binary) << record_text.substr(0, 9);
      Tool ended = schtasks({"/End", "/TN", name});
      EXPECT_EQ(ended.code, 1) << ended.err;
      if (planted == Planted::torn) {
        EXPECT_NE(ended.err.find(earlier_record.filename().string() + " does not read as an instance record"), std::string::npos)
            << ended.err;
      }
      else
        EXPECT_EQ(ended.err, "ERROR: The scheduled task \"" + name + "\" is not running.\n");
      fs::remove(earlier_record);
    }
    held = FileHandle();  // the earlier build's instance ends
    EXPECT_FALSE(task_instance_running(name));

    // A host running under the whole name's lock and record, as an earlier build's host keeps them,
    // is ended by them.
    auto ran = run_task(name);
    ASSERT_TRUE(ran) << ran.error().text();
    std::string stem;
    for (const auto& file : file_names_in(own))
      if (file.ends_with(".instance.json")) stem = file.substr(0, file.size() - std::string_view(".instance.json").size());
    ASSERT_FALSE(stem.empty());
    fs::rename(own / (stem + ".instance"), earlier_lock);
    fs::rename(own / (stem + ".instance.json"), own / (escaped + ".instance.json"));
    EXPECT_TRUE(task_instance_running(name)) << "the earlier build's instance was not seen";
    ran = run_task(name);
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_FALSE(fs::exists(own / (stem + ".instance.json"))) << "a second instance started beside the earlier one";
    auto ended_earlier = end_task(name);
    EXPECT_TRUE(ended_earlier) << ended_earlier.error().text();
    EXPECT_FALSE(task_instance_running(name));
    fs::remove(own / (escaped + ".instance.json"));

    ran = run_task(name);
    ASSERT_TRUE(ran) << ran.error().text();
    ASSERT_TRUE(eventually([&] { return task_instance_running(name); }));
    FileHandle earlier_run(::open(earlier_lock.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(earlier_run.get(), 0);
    EXPECT_NE(::flock(earlier_run.get(), LOCK_EX | LOCK_NB), 0) << "an earlier build's run could start beside this one";
    earlier_run = FileHandle();
    auto ended = end_task(name);
    EXPECT_TRUE(ended) << ended.error().text();
    auto deleted = delete_task(name);
    ASSERT_TRUE(deleted) << deleted.error().text();
    for (const auto& left : file_names_in(own)) ADD_FAILURE() << "left: " << left;

    // A delete while the earlier build's instance runs leaves its lock: the instance goes on, and
    // its host removes its files when it ends.
    std::ofstream(own / (escaped + ".json"), std::ios::binary) << earlier;
    held = FileHandle(::open(earlier_lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    deleted = delete_task(name);
    ASSERT_TRUE(deleted) << deleted.error().text();
    EXPECT_TRUE(fs::exists(earlier_lock)) << "the running earlier instance's lock was removed under it";
    held = FileHandle();
    for (const auto& left : file_names_in(own)) fs::remove(own / left);
  }
}

// A link the principal put at a lock's name, the stem's or an earlier build's, cannot tell a running
// instance from none: a run is refused, saying which file is a link (it said "The name of the file
// cannot be resolved by the system" and named none); so is another account's file there. A delete
// takes the task and every file of its own, makes no lock to judge one (it left the stem's behind),
// and leaves what is not the task's, naming it: another account's file at the output's name was
// removed.
TEST_F(ScheduledTasksTest, ALinkAtAnInstanceLocksNameRefusesARunNamingIt) {
  const std::string name(200, 'q');
  fs::path own;
  const std::string record = earlier_build_record(name, own);
  ASSERT_FALSE(record.empty());
  std::ofstream(root() / "target", std::ios::binary) << "x";
  enum class At { earlier_lock, stem_lock, stem_log };
  struct Row {
    At at;
    bool link;
  };
  for (const Row row : {Row{At::earlier_lock, true}, Row{At::stem_lock, true}, Row{At::earlier_lock, false},
                        Row{At::stem_lock, false}, Row{At::stem_log, false}}) {
    SCOPED_TRACE(std::string(row.at == At::earlier_lock ? "the earlier build's lock"
                             : row.at == At::stem_lock  ? "the stem's lock"
                                                        : "the stem's output") +
                 (row.link ? ", a link" : ", another account's file"));
    if (!row.link && ::geteuid() != 0) continue;  // no other account's file to give
    std::string planted = name + ".instance";
    if (row.at == At::earlier_lock) {
      std::ofstream(own / (name + ".json"), std::ios::binary) << record;
    } else {
      ASSERT_TRUE(create_task(name, utf16le(waiting_action()), false));
      for (const auto& file : file_names_in(own))
        if (file.ends_with(".json")) planted = file.substr(0, file.size() - 5) + (row.at == At::stem_log ? ".log" : ".instance");
    }
    if (row.link) {
      fs::create_symlink(root() / "target", own / planted);
    } else {
      std::ofstream(own / planted, std::ios::binary) << "another account's";
      ASSERT_EQ(::chown((own / planted).c_str(), 65534, 65534), 0);
    }
    const std::string why = row.link ? " is a link, so no" : " is another account's, so no";
    if (row.at != At::stem_log) {
      Tool ran = schtasks({"/Run", "/TN", name});
      EXPECT_EQ(ran.code, 1);
      EXPECT_NE(ran.err.find(planted + why + " instance lock"), std::string::npos) << ran.err;
    }
    Tool deleted = schtasks({"/Delete", "/TN", name, "/F"});
    EXPECT_EQ(deleted.code, 1) << told(deleted);
    EXPECT_NE(deleted.err.find(planted + why), std::string::npos) << told(deleted);
    EXPECT_EQ(query_task(name).error().code, win_error::file_not_found) << "the task was kept";
    EXPECT_EQ(file_names_in(own), std::vector<std::string>{planted});
    if (row.link) {
      EXPECT_TRUE(fs::is_symlink(own / planted));
    }
    EXPECT_EQ(slurp(row.link ? root() / "target" : own / planted), row.link ? "x" : "another account's");
    fs::remove(own / planted);
    for (const auto& left : file_names_in(own)) fs::remove(own / left);
  }
}

// A host holds its lock by the file it opened, whatever name it has since: the principal can move the
// lock aside and put a link at its name. A link (or another account's file) at a lock's name tells a
// running host from none no better than a lock never taken, so a delete takes the task's record
// but leaves every file of that lock's set, naming the lock and saying why: the running host's
// record, end channel and output were removed under it. Once the host ends it removes them itself.
TEST_F(ScheduledTasksTest, ADeleteLeavesTheFilesOfALockItCannotJudge) {
  const std::string name = "Hidden Host";
  enum class At { link, others };
  for (const At at : {At::link, At::others}) {
    SCOPED_TRACE(at == At::link ? "a link at the lock" : "another account's file at the lock");
    if (at == At::others && ::geteuid() != 0) continue;  // no other account's file to give
    ASSERT_TRUE(create_task(name, utf16le(waiting_action()), false));
    auto ran = run_task(name);
    ASSERT_TRUE(ran) << ran.error().text();
    ASSERT_TRUE(eventually([&] { return task_instance_running(name); }));
    const fs::path own = own_tasks();
    const fs::path lock = own / "hidden%20host.instance";
    const fs::path aside = own / "moved aside";
    const fs::path record = own / "hidden%20host.instance.json";
    ASSERT_TRUE(fs::exists(record));
    fs::rename(lock, aside);
    if (at == At::link) {
      fs::create_symlink(aside, lock);
    } else {
      std::ofstream(lock, std::ios::binary) << "another account's";
      ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
    }
    std::vector<std::string> before = file_names_in(own);
    std::erase(before, "hidden%20host.json");
    Tool deleted = schtasks({"/Delete", "/TN", name, "/F"});
    EXPECT_EQ(deleted.code, 1) << told(deleted);
    const std::string why = at == At::link ? " is a link, so no instance lock" : " is another account's, so no instance lock";
    EXPECT_NE(deleted.err.find("hidden%20host.instance" + why), std::string::npos) << told(deleted);
    EXPECT_NE(deleted.err.find("are kept"), std::string::npos) << told(deleted);
    EXPECT_EQ(query_task(name).error().code, win_error::file_not_found) << "the task was kept";
    EXPECT_EQ(file_names_in(own), before) << "the running host's files were removed";
    // The lock back at its name and the task registered again, its instance is ended as any other;
    // a delete then leaves nothing.
    fs::remove(lock);
    fs::rename(aside, lock);
    ASSERT_TRUE(create_task(name, utf16le(waiting_action()), false));
    auto ended = end_task(name);
    EXPECT_TRUE(ended) << ended.error().text();
    auto gone = delete_task(name);
    EXPECT_TRUE(gone) << gone.error().text();
    EXPECT_TRUE(eventually([&] { return file_names_in(own).empty(); }));
    for (const auto& left : file_names_in(own)) fs::remove(own / left);
  }
}

// A removal of a deleted task's file that fails is answered naming the file, which stays: the delete
// said nothing of it and answered success.
TEST_F(ScheduledTasksTest, ADeletedTasksFileThatCannotBeRemovedIsAnsweredNamingIt) {
  const std::string name = "Kept Output";
  ASSERT_TRUE(create_task(name, utf16le(waiting_action()), false));
  const fs::path log = own_tasks() / "kept%20output.log";
  std::ofstream(log, std::ios::binary) << "output\n";
  OsStatus deleted;
  {
    testing::FileFaultScope refused({.nth = 1, .text = "kept%20output.log", .error = EIO, .removals = true});
    deleted = delete_task(name);
  }
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().code, os_error_from_errno(EIO).code) << deleted.error().text();
  EXPECT_NE(deleted.error().text().find("kept%20output.log could not be removed"), std::string::npos)
      << deleted.error().text();
  EXPECT_NE(deleted.error().text().find("The task was deleted."), std::string::npos) << deleted.error().text();
  EXPECT_EQ(query_task(name).error().code, win_error::file_not_found);
  EXPECT_EQ(file_names_in(own_tasks()), std::vector<std::string>{"kept%20output.log"});
}

// An earlier build's task (its record under the whole escaped name) that this build runs before that
// build ever did has no lock of that build's yet: the run makes it, as that build makes it, and its
// host holds it, so an earlier build's run that comes later starts nothing beside it. Beside a record
// under the stem, which no earlier build reads, none is made.
TEST_F(ScheduledTasksTest, AnEarlierBuildsRunThatComesLaterFindsItsLockHeld) {
  const std::string name(200, 'q');
  fs::path own;
  const std::string record = earlier_build_record(name, own);
  ASSERT_FALSE(record.empty());
  const fs::path earlier_lock = own / (name + ".instance");
  for (const bool earlier_record : {true, false}) {
    SCOPED_TRACE(earlier_record ? "an earlier build's record" : "a record under the stem");
    if (earlier_record) std::ofstream(own / (name + ".json"), std::ios::binary) << record;
    else ASSERT_TRUE(create_task(name, utf16le(waiting_action()), false));
    auto ran = run_task(name);
    ASSERT_TRUE(ran) << ran.error().text();
    ASSERT_TRUE(eventually([&] { return task_instance_running(name); }));
    if (earlier_record) {
      // How an earlier build's run takes its lock: made when it is not there, else opened.
      FileHandle earlier_run(::open(earlier_lock.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
      ASSERT_GE(earlier_run.get(), 0);
      EXPECT_NE(::flock(earlier_run.get(), LOCK_EX | LOCK_NB), 0) << "an earlier build's run could start beside this one";
      struct stat st {};
      ASSERT_EQ(::fstat(earlier_run.get(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_uid, current_account_uid());
    } else {
      EXPECT_FALSE(fs::exists(earlier_lock)) << "a lock no earlier build could use was made";
    }
    auto ended = end_task(name);
    EXPECT_TRUE(ended) << ended.error().text();
    EXPECT_FALSE(task_instance_running(name));
    auto deleted = delete_task(name);
    ASSERT_TRUE(deleted) << deleted.error().text();
    for (const auto& left : file_names_in(own)) ADD_FAILURE() << "left: " << left;
  }
}

// An earlier build's torn record under a whole escaped name with no room for ".torn" after it is
// still set aside by a delete, under the shortened stem, keeping its bytes; the delete says where.
TEST_F(ScheduledTasksTest, AnEarlierBuildsTornRecordUnderAWholeLongNameIsSetAsideByADelete) {
  ASSERT_TRUE(create_task("Pattern", utf16le(waiting_action()), false));
  const fs::path own = own_tasks();
  ASSERT_FALSE(own.empty());
  ASSERT_TRUE(delete_task("Pattern"));
  const std::vector<std::pair<std::string, std::string>> earlier{
      {std::string(229, 'q') + std::string(6, ' '), std::string(229, 'q') + repeated("%20", 6)},
      {repeated("\xc3\xa9", 41), repeated("%C3%A9", 41)}};
  for (const auto& [name, escaped] : earlier) {
    SCOPED_TRACE(escaped);
    ASSERT_GT(escaped.size() + std::string_view(".json.torn").size(), 255u);
    const std::string torn = "{\"name\": " + nlohmann::json(name).dump() + ", \"enab";
    std::ofstream(own / (escaped + ".json"), std::ios::binary) << torn;
    EXPECT_EQ(query_task(name).error().code, win_error::invalid_parameter);
    Tool deleted = schtasks({"/Delete", "/TN", name, "/F"});
    EXPECT_EQ(deleted.code, 0) << deleted.err;
    const auto names = file_names_in(own);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names.front().ends_with(".json.torn")) << names.front();
    EXPECT_NE(names.front().find('~'), std::string::npos) << names.front();
    EXPECT_EQ(slurp(own / names.front()), torn) << "the torn record's bytes are gone";
    EXPECT_NE(deleted.err.find(names.front()), std::string::npos) << "the delete did not say where: " << deleted.err;
    EXPECT_EQ(query_task(name).error().code, win_error::file_not_found);
    fs::remove(own / names.front());
  }
}

// An earlier build's record under the whole escaped name that cannot be looked at (a failing disk)
// is no task gone: it is neither answered "no such task" nor registered again under the shortened
// stem beside it.
TEST_F(ScheduledTasksTest, AnEarlierBuildsRecordThatCannotBeLookedAtIsNoTaskGone) {
  const std::string name(200, 'q');
  fs::path own;
  const std::string record = earlier_build_record(name, own);
  ASSERT_FALSE(record.empty());
  std::ofstream(own / (name + ".json"), std::ios::binary) << record;
  for (const int cause : testing::look_failure_causes) {
    SCOPED_TRACE("a look failing with " + std::to_string(cause));
    {
      testing::FileFaultScope fault({.nth = 1, .text = name + ".json$", .error = cause, .sticky = true, .looks = true});
      auto task = query_task(name);
      ASSERT_FALSE(task) << "read under a name that could not be looked at";
      EXPECT_NE(task.error().code, win_error::file_not_found) << task.error().text();
      EXPECT_FALSE(create_task(name, utf16le(waiting_action()), false)) << "registered again beside the earlier record";
    }
    EXPECT_EQ(file_names_in(own), std::vector<std::string>{name + ".json"});
    auto task = query_task(name);
    EXPECT_TRUE(task) << task.error().text();
  }
}

// An instance whose record the task host cannot write does not run, and the caller is told why
// (a full disk, a failing one), never that access was denied.
TEST_F(ScheduledTasksTest, AnInstanceWhoseRecordCannotBeWrittenIsRefusedWithItsCause) {
  ASSERT_TRUE(create_task("Full Disk", utf16le(waiting_action()), false));
  for (const auto& [error, code] : {std::pair<int, uint32_t>{ENOSPC, win_error::disk_full}, {EIO, os_error_from_errno(EIO).code}}) {
    SCOPED_TRACE(std::to_string(error));
    const testing::ChildFileFault fault({.nth = 1, .text = "full%20disk.instance.next-", .error = error, .sticky = true});
    OsStatus ran;
    {
      testing::ScopedEnv preload("LD_PRELOAD", QUELBY_FILE_FAULTS_PRELOAD);
      testing::ScopedEnv sanitized("ASAN_OPTIONS", "verify_asan_link_order=0");
      testing::ScopedEnv armed(testing::fail_file_step_env, fault.value());
      ran = run_task("Full Disk");
    }
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().code, code) << ran.error().text();
    EXPECT_FALSE(task_instance_running("Full Disk"));
  }
  ASSERT_TRUE(run_task("Full Disk"));
  ASSERT_TRUE(end_task("Full Disk"));
  ASSERT_TRUE(delete_task("Full Disk"));
}

// Whoever may change the folder of a task's instance lock, or one above it, could move the lock from
// under a running host and let a second start hold a new one: a run takes its lock only below folders
// no other account may change, and the refusal names the folder; nothing starts.
// What stands at an instance lock's name and is no plain file of one name is no lock: a run is
// refused, and the refusal names the lock and why, so whoever is shown it knows what to remove.
TEST_F(ScheduledTasksTest, AnInstanceLockThatIsNoPlainFileIsRefusedNamingIt) {
  ASSERT_TRUE(create_task("Odd Lock", utf16le(waiting_action()), false));
  const fs::path lock = own_tasks() / "odd%20lock.instance";
  ASSERT_TRUE(fs::create_directory(lock));
  auto refused = run_task("Odd Lock");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, win_error::access_denied);
  EXPECT_EQ(refused.error().message,
            "Access is denied. " + lock.string() + " is no plain file of one name, so no instance lock");
  EXPECT_TRUE(fs::is_directory(lock)) << "left as it was";
  // Nor is it a free lock: whether an instance runs cannot be told, so none is said to be gone.
  EXPECT_TRUE(task_instance_running("Odd Lock"));
}

TEST_F(ScheduledTasksTest, AnInstanceLockIsTakenOnlyBelowFoldersNoOtherAccountMayChange) {
  ASSERT_TRUE(create_task("Way", utf16le(waiting_action()), false));
  const fs::path above = stand_in_state_dir();
  ASSERT_EQ(::chmod(above.c_str(), 0777), 0);
  auto refused = run_task("Way");
  // A lock whose way others may change tells nothing of an instance: not "not running".
  const bool told_running = task_instance_running("Way");
  ASSERT_EQ(::chmod(above.c_str(), 0755), 0);
  EXPECT_TRUE(told_running);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, win_error::access_denied);
  EXPECT_NE(refused.error().text().find(above.string() + " may be changed by another account"), std::string::npos)
      << refused.error().text();
  EXPECT_FALSE(task_instance_running("Way"));
  EXPECT_FALSE(fs::exists(marker()));
  ASSERT_TRUE(run_task("Way"));
  ASSERT_TRUE(eventually([&] { return !slurp(marker()).empty(); }));
  ASSERT_TRUE(end_task("Way"));
}

TEST_F(ScheduledTasksTest, AnInstanceOutlivesItsCallerUntilEnded) {
  ASSERT_TRUE(create_task("Outliver", utf16le(waiting_action()), false));
  ASSERT_TRUE(run_task("Outliver"));
  ASSERT_TRUE(eventually([&] { return !slurp(marker()).empty(); }));
  EXPECT_TRUE(task_instance_running("Outliver"));
  // Deleting the task leaves the instance running, as on Windows; ending it needs the task.
  ASSERT_TRUE(end_task("Outliver"));
  EXPECT_FALSE(task_instance_running("Outliver"));
}

// A task run from inside a PID namespace whose /proc is an outer one's is seen started, and its
// instance record names its host as /proc shows it, the id a caller outside the namespace (root
// ending it, say) looks it up by. Before, the start was refused: the host's id from fork() was
// looked up in /proc, where it is another process; and the record named the host by its id inside,
// which outside is another process.
TEST_F(ScheduledTasksTest, AnInstanceRunInsideAPidNamespaceOverTheOuterProcNamesItsHostAsProcShowsIt) {
  if (proc_is_an_outer_namespaces())
    GTEST_SKIP() << "the test stands outside the namespace it makes, over a /proc of its own; this /proc is an outer "
                    "namespace's already";
  const fs::path noted = root() / "nested.txt";
  // The action notes that it runs and waits: for ever, since from inside the namespace it cannot
  // watch the test's process; it ends with the namespace's first process when the test lets it go.
  const std::string xml = utf16le(definition(
      "/bin/sh", "-c &quot;echo ran &gt;&gt; " + noted.string() + "; exec tail -f /dev/null&quot;"));
  ASSERT_TRUE(create_task("Nested", xml, false));
  quelby::testing::NamespacedProcess caller([] { return ::unshare(CLONE_NEWPID) == 0; },
                                            [&]() -> std::optional<std::string> {
                                              if (auto run = run_task("Nested"); !run) return "not run: " + run.error().text();
                                              if (!eventually([&] { return !slurp(noted).empty(); })) return "not noted";
                                              return "running";
                                            });
  if (caller.line().empty() && caller.could_not()) GTEST_SKIP() << "no PID namespace can be made here";
  ASSERT_EQ(caller.line(), "running");
  const auto record = nlohmann::json::parse(slurp(own_tasks() / "nested.instance.json"), nullptr, false);
  ASSERT_TRUE(record.is_object() && record.contains("hostPid") && record["hostPid"].is_number_integer()) << record;
  const auto host = record["hostPid"].get<pid_t>();
  // That id, read here, is the host of this very task, and one of a process inside the namespace.
  const std::string command_line = slurp(fs::path("/proc") / std::to_string(host) / "cmdline");
  EXPECT_NE(command_line.find(std::string("Nested") + '\0'), std::string::npos) << "pid " << host;
  std::string status = slurp(fs::path("/proc") / std::to_string(host) / "status");
  const auto ids = status.find("NSpid:");
  ASSERT_NE(ids, std::string::npos);
  std::istringstream fields(status.substr(ids + 6, status.find('\n', ids) - ids - 6));
  std::vector<pid_t> nspid;
  for (pid_t id = 0; fields >> id;) nspid.push_back(id);
  EXPECT_EQ(nspid.size(), 2u) << status;
  EXPECT_EQ(caller.end(), 0);
}

// A task run from inside a PID namespace whose /proc is an outer one's is ended from outside: its
// action, found by the job its host holds inside, and the host end. Before, the record named the
// job's group by its id inside (another process outside), and the host, asked to end, looked for its
// job's processes in /proc by the kernel's ids there: it found none, its keepers killed by ids that
// name nobody inside, and the action and the instance ran on.
TEST_F(ScheduledTasksTest, AnInstanceRunInsideAPidNamespaceOverTheOuterProcIsEndedFromOutside) {
  if (proc_is_an_outer_namespaces())
    GTEST_SKIP() << "the test stands outside the namespace it makes, over a /proc of its own; this /proc is an outer "
                    "namespace's already";
  const fs::path noted = root() / "nested-action.txt";
  // The action notes its id as /proc shows it (the shell reads its own stat), then waits.
  const std::string xml = utf16le(definition(
      "/bin/sh", "-c &quot;read id rest &lt; /proc/self/stat; echo $id &gt;&gt; " + noted.string() +
                     "; exec tail -f /dev/null&quot;"));
  ASSERT_TRUE(create_task("Nested End", xml, false));
  quelby::testing::NamespacedProcess caller([] { return ::unshare(CLONE_NEWPID) == 0; },
                                            [&]() -> std::optional<std::string> {
                                              if (auto run = run_task("Nested End"); !run) return "not run: " + run.error().text();
                                              if (!eventually([&] { return !slurp(noted).empty(); })) return "not noted";
                                              return "running";
                                            });
  if (caller.line().empty() && caller.could_not()) GTEST_SKIP() << "no PID namespace can be made here";
  ASSERT_EQ(caller.line(), "running");
  const pid_t action = static_cast<pid_t>(std::atoi(slurp(noted).c_str()));
  ASSERT_GT(action, 1);
  const int action_fd = static_cast<int>(::syscall(SYS_pidfd_open, action, 0));
  ASSERT_GE(action_fd, 0) << "the action " << action << " is not running";
  const auto ended = end_task("Nested End");
  EXPECT_TRUE(ended) << ended.error().text();
  EXPECT_FALSE(task_instance_running("Nested End"));
  pollfd gone{action_fd, POLLIN, 0};
  EXPECT_TRUE(eventually([&] { return ::poll(&gone, 1, 0) == 1; })) << "the action runs on";
  ::close(action_fd);
  EXPECT_EQ(caller.end(), 0);
}

// A task host that never answers, says more than its code, or answers but leaves a child holding
// its output: the start's answer comes within its limit, at the cap or at the host's end.
TEST_F(ScheduledTasksTest, AStartIsAnsweredWithinItsLimitWhateverTheTaskHostDoes) {
  using quelby::testing::Misbehaviour;
  ASSERT_TRUE(create_task("Misbehaving Host", utf16le(waiting_action()), false));
  for (const Misbehaviour how : quelby::testing::every_misbehaviour) {
    SCOPED_TRACE(quelby::testing::misbehaviour_name(how));
    const auto host = quelby::testing::write_misbehaving_tool(root(), how, "task-host");
    if (how == Misbehaviour::leaves_a_child_holding_its_output) {
      // Its well-behaved part says what a task host says of a run: "0" on one line.
      std::string script = slurp(host.program);
      const std::string said = "printf 'done\\n'";
      const auto at = script.find(said);
      ASSERT_NE(at, std::string::npos) << script;
      script.replace(at, said.size(), "printf '0\\n'");
      std::ofstream(host.program, std::ios::trunc) << script;
    }
    const testing::ScopedEnv stand_in("QUELBY_SCHTASKS", host.program.string());
    // A host that never answers is waited for a short while, its end being what is looked at; the
    // others end on their own, well inside the start's own limit.
    const auto answer_limit = how == Misbehaviour::never_ends ? std::chrono::milliseconds(2000) : task_host_answer_limit;
    auto call = quelby::testing::call_within(host, [&] { return run_task("Misbehaving Host", answer_limit); });
    EXPECT_TRUE(call.returned_in_time) << "the start waited past its limit";
    if (how == Misbehaviour::leaves_a_child_holding_its_output) {
      // Answered in time, and not taken for a run: what it left is no host of an instance.
      ASSERT_FALSE(call.result);
      EXPECT_EQ(call.result.error().code, win_error::invalid_function) << call.result.error().text();
    } else if (call.returned_in_time) {
      ASSERT_FALSE(call.result);
      EXPECT_EQ(call.result.error().code,
                how == Misbehaviour::never_ends ? win_error::timeout : win_error::invalid_function);
      EXPECT_TRUE(quelby::testing::leftover_ended(host)) << "the host that did not answer runs on";
    }
    // What a host started on its own is not the caller's to end: a task's instance outlives it
    // (and goes with the tool here).
  }
}

// An installer that runs the task `name` (registered with from_a_job_action) and ends, run in a job
// that ends with it as an update runs one: the instance is the task scheduler's, so it runs on once
// the job and its keeper are gone, and is ended as any instance is. 0 when it holds, else the step
// that failed.
int an_instance_run_from_a_job_runs_on(const std::string& name, const fs::path& pid_file) {
  pid_t keeper = 0;
  quelby::testing::SeenProcess seen_keeper;
  {
    Job job(/*kill_on_close=*/true);
    ProcessOptions options;
    options.program = *local_system_path(R"(C:\Windows\System32\schtasks.exe)");
    options.args = {"/Run", "/TN", name};
    options.stdout_target = StdioTarget::null_device();
    options.stderr_target = StdioTarget::null_device();
    options.job = &job;
    auto installer = start_process(options);
    if (!installer) return 1;
    keeper = quelby::testing::parent_by_own_id(installer->pid());
    // Seen while the installer runs: the keeper, its parent, runs then; another reaps it.
    seen_keeper = quelby::testing::SeenProcess::seen(keeper);
    auto ended = installer->wait_for(60s);
    if (!ended || !*ended || (*ended)->exit_code() != 0) return 2;
    if (!job.terminate()) return 3;
  }
  pid_t action = 0;
  eventually([&] {
    action = static_cast<pid_t>(std::atoi(slurp(pid_file).c_str()));
    return action > 0;
  });
  if (action <= 0) return 4;  // the action never ran
  const auto ends_the_action = quelby::testing::KillsAtExit::told_waiter(action);
  // The keeper, told its job is gone, ends without ending what left the job.
  if (!eventually([&] { return keeper <= 0 || seen_keeper.ended(); })) return 5;
  if (!ends_the_action.runs()) return 6;  // the instance ended with its starter's job
  if (!task_instance_running(name)) return 7;
  if (!end_task(name)) return 8;
  if (!eventually([&] { return !ends_the_action.runs(); })) return 9;
  return task_instance_running(name) ? 10 : 0;
}

// The definition of a task whose action notes its pid in `pid_file` and waits to be ended.
std::string from_a_job_action(const fs::path& pid_file, const std::string& principal) {
  return utf16le(definition("/bin/sh", "-c &quot;echo $$ &gt; " + pid_file.string() + "; exec " + waits_in_a_definition() + "&quot;", true,
                            principal));
}

TEST_F(ScheduledTasksTest, AnInstanceRunFromAJobRunsOnAfterTheJobEnds) {
  const fs::path pid_file = root() / "instance.pid";
  ASSERT_TRUE(create_task("From A Job", from_a_job_action(pid_file, current_account_sid()), false));
  EXPECT_EQ(an_instance_run_from_a_job_runs_on("From A Job", pid_file), 0);
}

// A task host that cannot leave its starter's job's control group (the move out refused, as a
// group it may not write refuses it) would have its instance end with that job unasked: the run is
// refused with the cause, and no instance runs. Before, the run was answered done.
TEST_F(ScheduledTasksTest, AnInstanceThatCannotLeaveItsStartersJobIsRefusedWithTheCause) {
  ASSERT_TRUE(create_task("Unleft", utf16le(waiting_action()), false));
  quelby::testing::WaitingJob starters;
  ASSERT_TRUE(starters.program) << "the starter's job did not start";
  if (!starters.group) GTEST_SKIP() << "jobs get no control group on this machine";
  const std::string outside = starters.group->substr(0, starters.group->rfind('/'));
  const testing::ChildFileFault fault({.nth = 1, .text = outside + "/cgroup.procs$", .error = EACCES, .sticky = true});
  const uint32_t refused = os_error_from_errno(EACCES).code;
  // 0: ran; 1: refused with the cause; 2: refused with another.
  const int verdict = quelby::testing::run_inside_control_group(*starters.group, [&] {
    testing::ScopedEnv preload("LD_PRELOAD", QUELBY_FILE_FAULTS_PRELOAD);
    testing::ScopedEnv sanitized("ASAN_OPTIONS", "verify_asan_link_order=0");
    testing::ScopedEnv armed(testing::fail_file_step_env, fault.value());
    auto ran = run_task("Unleft");
    return ran ? 0 : ran.error().code == refused ? 1 : 2;
  });
  EXPECT_EQ(verdict, 1) << "0: answered run, 2: refused with another cause, -1: not run in the job";
  EXPECT_FALSE(fault.fired_steps().empty()) << "the task host never tried to leave the job's group";
  EXPECT_FALSE(task_instance_running("Unleft"));
  if (task_instance_running("Unleft")) {
    EXPECT_TRUE(end_task("Unleft"));
  }
  ASSERT_TRUE(starters.job.terminate());
  ASSERT_TRUE(delete_task("Unleft"));
}

TEST_F(ScheduledTasksTest, ARunIsRecordedBeforeItIsReportedSoAnEndRightAfterEndsIt) {
  const std::string name = "Quick";
  ASSERT_TRUE(create_task(name, utf16le(waiting_action()), false));
  ASSERT_FALSE(own_tasks().empty());
  const fs::path record = own_tasks() / "quick.instance.json";
  for (int round = 0; round < 3; ++round) {
    // Through the library and through the tool, as a caller that ends what it just ran would.
    if (round == 1) {
      ASSERT_EQ(schtasks({"/Run", "/TN", name}).code, 0);
    } else {
      ASSERT_TRUE(run_task(name));
    }
    EXPECT_TRUE(fs::exists(record)) << "round " << round;
    Tool ended = schtasks({"/End", "/TN", name});
    EXPECT_EQ(ended.code, 0) << ended.err;
    EXPECT_FALSE(task_instance_running(name));
    EXPECT_FALSE(fs::exists(record));
  }
}

TEST_F(ScheduledTasksTest, AFifoAtTheOutputsNameStallsNoRun) {
  const std::string name = "Piped";
  ASSERT_TRUE(create_task(name, utf16le(waiting_action()), false));
  ASSERT_FALSE(own_tasks().empty());
  ASSERT_EQ(::mkfifo((own_tasks() / "piped.log").c_str(), 0600), 0);
  // The run fails, and says so; nothing runs and no one waits for a reader.
  Tool ran = schtasks({"/Run", "/TN", name});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err, "ERROR: Access is denied.\n");
  EXPECT_TRUE(eventually([&] { return !task_instance_running(name); }));
  EXPECT_FALSE(fs::exists(own_tasks() / "piped.instance.json"));
  EXPECT_EQ(slurp(marker()), "");
}

// The task host's detached half tells its attached half that the instance is recorded (or what
// kept it from starting), which tells the starter. Another process of the account that wrote
// "recorded" on those lines through /proc/PID/fd before the detached half did had a start that
// failed reported as a run; the lines are sockets, which it cannot open.
TEST_F(ScheduledTasksTest, AnotherProcessOfTheAccountCannotAnswerForATaskStartThatFailed) {
  // A program that is there but cannot be run: the start fails late, once the action's job and its
  // output's pump are made, while the stranger looks.
  const fs::path program = root() / "not-runnable.sh";
  std::ofstream(program) << "#!/bin/sh\n";
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
  const std::string name = "Answered By A Stranger";
  ASSERT_TRUE(create_task(name, utf16le(definition(program.string(), "")), false));
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    // "0" as the detached half writes it, and as the attached half prints it.
    const std::string recorded(sizeof(std::uint32_t), '\0');
    OsStatus ran;
    int written = 0;
    bool saw = false;
    {
      quelby::testing::ProcLineWriter stranger(name, recorded);
      ran = run_task(name);
      written = stranger.lines_written();
      saw = stranger.saw_the_program();
    }
    // The stranger's word reaches the host's other pipes (its wake-up, the action's output), which
    // decide nothing about the start.
    ASSERT_FALSE(ran) << "a start that failed was reported as a run (" << written << " pipes took the stranger's word)";
    EXPECT_EQ(ran.error().code, win_error::access_denied) << ran.error().text();
    EXPECT_TRUE(eventually([&] { return !task_instance_running(name); }));
    if (saw) return;
  }
  GTEST_SKIP() << "the stranger never saw the task host's lines while it started (a very busy machine)";
}

// The task host's attached half answers "0" once the instance is recorded. A host program that is
// broken in its answer has no run reported: nothing of the task runs.
TEST_F(ScheduledTasksTest, ABrokenTaskHostHasNoRunReported) {
  const std::string name = "Broken Host";
  ASSERT_TRUE(create_task(name, utf16le(definition("/bin/true", "")), false));
  std::vector<quelby::testing::BrokenAnswer> answers(std::begin(quelby::testing::broken_answers),
                                                     std::end(quelby::testing::broken_answers));
  answers.insert(answers.end(), std::begin(quelby::testing::broken_task_host_answers),
                 std::end(quelby::testing::broken_task_host_answers));
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.what);
    testing::ScopedEnv host("QUELBY_SCHTASKS", quelby::testing::write_broken_host(root(), answer).string());
    auto ran = run_task(name);
    ASSERT_FALSE(ran) << "a run was reported though no task host runs";
    EXPECT_EQ(ran.error().code, win_error::invalid_function) << ran.error().text();
  }
}

TEST_F(ScheduledTasksTest, AnActionsOutputIsHeldWithinItsBoundWhileItRunsAndADeletedTaskLeavesNoFile) {
  const std::string name = "Chatty";
  const fs::path go = root() / "go.fifo";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // Lines of 100 bytes, 25 MiB in all, then a last line; the action then waits to be let go.
  const std::string line(99, 'c');
  ASSERT_TRUE(create_task(name, utf16le(definition("/bin/sh", "-c &quot;yes " + line + " | head -c 26214400; echo last; echo written &gt; " +
                                                                   marker().string() + "; cat " + go.string() + "&quot;")),
                          false));
  ASSERT_FALSE(own_tasks().empty());
  const fs::path log = own_tasks() / "chatty.log";
  const fs::path older = own_tasks() / "chatty.log.1";
  ASSERT_TRUE(run_task(name));
  ASSERT_TRUE(eventually([&] { return slurp(log).ends_with("last\n"); }));
  EXPECT_TRUE(task_instance_running(name));
  // Within the bound but for the rest of the line a turnover fell inside: no file starts inside a
  // line, so that line ends in the file it began in (the pump reads whatever the pipe holds, so
  // where the bound falls in a line changes from run to run).
  const std::uintmax_t bound = 10u * 1024 * 1024;
  EXPECT_LE(fs::file_size(log), bound + line.size() + 1);
  EXPECT_LE(fs::file_size(older), bound + line.size() + 1);
  EXPECT_TRUE(slurp(older).ends_with(line + "\n"));
  // Deleted while its instance runs, the task leaves its files until the instance ends, then none.
  ASSERT_TRUE(delete_task(name));
  EXPECT_TRUE(fs::exists(own_tasks() / "chatty.instance"));
  std::ofstream(go) << "go\n";
  auto left = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(own_tasks()))
      if (entry.path().filename().string().starts_with("chatty")) names.push_back(entry.path().filename().string());
    return names;
  };
  EXPECT_TRUE(eventually([&] { return left().empty(); })) << ::testing::PrintToString(left());
  // Deleted once its instance has ended, it leaves nothing at once.
  ASSERT_TRUE(create_task(name, utf16le(definition("/bin/sh", "-c &quot;echo ran&quot;")), false));
  ASSERT_TRUE(run_task(name));
  ASSERT_TRUE(eventually([&] { return !task_instance_running(name) && slurp(log) == "ran\n"; }));
  ASSERT_TRUE(delete_task(name));
  EXPECT_EQ(left(), std::vector<std::string>{});
}

TEST_F(ScheduledTasksTest, EndingATaskNeverSignalsTheGroupOfAnEarlierInstance) {
  // An unrelated process group whose id an instance record left by an earlier, vanished task host
  // names (after a restart, process ids come round again).
  auto bystander = start_bystander();
  ASSERT_TRUE(bystander);
  ASSERT_TRUE(create_task("Reborn", utf16le(waiting_action()), false));
  ASSERT_FALSE(own_tasks().empty());
  std::ofstream(own_tasks() / "reborn.instance.json")
      << "{\"hostPid\":" << bystander->pid() << ",\"group\":" << bystander->pid() << "}";

  ASSERT_TRUE(run_task("Reborn"));
  auto ended = end_task("Reborn");
  EXPECT_TRUE(ended) << (ended ? std::string() : ended.error().text());
  auto status = bystander->try_wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(*status) << "the bystander's group was ended";
  (void)bystander->kill();
  (void)bystander->wait();
  if (task_instance_running("Reborn")) (void)end_task("Reborn");
}

// What `run` answers when run from a child of the test under a filter that refuses pidfds, which
// what it starts inherits, as everything in such a container does ("skip: ..." where no filter can
// be set).
std::string answered_without_pidfds(const std::function<std::string()>& run) {
  int said[2];
  if (::pipe(said) != 0) return "no pipe";
  const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (child == 0) {
    ::close(said[0]);
    const std::string told = quelby::testing::refuse_pidfd_open_with_eperm() ? run() : "skip: no filter";
    (void)!::write(said[1], told.data(), told.size());
    ::_exit(0);
  }
  ::close(said[1]);
  std::string outcome = child > 0 ? "" : "no child";
  char buffer[512];
  for (ssize_t got; child > 0 && (got = ::read(said[0], buffer, sizeof buffer)) > 0;)
    outcome.append(buffer, static_cast<std::size_t>(got));
  ::close(said[0]);
  if (child > 0) (void)::waitpid(child, nullptr, 0);
  return outcome;
}

// The number an instance record names for its group names another group once that group ended:
// the next process to lead a group may take it, under the same account (a test's launcher, with
// its test and what that forks). Ending the instance then leaves that group be, stopping none of
// it, through pidfds and by the group's number where a sandbox refuses pidfds; the instance still
// ends through its host. Before, the group the number named then was stopped and killed.
std::string end_an_instance_whose_group_number_names_another_group(const fs::path& tasks,
                                                                   const std::string& action_xml) {
  auto bystander = start_bystander();
  if (!bystander) return "no bystander";
  const auto ends_the_bystander = quelby::testing::KillsAtExit(*bystander);
  const std::string name = "Came Round";
  if (!create_task(name, action_xml, false)) return "not created";
  if (!run_task(name)) return "not run";
  const fs::path record = tasks / "came%20round.instance.json";
  const auto written = quelby::testing::eventually_written(record, "}");
  if (!written) return "no record";
  auto info = nlohmann::json::parse(*written, nullptr, false);
  if (!info.is_object()) return "the record does not read";
  info["group"] = shown_id_of_own(bystander->pid(), proc_table_view());
  if (!write_file_atomic(record, info.dump())) return "the record could not be written";
  auto ended = end_task(name);
  const std::string stat = slurp("/proc/" + std::to_string(shown_id_of_own(bystander->pid(), proc_table_view())) + "/stat");
  const auto close = stat.rfind(')');
  const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
  auto status = bystander->try_wait();
  std::string outcome = !status ? "unknown" : *status ? "ended" : state == 'T' ? "stopped" : "untouched";
  if (!ended) outcome += "; the instance was not ended: " + ended.error().text();
  if (!eventually([&] { return !task_instance_running(name); })) outcome += "; the instance runs on";
  (void)delete_task(name);
  return outcome;
}

TEST_F(ScheduledTasksTest, EndingAnInstanceLeavesBeTheGroupItsGroupsNumberCameRoundTo) {
  const std::string action = utf16le(waiting_action());
  EXPECT_EQ(end_an_instance_whose_group_number_names_another_group(own_tasks(), action), "untouched") << "with pidfds";
  if (!kernel_gives_pidfds()) GTEST_SKIP() << "the kernel gives no pidfds: the end by number was the one tried";
  if (proc_is_an_outer_namespaces()) GTEST_SKIP() << outer_proc_without_pidfds;
  const std::string outcome = answered_without_pidfds(
      [&] { return end_an_instance_whose_group_number_names_another_group(own_tasks(), action); });
  if (outcome.starts_with("skip: ")) GTEST_SKIP() << outcome.substr(6);
  EXPECT_EQ(outcome, "untouched") << "without pidfds";
}

// A caller ending an instance looks up the group and host its record names, then signals them by
// their ids. An instance whose action ends by itself meanwhile must not free those ids before the
// caller is done: the next process to take the group's id (another caller's schtasks, say) would be
// stopped and killed. The test stands for such a caller by holding the instance still as it does.
TEST_F(ScheduledTasksTest, AnInstanceEndingByItselfKeepsItsIdsUntilACallerEndingItIsDone) {
  const std::string name = "Ending";
  const fs::path go = root() / "go";
  const fs::path pid_file = root() / "action.pid";
  ASSERT_TRUE(create_task(name, utf16le(definition("/bin/sh", "-c &quot;echo $$ &gt; " + pid_file.string() +
                                                                  "; while [ ! -e " + go.string() + " ] &amp;&amp; [ -e " +
                                                                  quelby::testing::test_process_in_proc() +
                                                                  " ]; do sleep 0.02; done&quot;")),
                          false));
  ASSERT_TRUE(run_task(name));
  const pid_t action = noted_pid(pid_file);
  ASSERT_GT(action, 0);
  // It waits for the go below, so it runs while it is seen; others reap it.
  const auto seen_action = quelby::testing::SeenProcess::seen(action);
  const fs::path record = own_tasks() / "ending.instance.json";
  ASSERT_TRUE(fs::exists(record));
  const pid_t group = ::getpgid(action);
  ASSERT_GT(group, 1);
  {
    FileHandle held(::open((own_tasks() / "ending.instance").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(held.get(), 0);
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_len = 1;
    ASSERT_EQ(::fcntl(held.get(), F_OFD_SETLK, &range), 0);
    std::ofstream(go) << "go";
    ASSERT_TRUE(eventually([&] { return seen_action.ended(); }));
    // The action is gone, but its group's id and its host's are still held, and the instance with them.
    EXPECT_FALSE(eventually([&] { return ::getpgid(group) != group || !fs::exists(record); }, 1s));
    EXPECT_TRUE(task_instance_running(name));
  }
  EXPECT_TRUE(eventually([&] { return !task_instance_running(name); }));
  EXPECT_FALSE(fs::exists(record));
}

// The principal's own process can hold its instance still for ever: the task is ended all the same.
TEST_F(ScheduledTasksTest, AnInstanceHeldStillForEverIsEndedAllTheSame) {
  const std::string name = "Held";
  ASSERT_TRUE(create_task(name, utf16le(waiting_action()), false));
  ASSERT_TRUE(run_task(name));
  ASSERT_TRUE(eventually([&] { return !slurp(marker()).empty(); }));
  FileHandle held(::open((own_tasks() / "held.instance").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_GE(held.get(), 0);
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_len = 1;
  ASSERT_EQ(::fcntl(held.get(), F_OFD_SETLK, &range), 0);
  auto ended = end_task(name);
  EXPECT_TRUE(ended) << (ended ? std::string() : ended.error().text());
  EXPECT_FALSE(task_instance_running(name));
}

// The descendant that left the task's group ends with the instance: when the task is ended, and
// when its action ends by itself. The test runs as root, so its task runs as SYSTEM in a job that
// has a control group where the machine gives one.
TEST_F(ScheduledTasksTest, EndingAnInstanceEndsWhatLeftItsGroup) {
  const fs::path pid_file = root() / "escaped.pid";
  for (bool waits : {true, false}) {
    SCOPED_TRACE(waits ? "ended" : "action ended by itself");
    fs::remove(pid_file);
    const std::string name = waits ? "Escaper" : "Quick Escaper";
    ASSERT_TRUE(create_task(name, utf16le(escaping_action(pid_file, waits, current_account_sid())), false));
    ASSERT_EQ(schtasks({"/Run", "/TN", name}).code, 0);
    const pid_t escaped = noted_pid(pid_file);
    ASSERT_GT(escaped, 0);
    const auto ends_the_sleeper = quelby::testing::KillsAtExit::told_waiter(escaped);
    if (waits) {
      ASSERT_TRUE(eventually([&] { return ::getsid(escaped) == escaped; }));
      // Names are not case sensitive: the instance is ended whichever way the name is written.
      std::string other_case = name;
      for (char& c : other_case) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      Tool ended = schtasks({"/End", "/TN", other_case});
      EXPECT_EQ(ended.code, 0) << ended.err;
      EXPECT_FALSE(ends_the_sleeper.runs()) << "the escaped descendant outlived the end";
    }
    EXPECT_TRUE(eventually([&] { return !ends_the_sleeper.runs(); })) << "the escaped descendant outlived its instance";
    EXPECT_TRUE(eventually([&] { return !task_instance_running(name); }));
    EXPECT_EQ(schtasks({"/End", "/TN", name}).err, "ERROR: The scheduled task \"" + name + "\" is not running.\n");
  }
}

// A process of another account in a task instance's group is never signalled by the end: the
// principal's own processes of the group are held, judged and killed one by one, and the stranger
// among them is neither stopped nor let go on (the host then ends the whole job by descent). The
// stranger notes each time it is let go on; the test watches it for a stop meanwhile.
TEST_F(ScheduledTasksTest, EndingATaskSignalsNoProcessOfAnotherAccountInItsGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "a task of the service account runs a process of another account only as root";
  const fs::path setpriv = "/usr/bin/setpriv";
  if (!fs::exists(setpriv)) GTEST_SKIP() << "no " << setpriv << " here to run a process as another account";
  const fs::path pid_file = root() / "stranger.pid";
  const fs::path told = root() / "stranger.told";
  const fs::path script = root() / "action.sh";
  const std::string test = quelby::testing::test_process_in_proc();
  std::ofstream(script) << setpriv.string() << " --reuid=65534 --regid=65534 --clear-groups /bin/sh -c 'trap \"echo went on >&4\" CONT; "
                        << "while [ -e " << test << " ]; do " << quelby::testing::waits_until_the_test_ends()
                        << " & wait $!; done' 4>>" << told.string() << " &\n"
                        << "echo $! > " << pid_file.string() << "\n"
                        << "exec " << quelby::testing::waits_until_the_test_ends() << "\n";
  const std::string name = "Mixed Group";
  ASSERT_TRUE(create_task(name, utf16le(definition("/bin/sh", script.string())), false));
  ASSERT_TRUE(run_task(name));
  const pid_t stranger = noted_pid(pid_file);
  ASSERT_GT(stranger, 0);
  const auto ends_the_stranger = quelby::testing::KillsAtExit::told(stranger, "sh", "while [ -e " + test + " ]");
  // The stranger's id is this namespace's; /proc names it by its own, which differ under an outer
  // namespace's /proc.
  const pid_t shown = shown_id_of_own(stranger, proc_table_view());
  if (shown <= 0) {
    (void)end_task(name);
    GTEST_SKIP() << "the process of another account cannot be found in this /proc (an outer namespace's, and "
                    "no pidfd to tell its id there)";
  }
  ASSERT_TRUE(eventually([&] { return process_account_uid(shown) == 65534u; }));
  const pid_t group = ::getpgid(stranger);
  ASSERT_GT(group, 1);
  ASSERT_TRUE(task_instance_running(name));

  std::atomic<bool> ending{true};
  std::atomic<bool> seen_stopped{false};
  std::thread watch([&] {
    while (ending) {
      const std::string stat = slurp("/proc/" + std::to_string(shown) + "/stat");
      const auto close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'T' || stat[close + 2] == 't'))
        seen_stopped = true;
    }
  });
  auto ended = end_task(name);
  ending = false;
  watch.join();
  EXPECT_TRUE(ended) << (ended ? std::string() : ended.error().text());
  EXPECT_FALSE(task_instance_running(name));
  EXPECT_FALSE(seen_stopped) << "the process of another account in the group was stopped";
  EXPECT_EQ(slurp(told), "") << "the process of another account in the group was let go on";
  EXPECT_TRUE(eventually([&] { return !ends_the_stranger.runs(); })) << "the job's process outlived its instance";
}

// A member of the instance's group that starts process after process of the group as fast as it
// can is ended with everything it started, whatever it started between the looks at the group.
TEST_F(ScheduledTasksTest, EndingATaskEndsAMemberStartingProcessesInALoopWithAllItStarted) {
  const fs::path pids = root() / "started.pids";
  const fs::path script = root() / "action.sh";
  const std::string waits = quelby::testing::waits_until_the_test_ends();
  // At most 500, so that an end that never comes cannot fill the machine.
  std::ofstream(script) << "(i=0; while [ $i -lt 500 ]; do " << waits << " & echo $! >> " << pids.string()
                        << "; i=$((i+1)); done; wait) &\n"
                        << "exec " << waits << "\n";
  const std::string name = "Forking Member";
  ASSERT_TRUE(create_task(name, utf16le(definition("/bin/sh", script.string())), false));
  ASSERT_TRUE(run_task(name));
  auto started = [&] { return noted_pids(pids); };
  // Ended while it is at it.
  ASSERT_TRUE(eventually([&] { return started().size() > 20; }));
  auto ended = end_task(name);
  EXPECT_TRUE(ended) << (ended ? std::string() : ended.error().text());
  EXPECT_FALSE(task_instance_running(name));
  // Read after the end began, a listed number may name another test's process by now: one the member
  // started is told by what it carries, the waiter's mark once it runs tail, the script before.
  std::vector<quelby::testing::SeenProcess> listed;
  for (const pid_t pid : started()) {
    auto seen = quelby::testing::SeenProcess::seen(pid, quelby::testing::KillsAtExit::waiter_mark());
    listed.push_back(seen.was_seen() ? std::move(seen) : quelby::testing::SeenProcess::seen(pid, script.string()));
  }
  EXPECT_TRUE(eventually([&] { return std::ranges::none_of(listed, &quelby::testing::SeenProcess::runs); }))
      << "of " << listed.size() << " processes the member started, some run on after the end";
}

// Reproducer (a fault, not mended): where a sandbox refuses pidfd_open with EPERM (as a container's
// filter of system calls it does not know does), the kernel is taken to give pidfds, no process of
// the instance's group can be held, and the group is neither ended through pidfds nor by its number.
// The task is run and ended from a child of the test under such a filter, which its task host
// inherits, as everything in such a container does; the test then looks whether the instance's
// process in its group outlived the end and what the end answered. Fails every run (5 of 5).
TEST_F(ScheduledTasksTest, WhereASandboxRefusesPidfdsEndingATaskStillEndsItsGroup) {
  if (proc_is_an_outer_namespaces()) GTEST_SKIP() << outer_proc_without_pidfds;
  const fs::path pid_file = root() / "member.pid";
  const fs::path script = root() / "action.sh";
  std::ofstream(script) << quelby::testing::waits_until_the_test_ends() << " &\n"
                        << "echo $! > " << pid_file.string() << "\n"
                        << "exec " << quelby::testing::waits_until_the_test_ends() << "\n";
  const std::string name = "Sandboxed";
  ASSERT_TRUE(create_task(name, utf16le(definition("/bin/sh", script.string())), false));
  int said[2];
  ASSERT_EQ(::pipe(said), 0);
  const pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (child == 0) {
    ::close(said[0]);
    std::string outcome = "no filter";
    if (quelby::testing::refuse_pidfd_open_with_eperm()) {
      if (!run_task(name)) {
        outcome = "not run";
      } else {
        const pid_t member = noted_pid(pid_file);
        // Seen before the end, while it runs: others reap it.
        const auto seen_member = quelby::testing::SeenProcess::seen(member);
        auto ended = end_task(name);
        const bool gone = eventually([&] { return seen_member.ended(); });
        outcome = std::string(ended ? "answered ended" : "answered: " + ended.error().text()) + "; member " +
                  (gone ? "ended" : "runs on") + "; instance " + (task_instance_running(name) ? "running" : "gone");
      }
    }
    (void)!::write(said[1], outcome.data(), outcome.size());
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(said[1]);
  std::string outcome;
  char buffer[512];
  for (ssize_t got; (got = ::read(said[0], buffer, sizeof buffer)) > 0;)
    outcome.append(buffer, static_cast<std::size_t>(got));
  ::close(said[0]);
  (void)::waitpid(child, nullptr, 0);
  const pid_t member = noted_pid(pid_file);
  const auto ends_the_member = quelby::testing::KillsAtExit::found_waiter(member);
  if (outcome == "no filter") GTEST_SKIP() << "no filter of system calls could be set here";
  EXPECT_EQ(outcome, "answered ended; member ended; instance gone");
}

TEST_F(ScheduledTasksTest, AGroupPrincipalOrASecondPrincipalIsRefusedNeverRunAsTheCaller) {
  std::string group = definition("/bin/true", "");
  const std::string user = "<UserId>" + current_account_sid() + "</UserId>";
  group.replace(group.find(user), user.size(), "<GroupId>S-1-5-32-545</GroupId>");
  auto parsed = parse_task_definition(utf16le(group));
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().find("GroupId"), std::string::npos) << parsed.error();
  auto created = create_task("Group Task", utf16le(group), false);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().code, win_error::invalid_parameter);
  EXPECT_EQ(query_task("Group Task").error().code, win_error::file_not_found);

  std::string two = definition("/bin/true", "");
  two.replace(two.find("</Principals>"), 0, "<Principal id=\"Other\"><UserId>S-1-5-18</UserId></Principal>");
  EXPECT_FALSE(parse_task_definition(utf16le(two)));
}

TEST_F(ScheduledTasksTest, EnabledFlagsAreReadAsSchemaBooleansAndADisabledTriggerNeverFires) {
  struct Case {
    std::string trigger;  // the BootTrigger's Enabled element, or none
    std::string settings;  // the Settings' Enabled text
    std::optional<std::pair<bool, bool>> read;  // at_startup and enabled; none: refused
  };
  const Case cases[] = {
      {"", "true", std::pair{true, true}},
      {"<Enabled>false</Enabled>", "true", std::pair{false, true}},
      {"<Enabled>0</Enabled>", "1", std::pair{false, true}},
      {"<Enabled>1</Enabled>", "0", std::pair{true, false}},
      {"<Enabled> true\n</Enabled>", "\tfalse ", std::pair{true, false}},
      {"<Enabled>TRUE</Enabled>", "true", std::nullopt},
      {"<Enabled>yes</Enabled>", "true", std::nullopt},
      {"", "", std::nullopt},
      {"", "on", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trigger + " / " + c.settings);
    std::string xml = definition("/bin/true", "");
    const std::string settings = "<Enabled>true</Enabled>";
    xml.replace(xml.find(settings), settings.size(), "<Enabled>" + c.settings + "</Enabled>");
    xml.replace(xml.find("<Principals>"), 0, "<Triggers><BootTrigger>" + c.trigger + "</BootTrigger></Triggers>");
    auto parsed = parse_task_definition(utf16le(xml));
    ASSERT_EQ(parsed.has_value(), c.read.has_value()) << (parsed ? std::string() : parsed.error());
    if (!parsed) continue;
    EXPECT_EQ(parsed->at_startup, c.read->first);
    EXPECT_EQ(parsed->enabled, c.read->second);
  }

  // A system start runs the task with an enabled trigger, and not the one whose trigger is off.
  for (bool on : {true, false}) {
    std::string xml = definition("/bin/sh", std::string("-c &quot;echo ") + (on ? "on" : "off") + " &gt;&gt; " +
                                                marker().string() + "&quot;");
    xml.replace(xml.find("<Principals>"), 0,
                std::string("<Triggers><BootTrigger><Enabled>") + (on ? "1" : "false") + "</Enabled></BootTrigger></Triggers>");
    ASSERT_TRUE(create_task(on ? "Boot On" : "Boot Off", utf16le(xml), false));
  }
  simulate_system_start();
  EXPECT_TRUE(eventually([&] { return slurp(marker()) == "on\n"; })) << slurp(marker());
  EXPECT_TRUE(eventually([&] { return !task_instance_running("Boot On"); }));
  EXPECT_EQ(slurp(marker()), "on\n");
}

TEST_F(ScheduledTasksTest, AnActionIsReadAsTheSchemaDocumentsItAndAStartThatFailsIsReported) {
  // A program in a folder with a space, named in quotes, with variables in its arguments and folder.
  const fs::path spaced = root() / "dir with space";
  const fs::path work = root() / "work";
  fs::create_directories(spaced);
  fs::create_directories(work);
  fs::create_directories(root() / "Windows" / "System32");
  // The action's `$(pwd)` names its folder as the kernel does: without the links or doubled slashes
  // the temporary folder's path may hold (a TMPDIR reached through a link, "/tmp//x").
  const std::string work_seen = fs::canonical(work).string();
  const std::string system32_seen = fs::canonical(root() / "Windows" / "System32").string();
  const std::string script = "#!/bin/sh\necho \"$1|$2|$(pwd)\" >> " + marker().string() + "\n";
  for (const fs::path& program : {spaced / "act.sh", root() / "Windows" / "System32" / "act.sh"}) {
    std::ofstream(program) << script;
    fs::permissions(program, fs::perms::owner_all);
  }
  testing::ScopedEnv folder("QUELBY_TEST_WORK", work.string());
  struct Case {
    std::string command;
    std::string arguments;
    std::string working_directory;  // none when empty
    std::string noted;               // empty: the start fails
    std::string error;
  };
  const Case cases[] = {
      {"\"" + (spaced / "act.sh").string() + "\"", "%SystemRoot% &quot;two words&quot;", "%QUELBY_TEST_WORK%",
       "C:\\Windows|two words|" + work_seen, ""},
      {" %windir%\\System32\\act.sh ", "%NOT_SET%x%% %windir", "", "%NOT_SET%x%%|%windir|" + system32_seen, ""},
      {"\"%SystemRoot%\\System32\\act.sh\"", "", "\"" + work.string() + "\"", "||" + work_seen, ""},
      {(root() / "missing.sh").string(), "", "", "", "ERROR: The system cannot find the file specified.\n"},
      {"\"" + (spaced / "act.sh").string() + "\"", "", (root() / "no such folder").string(), "",
       "ERROR: The directory name is invalid.\n"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    fs::remove(marker());
    std::string xml = definition(xml_escape(c.command), c.arguments);
    if (!c.working_directory.empty())
      xml.replace(xml.find("</Exec>"), 0, "<WorkingDirectory>" + xml_escape(c.working_directory) + "</WorkingDirectory>");
    const std::string name = "Action " + std::to_string(index++);
    auto created = create_task(name, utf16le(xml), false);
    ASSERT_TRUE(created) << created.error().text();
    Tool ran = schtasks({"/Run", "/TN", name});
    // Whatever fails below, what the run answered, what the action noted and what the task's
    // folder holds (its instance's files, its log) are said with it.
    const auto seen = [&] {
      std::string folder;
      for (const auto& file : file_names_in(own_tasks())) {
        folder += " " + file;
        if (file.ends_with(".log")) folder += " (\"" + slurp(own_tasks() / file) + "\")";
      }
      return "the run answered " + told(ran) + "; the action noted \"" + slurp(marker()) + "\"; the instance " +
             (task_instance_running(name) ? "runs" : "does not run") + "; the tasks' folder holds" + folder;
    };
    if (c.noted.empty()) {
      EXPECT_EQ(ran.code, 1) << seen();
      EXPECT_EQ(ran.err, c.error) << seen();
      EXPECT_FALSE(task_instance_running(name)) << seen();
      continue;
    }
    EXPECT_EQ(ran.code, 0) << seen();
    EXPECT_TRUE(testing::eventually_written(marker()).has_value()) << "the action noted nothing: " << seen();
    EXPECT_TRUE(eventually([&] { return !task_instance_running(name); })) << "the instance did not end: " << seen();
    EXPECT_EQ(slurp(marker()), c.noted + "\n") << seen();
  }
}

TEST_F(ScheduledTasksTest, OnlyAnAdministratorRegistersATaskForAnotherAccount) {
  testing::ScopedEnv account("QUELBY_ACCOUNT_UID", "4321");
  EXPECT_TRUE(create_task("Own", utf16le(definition("/bin/true", "")), false));
  auto other = create_task("Other", utf16le(definition("/bin/true", "", true, sid_for_uid(4322))), false);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, win_error::access_denied);
}

// A replace that moves a task to another principal and cannot remove the earlier registration is
// answered with the cause; a replace again finishes it, and the name means the new task alone.
TEST_F(ScheduledTasksTest, AReplaceThatCannotRemoveTheEarlierRegistrationIsAnswered) {
  ASSERT_TRUE(create_task("Moved", utf16le(definition("/bin/true", "", true, sid_for_uid(4321))), false));
  const std::string moved = definition("/bin/true", "", true, sid_for_uid(4322));
  {
    // Records are kept under the name in lower case.
    testing::FileFaultScope fault({.nth = 1, .text = "moved.json", .error = EIO, .sticky = true, .removals = true});
    auto replaced = create_task("Moved", utf16le(moved), true);
    ASSERT_FALSE(replaced);
    EXPECT_GE(testing::file_faults_fired(), 1);
  }
  ASSERT_TRUE(create_task("Moved", utf16le(moved), true));
  auto task = query_task("Moved");
  ASSERT_TRUE(task) << task.error().text();
  EXPECT_EQ(task->definition.user_id, sid_for_uid(4322));
}

// The definition of a task that runs the test child with `commands` as its principal.
std::string child_definition(const testing::ChildCommands& commands, const std::string& principal) {
  std::string arguments;
  for (const auto& arg : commands.args()) arguments += (arguments.empty() ? "" : " ") + quote_command_line_argument(arg);
  return definition(xml_escape(testing::test_child_path().string()), xml_escape(arguments), true, principal);
}

TEST_F(ScheduledTasksTest, EndingATaskRemovesOnlyThePipesItsProcessesBoundInThePipeFolder) {
  // The host daemon's live pipe, and a folder elsewhere where the task binds a socket of the same
  // name through a folder descriptor, as servers bind long paths.
  auto daemon = PipeServer::create("quelby-host-daemon");
  ASSERT_TRUE(daemon) << daemon.error().text();
  const fs::path elsewhere = root() / "elsewhere";
  fs::create_directories(elsewhere);
  auto own_pipes = account_pipe_folder(::geteuid(), true);
  ASSERT_TRUE(own_pipes && *own_pipes);
  testing::ChildCommands commands;
  commands.listen_at(elsewhere.string(), "quelby-host-daemon")
      .listen_at((**own_pipes).string(), "task-pipe")
      .hang();
  ASSERT_TRUE(create_task("Binder", utf16le(child_definition(commands, current_account_sid())), false));
  ASSERT_TRUE(run_task("Binder"));
  const fs::path served = **own_pipes / "task-pipe";
  ASSERT_TRUE(eventually([&] { return fs::exists(served) && fs::exists(elsewhere / "quelby-host-daemon"); }));

  auto ended = end_task("Binder");
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_FALSE(fs::exists(served)) << "the pipe the task served is gone with it";
  EXPECT_TRUE(fs::exists(daemon->socket_path())) << "the host daemon's pipe was removed";
  EXPECT_TRUE(try_connect_pipe("quelby-host-daemon"));
}

// A task's record that reads but holds no task (cut short, garbage, emptied, another build's shape)
// still stands for the task's command and principal: nothing writes over it, every answer names it
// (never "not found", never done), and only a delete, which is what was asked, takes the task away,
// keeping the record's bytes beside it as "<name>.torn". A delete that cannot keep them removes
// nothing.
TEST_F(ScheduledTasksTest, ATornTaskRecordIsNeverWrittenOverAndADeleteKeepsItAside) {
  const std::string name = "Torn Task";
  const fs::path xml = root() / "torn.xml";
  std::ofstream(xml, std::ios::binary) << utf16le(waiting_action());
  ASSERT_TRUE(create_task(name, utf16le(waiting_action()), false));
  const fs::path record = own_tasks() / "torn%20task.json";
  const fs::path aside = own_tasks() / "torn%20task.json.torn";
  const std::string whole = slurp(record);
  ASSERT_TRUE(delete_task(name));
  for (const auto& torn : testing::torn_files(whole, R"({"name":"Torn Task","version":2,"actions":[]})")) {
    SCOPED_TRACE(torn.what);
    ASSERT_TRUE(create_task(name, utf16le(waiting_action()), false));
    ASSERT_TRUE(write_file_atomic(record, torn.bytes));
    fs::remove(aside);
    const std::string named = "ERROR: The file " + record.string() + " does not read as a task's record";

    auto queried = query_task(name);
    ASSERT_FALSE(queried);
    EXPECT_EQ(queried.error().code, win_error::invalid_parameter);
    EXPECT_NE(queried.error().message.find(record.string()), std::string::npos) << queried.error().message;
    for (const auto& args : std::vector<std::vector<std::string>>{{"/Run", "/TN", name},
                                                                  {"/End", "/TN", name},
                                                                  {"/Change", "/TN", name, "/DISABLE"},
                                                                  {"/Delete", "/TN", name}}) {
      Tool refused = schtasks(args);
      EXPECT_EQ(refused.code, 1) << args[0];
      if (args[0] != "/Delete") {
        EXPECT_TRUE(refused.err.starts_with(named)) << args[0] << ": " << refused.err;
      }
    }
    EXPECT_EQ(schtasks({"/Create", "/TN", name, "/XML", xml.string()}).err,
              "ERROR: Cannot create a file when that file already exists.\n");
    simulate_system_start();
    EXPECT_FALSE(task_instance_running(name));
    EXPECT_EQ(slurp(record), torn.bytes) << "the torn record was written over";

    {
      // The record cannot be moved aside: the task stays, and so do its bytes.
      testing::FileFaultScope fault({.nth = 1, .text = "torn%20task.json.torn", .error = EIO, .sticky = true});
      auto kept = delete_task(name);
      EXPECT_GE(testing::file_faults_fired(), 1);
      ASSERT_FALSE(kept);
      EXPECT_NE(kept.error().message.find(record.string()), std::string::npos) << kept.error().message;
    }
    EXPECT_EQ(slurp(record), torn.bytes);

    Tool deleted = schtasks({"/Delete", "/TN", name, "/F"});
    EXPECT_EQ(deleted.code, 0) << deleted.err;
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(slurp(aside), torn.bytes) << "the torn record's bytes are gone";
    EXPECT_EQ(query_task(name).error().code, win_error::file_not_found);
  }
}

// A delete keeps aside only the very torn record it read. A second delete that judged the same torn
// record and set it aside first, and the task made again by then, leave the first delete a good
// record at the name: it is neither moved aside nor taken for the torn one, and the torn bytes are
// kept once.
TEST_F(ScheduledTasksTest, ADeleteKeepsAsideOnlyTheTornRecordItRead) {
  const std::string name = "Torn Task";
  ASSERT_TRUE(create_task(name, utf16le(waiting_action()), false));
  const fs::path record = own_tasks() / "torn%20task.json";
  const fs::path aside = own_tasks() / "torn%20task.json.torn";
  const std::string good = slurp(record);
  const std::string first_tear = good.substr(0, 9);
  ASSERT_TRUE(write_file_atomic(record, first_tear));
  {
    testing::FileFaultScope fault({.nth = 1, .text = "torn%20task.json.torn", .at_step = [&] {
                                     EXPECT_TRUE(delete_task(name));
                                     EXPECT_TRUE(create_task(name, utf16le(waiting_action()), false));
                                   }});
    auto first = delete_task(name);
    EXPECT_FALSE(first) << "a delete that met the task made again answered it deleted";
  }
  ASSERT_TRUE(fs::exists(record)) << "the record saved after the torn one was read was moved aside";
  EXPECT_EQ(slurp(record), good);
  EXPECT_TRUE(query_task(name));
  EXPECT_EQ(slurp(aside), first_tear) << "the torn record's bytes are gone";
  EXPECT_FALSE(fs::exists(aside.string() + ".2")) << "the torn record was kept twice";
}

// A later tear of the same record is kept beside the earlier copy, never over it: the earlier may be
// the only copy of what the task was. Nothing else is left beside them.
TEST_F(ScheduledTasksTest, EachTornRecordADeleteSetsAsideIsKeptBesideTheEarlierOnes) {
  const std::string name = "Torn Task";
  const fs::path record = own_tasks() / "torn%20task.json";
  const fs::path aside = own_tasks() / "torn%20task.json.torn";
  ASSERT_TRUE(create_task(name, utf16le(waiting_action()), false));
  const std::string good = slurp(record);
  const std::string first_tear = good.substr(0, 9);
  ASSERT_TRUE(write_file_atomic(record, first_tear));
  ASSERT_TRUE(delete_task(name));
  ASSERT_TRUE(create_task(name, utf16le(waiting_action()), false));
  const std::string second_tear = good.substr(0, 20);
  ASSERT_TRUE(write_file_atomic(record, second_tear));
  ASSERT_TRUE(delete_task(name));
  EXPECT_EQ(slurp(aside), first_tear) << "a later tear replaced the earlier copy";
  EXPECT_EQ(slurp(fs::path(aside.string() + ".2")), second_tear);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(own_tasks()))
    if (entry.path().filename().string().starts_with(".") || entry.path().filename().string().starts_with("torn"))
      left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"torn%20task.json.torn", "torn%20task.json.torn.2"}));
}

// An instance record that reads but names no instance is never taken for "no instance yet": ending
// the task says at once which record it could not read, the instance is not reported ended (it
// runs on), and the record is left as it is.
TEST_F(ScheduledTasksTest, ATornInstanceRecordIsNamedAndNeverTakenForAnEndedInstance) {
  const std::string name = "Torn Instance";
  ASSERT_TRUE(create_task(name, utf16le(waiting_action()), false));
  const fs::path instance = own_tasks() / "torn%20instance.instance.json";
  ASSERT_TRUE(run_task(name));
  ASSERT_TRUE(eventually([&] { return fs::exists(instance); }));
  const std::string whole = slurp(instance);
  for (const auto& torn : testing::torn_files(whole, R"({"hostPid":"host","group":[]})")) {
    SCOPED_TRACE(torn.what);
    ASSERT_TRUE(write_file_atomic(instance, torn.bytes));
    Tool refused = schtasks({"/End", "/TN", name});
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(refused.err.starts_with("ERROR: The file " + instance.string() + " does not read as an instance record"))
        << refused.err;
    EXPECT_TRUE(task_instance_running(name));
    EXPECT_EQ(slurp(instance), torn.bytes);
  }
  ASSERT_TRUE(write_file_atomic(instance, whole));
  auto ended = end_task(name);
  EXPECT_TRUE(ended) << ended.error().text();
  EXPECT_FALSE(task_instance_running(name));
}

// A task whose record tore while its instance runs still has that instance: it is reported running
// (never "not running") and ending the task ends it, leaving the torn record as it is. With no
// instance, the end names the record (see above).
TEST_F(ScheduledTasksTest, ARunningInstanceOfATaskWhoseRecordIsTornIsReportedAndEnded) {
  const std::string name = "Torn Running";
  ASSERT_TRUE(create_task(name, utf16le(waiting_action()), false));
  const fs::path record = own_tasks() / "torn%20running.json";
  const fs::path instance = own_tasks() / "torn%20running.instance.json";
  const std::string whole = slurp(record);
  for (const auto& torn : testing::torn_files(whole, R"({"name":"Torn Running","version":2,"actions":[]})")) {
    SCOPED_TRACE(torn.what);
    ASSERT_TRUE(write_file_atomic(record, whole));
    ASSERT_TRUE(run_task(name));
    ASSERT_TRUE(eventually([&] { return fs::exists(instance); }));
    ASSERT_TRUE(write_file_atomic(record, torn.bytes));
    EXPECT_TRUE(task_instance_running(name)) << "a running instance was reported not running";
    auto ended = end_task(name);
    EXPECT_TRUE(ended) << ended.error().text();
    EXPECT_FALSE(task_instance_running(name));
    EXPECT_EQ(slurp(record), torn.bytes);
  }
}

// Tasks of an ordinary account beside the service account (the test itself, as root).
class AccountTasksTest : public ScheduledTasksTest {
 protected:
  static constexpr uid_t owner = 4321;
  static constexpr uid_t stranger = 4322;

  void SetUp() override {
    ScheduledTasksTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "a second account takes root to become";
    fs::permissions(root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(owner_dir());
    ASSERT_EQ(::chown(owner_dir().c_str(), owner, owner), 0);
  }

  fs::path owner_dir() const { return root() / "owner"; }
  fs::path noted() const { return owner_dir() / "noted.txt"; }
  // An action that notes who it runs as, then waits to be ended.
  std::string noting_action(const std::string& principal) const {
    return utf16le(definition("/bin/sh", "-c &quot;echo $(id -u) $(id -g) $(id -G) ${QUELBY_ACCOUNT_UID:-none} &gt;&gt; " +
                                             noted().string() + "; exec sleep 60&quot;",
                              true, principal));
  }
  static std::string owner_sid() { return sid_for_uid(owner); }
  std::optional<fs::path> owner_tasks() const {
    auto found = find_account_folder({scheduled_tasks_dir(), owner_sid(), owner}, false);
    return found ? *found : std::nullopt;
  }

  static constexpr std::string_view owner_task = "Owner Task";
  fs::path owner_instance() const { return *owner_tasks() / "owner%20task.instance.json"; }

  // The owner registers and runs its task, then rewrites the instance record to name `group`;
  // `real` gets the record's own text, to put back.
  void start_owner_task_naming(pid_t group, std::string& real) {
    const std::string name(owner_task);
    const std::string xml = noting_action(owner_sid());
    ASSERT_EQ(as_account(owner, [&] { return create_task(name, xml, false) && run_task(name) ? 0 : 1; }), 0);
    ASSERT_TRUE(eventually([&] { return !slurp(noted()).empty(); }));
    ASSERT_TRUE(owner_tasks());
    const fs::path instance = owner_instance();
    ASSERT_TRUE(eventually([&] { return fs::exists(instance); }));
    real = slurp(instance);
    const std::string forged =
        "{\"hostPid\":" + std::to_string(group) + ",\"group\":" + std::to_string(group) + "}";
    ASSERT_EQ(as_account(owner, [&] { return write_file_atomic(instance, forged) ? 0 : 1; }), 0);
  }

  // The bystander must have come through; it goes, and the owner puts its own instance record back
  // and ends its task.
  void expect_untouched_then_end(Process& bystander, const std::string& real) {
    auto status = bystander.try_wait();
    ASSERT_TRUE(status);
    EXPECT_FALSE(*status) << "the service account's process was ended";
    (void)bystander.kill();
    (void)bystander.wait();
    const std::string name(owner_task);
    EXPECT_EQ(as_account(owner, [&] { return write_file_atomic(owner_instance(), real) && end_task(name) ? 0 : 1; }), 0);
  }

  // Runs `body` in a forked child that has become `uid` (groups, group, user); its result, or
  // -1 when the child could not become the account.
  static int as_account(uid_t uid, const std::function<int()>& body) {
    pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
      ::_exit(body());
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 100)
      return -1;
    return WEXITSTATUS(status);
  }
};

// Root's delete of an owner's task reads the record and removes it, or moves a torn one aside,
// through the folder it found and opened without following links: an owner that swaps its folder
// for a link to a folder of root's just as the record is read has the delete act on the owner's own
// folder still, and root's file of the record's name is neither removed nor moved.
TEST_F(AccountTasksTest, AFolderSwappedForALinkDuringRootsDeleteChangesNothingOfRoots) {
  const std::string name(owner_task);
  const fs::path roots = root() / "roots";
  fs::create_directories(roots);
  for (const bool torn : {false, true}) {
    SCOPED_TRACE(torn ? "a torn record, moved aside" : "a whole record, removed");
    ASSERT_EQ(as_account(owner, [&] { return create_task(name, noting_action(owner_sid()), false) ? 0 : 1; }), 0);
    const fs::path folder = *owner_tasks();
    const fs::path record = folder / "owner%20task.json";
    if (torn) {
      ASSERT_EQ(as_account(owner, [&] { return write_file_atomic(record, "{\"name\":\"Owner") ? 0 : 1; }), 0);
    }
    const std::string bytes = slurp(record);
    // Root's own file, at the name the record has, in a folder of root's.
    const std::string roots_own = "root's own file";
    ASSERT_TRUE(write_file_atomic(roots / record.filename(), roots_own));
    const fs::path away = owner_dir() / "tasks-away";
    std::error_code gone;
    fs::remove_all(away, gone);
    OsStatus deleted;
    {
      testing::FileFaultScope swap({.nth = 1, .text = "owner%20task.json", .reads = true, .at_step = [&] {
                                      // The owner's own moves: its folder out of the way, a link in its place.
                                      fs::rename(folder, away);
                                      fs::create_directory_symlink(roots, folder);
                                    }});
      deleted = delete_task(name);
    }
    ASSERT_TRUE(fs::is_symlink(folder)) << "the folder was never swapped";
    EXPECT_TRUE(deleted) << deleted.error().text();
    EXPECT_EQ(slurp(roots / record.filename()), roots_own) << "root's file was acted on through the owner's link";
    EXPECT_FALSE(fs::exists(roots / (record.filename().string() + ".torn")));
    EXPECT_FALSE(fs::exists(away / record.filename())) << "the owner's record was left";
    if (torn) {
      EXPECT_EQ(slurp(away / (record.filename().string() + ".torn")), bytes);
    }
    fs::remove(folder);
    fs::rename(away, folder);
  }
}

TEST_F(AccountTasksTest, AnOwnerRegistersRunsEndsAndDeletesItsOwnTaskWhichRunsAsTheOwner) {
  const std::string xml = noting_action(owner_sid());
  // One task the service account registered for the owner, which is the owner's to change.
  ASSERT_TRUE(create_task("Given Task", xml, false));
  // Each step's number is the child's answer when it fails.
  int failed = as_account(owner, [&] {
    if (!set_task_enabled("Given Task", false) || query_task("Given Task")->enabled) return 10;
    if (!delete_task("Given Task")) return 11;
    if (!create_task("Owner Task", xml, false)) return 1;
    if (!run_task("Owner Task")) return 2;
    if (!eventually([&] { return !slurp(noted()).empty(); })) return 3;
    if (!task_instance_running("Owner Task")) return 4;
    if (!end_task("Owner Task")) return 5;
    if (task_instance_running("Owner Task")) return 6;
    if (!delete_task("Owner Task")) return 7;
    if (query_task("Owner Task").error().code != win_error::file_not_found) return 8;
    return 0;
  });
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(slurp(noted()), "4321 4321 4321 none\n");
}

// Root hosts an owner's instance under names longer than any other task file's ("<SID>.<stem>
// .instance.json" in root's folder, through its temporary): a task under the longest name, and one
// an earlier build kept under its whole escaped name, each run, are seen running, ended and deleted;
// a host of an earlier build that keeps its files under that whole name, root's and the owner's, is
// ended by them.
TEST_F(AccountTasksTest, RootHostsAnOwnersTaskUnderTheLongestNamesAndEndsIt) {
  const fs::path hosted = stand_in_state_dir() / "hosted-task-instances";
  for (const bool earlier : {false, true}) {
    // The earlier build's name is the longest under which its host could record itself in root's
    // folder ("<SID>.<name>.instance.json").
    const std::string name =
        earlier ? std::string(255 - owner_sid().size() - 1 - 14, 'q') : "Owner" + std::string(233, ' ');
    SCOPED_TRACE(earlier ? "an earlier build's record" : "registered now");
    fs::remove(noted());
    if (earlier) {
      ASSERT_EQ(as_account(owner, [&] { return create_task("Pattern", noting_action(owner_sid()), false) ? 0 : 1; }), 0);
      std::string record = slurp(*owner_tasks() / "pattern.json");
      ASSERT_TRUE(delete_task("Pattern"));
      record.replace(record.find("\"Pattern\""), 9, "\"" + name + "\"");
      ASSERT_EQ(as_account(owner, [&] { return write_file_atomic(*owner_tasks() / (name + ".json"), record) ? 0 : 1; }), 0);
      // A host of root's that an earlier build started still runs it, holding root's lock under
      // the whole name: it is seen running, and no second instance starts beside it.
      const fs::path earlier_lock = hosted / (owner_sid() + "." + name + ".instance");
      FileHandle held;
      ASSERT_NO_FATAL_FAILURE(hold_an_earlier_instance(earlier_lock, name, hosted, held));
      held = FileHandle();
      fs::remove(earlier_lock);
    } else {
      ASSERT_TRUE(create_task(name, noting_action(owner_sid()), false));
    }
    auto ran = run_task(name);
    ASSERT_TRUE(ran) << ran.error().text();
    ASSERT_TRUE(eventually([&] { return !slurp(noted()).empty(); }));
    EXPECT_TRUE(task_instance_running(name));
    EXPECT_FALSE(file_names_in(hosted).empty());
    if (earlier) {
      // The earlier build's lock in the owner's folder, which each of that build's runs takes, is
      // made and held, the owner's as that build makes it: a run of that build now starts nothing.
      FileHandle earlier_run(::open((*owner_tasks() / (name + ".instance")).c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
      ASSERT_GE(earlier_run.get(), 0);
      EXPECT_NE(::flock(earlier_run.get(), LOCK_EX | LOCK_NB), 0) << "an earlier build's run could start beside this one";
      struct stat st {};
      ASSERT_EQ(::fstat(earlier_run.get(), &st), 0);
      EXPECT_EQ(st.st_uid, owner);
    }
    // The host's files, root's and the owner's, moved under the whole name, as a host an earlier
    // build started keeps them: the instance is seen, and ended by those files.
    std::vector<fs::path> earlier_records;
    if (earlier) {
      for (const auto& [folder, prefix] : {std::pair{hosted, owner_sid() + "."}, std::pair{*owner_tasks(), std::string()}}) {
        std::string stem;
        for (const auto& file : file_names_in(folder))
          if (file.starts_with(prefix) && file.ends_with(".instance.json")) stem = file.substr(0, file.size() - 14);
        ASSERT_FALSE(stem.empty()) << "no instance record of the host in " << folder;
        for (const auto& file : file_names_in(folder)) {
          if (!file.starts_with(stem + ".")) continue;
          fs::rename(folder / file, folder / (prefix + name + file.substr(stem.size())));
          if (file.ends_with(".instance.json")) earlier_records.push_back(folder / (prefix + name + ".instance.json"));
        }
      }
      ASSERT_EQ(earlier_records.size(), 2u) << "the host's records, root's and the owner's, were not both there";
      EXPECT_TRUE(task_instance_running(name)) << "the earlier build's instance was not seen";
      // The owner swaps its lock of that name for an empty file, takes its end channel away and
      // rewrites its record to name no host: root still sees the instance by its own lock of that
      // name and ends it by its own record there, in root's folder.
      const fs::path folder = *owner_tasks();
      ASSERT_EQ(as_account(owner, [&] {
                  const fs::path lock = folder / (name + ".instance");
                  if (::rename(lock.c_str(), (folder / "kept-lock").c_str()) != 0) return 1;
                  const int empty = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
                  if (empty < 0) return 2;
                  ::close(empty);
                  ::unlink((folder / (name + ".end")).c_str());
                  return write_file_atomic(folder / (name + ".instance.json"), "{\"hostPid\":3999999,\"group\":3999999}") ? 0 : 3;
                }),
                0);
      EXPECT_TRUE(task_instance_running(name)) << "the owner hid root's host of the earlier build";
    }
    auto ended = end_task(name);
    EXPECT_TRUE(ended) << ended.error().text();
    EXPECT_FALSE(task_instance_running(name));
    for (const auto& record : earlier_records) fs::remove(record);
    fs::remove(*owner_tasks() / "kept-lock");
    ASSERT_TRUE(delete_task(name));
    EXPECT_EQ(query_task(name).error().code, win_error::file_not_found);
    for (const auto& left : file_names_in(*owner_tasks())) ADD_FAILURE() << "left: " << left;
  }
}

// An owner runs its own task from a job of its own, which may make no control group: the instance
// runs on after the job as the service account's does.
TEST_F(AccountTasksTest, AnOwnersInstanceRunFromItsJobRunsOnAfterTheJobEnds) {
  const fs::path pid_file = owner_dir() / "instance.pid";
  const std::string name = "Owner From A Job";
  EXPECT_EQ(as_account(owner,
                       [&] {
                         if (!create_task(name, from_a_job_action(pid_file, owner_sid()), false)) return 20;
                         return an_instance_run_from_a_job_runs_on(name, pid_file);
                       }),
            0);
}

// An owner's task runs in a job its host holds as the owner, which may make no control group: what
// left the task's group still ends with the instance, whether the owner or the service ends it.
TEST_F(AccountTasksTest, EndingAnOwnersInstanceEndsWhatLeftItsGroup) {
  const fs::path pid_file = owner_dir() / "escaped.pid";
  for (bool by_service : {false, true}) {
    SCOPED_TRACE(by_service ? "ended by the service account" : "ended by the owner");
    fs::remove(pid_file);
    const std::string name(owner_task);
    const std::string xml = utf16le(escaping_action(pid_file, true, owner_sid()));
    ASSERT_EQ(as_account(owner, [&] { return create_task(name, xml, true) && run_task(name) ? 0 : 1; }), 0);
    const pid_t escaped = noted_pid(pid_file);
    ASSERT_GT(escaped, 0);
    const auto ends_the_sleeper = quelby::testing::KillsAtExit::told_waiter(escaped);
    ASSERT_TRUE(eventually([&] { return ::getsid(escaped) == escaped; }));
    if (by_service) {
      ASSERT_TRUE(end_task(name));
    } else {
      ASSERT_EQ(as_account(owner, [&] { return end_task(name) ? 0 : 1; }), 0);
    }
    EXPECT_FALSE(ends_the_sleeper.runs()) << "the escaped descendant " << escaped << " outlived the end";
    EXPECT_FALSE(task_instance_running(name));
  }
}

// A record its own account cannot look at (its folder may be read but not searched) may still stand
// for the task: the task is neither "not there" to a look, nor deleted by a delete that finds no record.
TEST_F(AccountTasksTest, ATaskWhoseRecordCannotBeLookedAtIsNeverTakenForNoTask) {
  const std::string name(owner_task);
  ASSERT_EQ(as_account(owner, [&] { return create_task(name, noting_action(owner_sid()), false) ? 0 : 1; }), 0);
  const fs::path folder = *owner_tasks();
  const fs::path record = folder / "owner%20task.json";
  ASSERT_TRUE(fs::exists(record));
  fs::permissions(folder, fs::perms::owner_read);
  const int answered = as_account(owner, [&] {
    auto queried = query_task(name);
    if (queried || queried.error().code == win_error::file_not_found) return 1;
    if (queried.error().text().find("owner%20task.json") == std::string::npos) return 2;
    auto deleted = delete_task(name);
    if (deleted || deleted.error().code == win_error::file_not_found) return 3;
    auto replaced = create_task(name, noting_action(owner_sid()), true);
    if (replaced) return 4;
    return 0;
  });
  fs::permissions(folder, fs::perms::owner_all);
  EXPECT_EQ(answered, 0) << "1: a look, 2: its error naming the record, 3: a delete, 4: a replace";
  EXPECT_TRUE(fs::exists(record));
  EXPECT_EQ(as_account(owner, [&] { return query_task(name) ? 0 : 1; }), 0);
}

// Root finds another account's tasks by listing the tasks folder: a listing that fails is no
// "no such task" to a look, a run or a delete, and no free name to a replace that would leave the
// name meaning two tasks.
TEST_F(AccountTasksTest, ATasksFolderThatCannotBeListedIsNeverTakenForNoTask) {
  const std::string name(owner_task);
  ASSERT_TRUE(create_task(name, noting_action(owner_sid()), false));
  for (const int cause : {EIO, EACCES}) {
    SCOPED_TRACE(cause);
    testing::FileFaultScope fault({.nth = 1, .text = "tasks$", .error = cause, .sticky = true, .listings = true});
    auto queried = query_task(name);
    ASSERT_FALSE(queried);
    EXPECT_NE(queried.error().code, win_error::file_not_found);
    EXPECT_NE(queried.error().text().find("could not be listed"), std::string::npos) << queried.error().text();
    EXPECT_NE(queried.error().text().find(scheduled_tasks_dir().string()), std::string::npos) << queried.error().text();
    auto deleted = delete_task(name);
    ASSERT_FALSE(deleted);
    EXPECT_NE(deleted.error().code, win_error::file_not_found);
    EXPECT_FALSE(create_task(name, noting_action(owner_sid()), true)) << "a replace beside a task it cannot see";
  }
  auto kept = query_task(name);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_TRUE(delete_task(name));
}

TEST_F(AccountTasksTest, AnOwnerCanNeitherRegisterNorReachAnotherAccountsTasks) {
  // The service account's task for the stranger exists; the owner does not see it.
  ASSERT_TRUE(create_task("Stranger Task", noting_action(sid_for_uid(stranger)), false));
  int failed = as_account(owner, [&] {
    auto foreign = create_task("Foreign", noting_action(sid_for_uid(stranger)), false);
    if (foreign || foreign.error().code != win_error::access_denied) return 1;
    auto system = create_task("As System", noting_action(system_sid), false);
    if (system || system.error().code != win_error::access_denied) return 2;
    for (auto code : {run_task("Stranger Task").error().code, end_task("Stranger Task").error().code,
                      delete_task("Stranger Task").error().code, set_task_enabled("Stranger Task", false).error().code})
      if (code != win_error::file_not_found) return 3;
    // A task of the same name of its own is the owner's alone.
    if (!create_task("Stranger Task", noting_action(owner_sid()), false)) return 4;
    return 0;
  });
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(query_task("Stranger Task").error().code, win_error::access_denied) << "the name is used by two accounts";
  EXPECT_FALSE(fs::exists(noted()));
}

TEST_F(AccountTasksTest, TheServiceAccountRunsAnOwnersTaskAsTheOwner) {
  const std::string name = "Quelby Owner Supervisor " + owner_sid();
  // The owner registers it through the tool, from a definition file of its own, as the Cell
  // supervisor's installation does.
  const fs::path xml = owner_dir() / "task.xml";
  std::ofstream(xml, std::ios::binary) << noting_action(owner_sid());
  ASSERT_EQ(as_account(owner, [&] {
              Tool created = schtasks({"/Create", "/TN", name, "/XML", xml.string(), "/F"}, owner_dir());
              return created.code == 0 && created.out.starts_with("SUCCESS:") ? 0 : 1;
            }),
            0);

  // As after an unattended update: the service account starts the owner's task through the tool,
  // with the service's environment.
  testing::ScopedEnv service_view("QUELBY_ACCOUNT_UID", "0");
  Tool ran = schtasks({"/Run", "/TN", name});
  EXPECT_EQ(ran.code, 0) << ran.err;
  ASSERT_TRUE(eventually([&] { return !slurp(noted()).empty(); }));
  EXPECT_EQ(slurp(noted()), "4321 4321 4321 none\n");
  ASSERT_TRUE(end_task(name));
  EXPECT_FALSE(task_instance_running(name));
}

// Root runs the owner's task, whose action kills its keeper and its task host and leaves a sleeper
// in a session of its own: the job is held from root, out of the action's reach, so the instance
// runs on until it is ended, a second run starts nothing beside it, and the end ends everything.
TEST_F(AccountTasksTest, AnOwnersActionCannotEndWhatHoldsItsJob) {
  // The action reads ids under /proc and kills by them: under an outer namespace's /proc it would kill
  // whatever those ids name here.
  if (proc_is_an_outer_namespaces())
    GTEST_SKIP() << "the action finds its keeper and host under /proc by $PPID, this namespace's id, which an outer "
                    "namespace's /proc gives another process";
  const fs::path pid_file = owner_dir() / "sleepers";
  const std::string name(owner_task);
  const std::string xml = utf16le(definition(
      "/bin/sh",
      "-c &quot;k=$PPID; h=$(cut -d' ' -f4 /proc/$k/stat); kill -9 $k $h $(cut -d' ' -f4 /proc/$h/stat); "
      "setsid " + waits_in_a_definition() + " &amp; echo $! &gt;&gt; " +
          pid_file.string() + "; exec " + waits_in_a_definition() + "&quot;",
      true, owner_sid()));
  ASSERT_TRUE(create_task(name, xml, false));
  // Ended by the service account, then by the owner, who cannot signal the host that holds it.
  for (bool by_owner : {false, true}) {
    SCOPED_TRACE(by_owner ? "ended by the owner" : "ended by the service account");
    fs::remove(pid_file);
    ASSERT_TRUE(run_task(name));
    const pid_t sleeper = noted_pid(pid_file);
    ASSERT_GT(sleeper, 0);
    const auto ends_the_sleeper = quelby::testing::KillsAtExit::told_waiter(sleeper);
    EXPECT_TRUE(task_instance_running(name)) << "the instance was let go while its sleeper ran";
    ASSERT_TRUE(run_task(name));
    if (by_owner) {
      EXPECT_EQ(as_account(owner, [&] { return end_task(name) ? 0 : 1; }), 0);
    } else {
      auto ended = end_task(name);
      EXPECT_TRUE(ended) << ended.error().text();
    }
    EXPECT_FALSE(task_instance_running(name));
    std::istringstream noted_pids(slurp(pid_file));
    std::vector<pid_t> sleepers;
    for (pid_t pid = 0; noted_pids >> pid;) sleepers.push_back(pid);
    EXPECT_EQ(sleepers.size(), 1u) << "a second run started beside the first";
    // Read after the end: only a waiter of this test's own at a number is a sleeper left.
    for (pid_t pid : sleepers) {
      auto left = quelby::testing::KillsAtExit::found_waiter(pid);
      EXPECT_FALSE(left.holds()) << pid;
      left.kill_now();
    }
  }
}

// The owner holds the folder the end channel lives in and may take the channel away: the account
// that acts for every account still ends the owner's instance, by the host it can signal itself.
TEST_F(AccountTasksTest, AnOwnerWhoTakesAwayTheEndChannelIsStillEnded) {
  const std::string name(owner_task);
  ASSERT_TRUE(create_task("Owner Placeholder", utf16le(definition("/bin/true", "", true, owner_sid())), false));
  ASSERT_TRUE(owner_tasks());
  const fs::path folder = *owner_tasks();
  const std::string xml = utf16le(definition(
      "/bin/sh", "-c &quot;while [ ! -p " + folder.string() + "/owner%20task.end ]; do sleep 0.05; done; rm -f " +
                     folder.string() + "/owner%20task.end; echo $$ &gt;&gt; " + noted().string() + "; exec " + waits_in_a_definition() + "&quot;",
      true, owner_sid()));
  ASSERT_TRUE(create_task(name, xml, false));
  ASSERT_TRUE(run_task(name));
  ASSERT_TRUE(eventually([&] { return !slurp(noted()).empty(); }));
  const pid_t action = std::stoi(slurp(noted()));
  const auto ends_the_action = quelby::testing::KillsAtExit::told_waiter(action);
  EXPECT_FALSE(fs::exists(folder / "owner%20task.end"));
  auto ended = end_task(name);
  EXPECT_TRUE(ended) << ended.error().text();
  EXPECT_FALSE(task_instance_running(name));
  EXPECT_FALSE(ends_the_action.runs()) << "the action " << action << " runs on";
}

// Root runs the owner's task, and the owner rewrites all that its folder holds of the instance:
// it takes the end channel away, names in the instance record a process nobody runs, and swaps the
// instance lock for an empty file of its own. Root still sees the instance run, starts no second
// one beside it, and ends it with its host.
TEST_F(AccountTasksTest, AnOwnerWhoRewritesItsInstanceCannotHideItFromRoot) {
  const std::string name(owner_task);
  const std::string xml = utf16le(definition(
      "/bin/sh", "-c &quot;echo $$ &gt;&gt; " + noted().string() + "; exec " + waits_in_a_definition() + "&quot;", true, owner_sid()));
  ASSERT_TRUE(create_task(name, xml, false));
  ASSERT_TRUE(run_task(name));
  ASSERT_TRUE(eventually([&] { return !slurp(noted()).empty(); }));
  const pid_t action = std::stoi(slurp(noted()));
  const auto ends_the_action = quelby::testing::KillsAtExit::told_waiter(action);
  ASSERT_TRUE(owner_tasks());
  const fs::path folder = *owner_tasks();
  ASSERT_EQ(as_account(owner, [&] {
              const fs::path lock = folder / "owner%20task.instance";
              if (::rename(lock.c_str(), (folder / "kept-lock").c_str()) != 0) return 1;
              const int empty = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
              if (empty < 0) return 2;
              ::close(empty);
              ::unlink((folder / "owner%20task.end").c_str());
              return write_file_atomic(folder / "owner%20task.instance.json", "{\"hostPid\":3999999,\"group\":3999999}")
                         ? 0
                         : 3;
            }),
            0);

  EXPECT_TRUE(task_instance_running(name));
  ASSERT_TRUE(run_task(name));
  auto ended = end_task(name);
  EXPECT_TRUE(ended) << ended.error().text();
  EXPECT_FALSE(task_instance_running(name));
  EXPECT_FALSE(ends_the_action.runs()) << "the action " << action << " runs on";
  std::istringstream noted_pids(slurp(noted()));
  std::vector<pid_t> actions;
  for (pid_t pid = 0; noted_pids >> pid;) actions.push_back(pid);
  EXPECT_EQ(actions.size(), 1u) << "a second run started beside the first";
  for (pid_t pid : actions) quelby::testing::KillsAtExit::found_waiter(pid).kill_now();
}

// The record root keeps of a host it runs for an owner, torn: root still ends the instance, through
// the end channel its host listens to; and once the owner took that channel away too, the end says
// which record it could not read, the instance is not reported ended, and the record is left.
TEST_F(AccountTasksTest, ATornRecordOfRootsHostStillLetsRootEndTheOwnersInstance) {
  const std::string name(owner_task);
  ASSERT_TRUE(create_task(name, noting_action(owner_sid()), false));
  const fs::path hosted = stand_in_state_dir() / "hosted-task-instances" / (owner_sid() + ".owner%20task.instance.json");
  for (bool channel_taken : {false, true}) {
    for (const auto& torn : testing::torn_files(R"({"hostPid":1234,"group":1234})", R"({"hostPid":"host"})")) {
      SCOPED_TRACE(std::string(torn.what) + (channel_taken ? ", the end channel taken away" : ""));
      fs::remove(noted());
      ASSERT_TRUE(run_task(name));
      ASSERT_TRUE(eventually([&] { return !slurp(noted()).empty() && fs::exists(hosted); }));
      const std::string whole = slurp(hosted);
      ASSERT_TRUE(write_file_atomic(hosted, torn.bytes));
      if (channel_taken) {
        ASSERT_TRUE(fs::remove(*owner_tasks() / "owner%20task.end"));
      }
      auto ended = end_task(name);
      if (!channel_taken) {
        EXPECT_TRUE(ended) << ended.error().text();
        EXPECT_FALSE(task_instance_running(name));
        continue;
      }
      ASSERT_FALSE(ended);
      EXPECT_EQ(ended.error().message.find("The file " + hosted.string() + " does not read as an instance record"), 0u)
          << ended.error().message;
      EXPECT_TRUE(task_instance_running(name));
      EXPECT_EQ(slurp(hosted), torn.bytes);
      ASSERT_TRUE(write_file_atomic(hosted, whole));
      ended = end_task(name);
      EXPECT_TRUE(ended) << ended.error().text();
      EXPECT_FALSE(task_instance_running(name));
    }
  }
}

// A look at root's record of the host that fails (a disk that fails the look, a folder that may not
// be searched) is no throw out of the end: the end says what it could, and once the look answers,
// root ends the instance.
TEST_F(AccountTasksTest, ALookAtRootsRecordOfTheHostThatFailsIsNoThrowOutOfTheEnd) {
  const std::string name(owner_task);
  ASSERT_TRUE(create_task(name, noting_action(owner_sid()), false));
  ASSERT_TRUE(run_task(name));
  ASSERT_TRUE(eventually([&] { return !slurp(noted()).empty(); }));
  {
    quelby::testing::FileFaultScope failing(
        {.nth = 1, .text = ".owner%20task.instance.json", .error = EIO, .sticky = true, .looks = true});
    try {
      (void)end_task(name);
    } catch (const std::exception& thrown) {
      ADD_FAILURE() << "the end threw: " << thrown.what();
    }
  }
  if (task_instance_running(name)) {
    auto ended = end_task(name);
    EXPECT_TRUE(ended) << ended.error().text();
  }
  EXPECT_FALSE(task_instance_running(name));
}

// The owner tears its task's record while root's host runs its instance: root still ends it (the
// record is not what root's host is found by), and never says the instance is not running.
TEST_F(AccountTasksTest, AnOwnerWhoTearsItsTaskRecordCannotShieldItsInstanceFromRoot) {
  const std::string name(owner_task);
  ASSERT_TRUE(create_task(name, noting_action(owner_sid()), false));
  ASSERT_TRUE(run_task(name));
  ASSERT_TRUE(eventually([&] { return !slurp(noted()).empty(); }));
  const fs::path record = *owner_tasks() / "owner%20task.json";
  const std::string torn = slurp(record).substr(0, 20);
  ASSERT_EQ(as_account(owner, [&] { return write_file_atomic(record, torn) ? 0 : 1; }), 0);
  EXPECT_TRUE(task_instance_running(name)) << "root was told the owner's instance is not running";
  auto ended = end_task(name);
  EXPECT_TRUE(ended) << ended.error().text();
  EXPECT_FALSE(task_instance_running(name));
  EXPECT_EQ(slurp(record), torn);
}

// A record the owner replaced by what is no plain file is refused naming it where it is, never by
// the descriptor path the folder is read through.
TEST_F(AccountTasksTest, ARecordThatIsNoPlainFileIsRefusedByItsOwnName) {
  const std::string name(owner_task);
  ASSERT_TRUE(create_task(name, noting_action(owner_sid()), false));
  const fs::path record = *owner_tasks() / "owner%20task.json";
  ASSERT_EQ(as_account(owner, [&] { return fs::remove(record) ? ::mkfifo(record.c_str(), 0600) : 1; }), 0);
  for (const auto& answer : {query_task(name).error(), delete_task(name).error()}) {
    EXPECT_NE(answer.message.find(record.string()), std::string::npos) << answer.message;
    EXPECT_EQ(answer.message.find("/proc/"), std::string::npos) << answer.message;
  }
  EXPECT_EQ(fs::symlink_status(record).type(), fs::file_type::fifo);
}

// The action gets its principal's environment, never the caller's: nothing root set reaches the
// owner's action, its search path holds trusted folders only, and it knows itself by the owner's
// home folder. What describes the machine under test (its root, its moved voice ports) it gets.
TEST_F(AccountTasksTest, AnOwnersActionGetsTheOwnersEnvironmentNotTheCallers) {
  const fs::path open_bin = root() / "open-bin";
  fs::create_directories(open_bin);
  fs::permissions(open_bin, fs::perms::all);
  testing::ScopedEnv secret("QUELBY_CALLERS_SECRET", "root-only");
  testing::ScopedEnv ports("QUELBY_VOICE_PORTS_UNDER_TEST", "41000,41001");
  testing::ScopedEnv path("PATH", open_bin.string() + "::.:" + std::string(std::getenv("PATH")));
  const std::string name(owner_task);
  const std::string xml = utf16le(definition(
      "/bin/sh",
      "-c &quot;echo ${QUELBY_CALLERS_SECRET:-unset} $PATH ${QUELBY_MACHINE_ROOT:+machine} "
      "${QUELBY_VOICE_PORTS_UNDER_TEST:-unmoved} &gt;&gt; " +
          noted().string() + "; exec sleep 60&quot;",
      true, owner_sid()));
  ASSERT_TRUE(create_task(name, xml, false));
  ASSERT_TRUE(run_task(name));
  ASSERT_TRUE(eventually([&] { return !slurp(noted()).empty(); }));
  ASSERT_TRUE(end_task(name));
  std::istringstream said(slurp(noted()));
  std::string caller_secret, search, machine, voice_ports;
  said >> caller_secret >> search >> machine >> voice_ports;
  EXPECT_EQ(caller_secret, "unset");
  EXPECT_EQ(machine, "machine");
  EXPECT_EQ(voice_ports, "41000,41001");
  EXPECT_EQ(search, trusted_search_path(default_search_path));
  EXPECT_EQ(search.find(open_bin.string()), std::string::npos);
}

// Folders a second account made in the shared tasks folder under other accounts' names are no
// account's tasks: a command of root's looks none of them up, and a lookup of an account whose
// name the second account took lists the shared folder once, not at every command.
TEST_F(AccountTasksTest, FoldersAnotherAccountNamedForOthersCostRootNoLookups) {
  ASSERT_TRUE(create_task("Root Task", utf16le(definition("/bin/true", "")), false));
  constexpr int named = 200;
  ASSERT_EQ(as_account(stranger, [&] {
              for (int i = 0; i < named; ++i) {
                if (::mkdir((scheduled_tasks_dir() / sid_for_uid(60000 + i)).c_str(), 0700) != 0) return 1;
              }
              return ::mkdir((scheduled_tasks_dir() / owner_sid()).c_str(), 0700) == 0 ? 0 : 2;
            }),
            0);
  const auto before = shared_folder_listings();
  EXPECT_FALSE(task_instance_running("Root Task"));
  EXPECT_EQ(run_task("No Such Task").error().code, win_error::file_not_found);
  EXPECT_EQ(shared_folder_listings(), before);

  // The owner has no folder of its own: found missing once, and remembered.
  EXPECT_FALSE(owner_tasks());
  const auto after_first = shared_folder_listings();
  EXPECT_FALSE(owner_tasks());
  EXPECT_EQ(shared_folder_listings(), after_first);
  // Once the owner makes its folder, it is found.
  ASSERT_EQ(as_account(owner, [&] {
              return create_task(std::string(owner_task), noting_action(owner_sid()), false) ? 0 : 1;
            }),
            0);
  EXPECT_TRUE(owner_tasks());
}

// Another account's task named for the owner neither keeps the service account from starting the
// owner's task nor is started in its place, and no account names a task after another.
TEST_F(AccountTasksTest, AnotherAccountsTaskOfTheOwnersNameNeverGetsInTheWay) {
  const std::string name = "Quelby Vizavuru Dizo " + owner_sid();
  const std::string strangers_xml = noting_action(sid_for_uid(stranger));
  // The stranger cannot register it now; one it registered before is planted as it was left.
  EXPECT_EQ(as_account(stranger, [&] {
              auto made = create_task(name, strangers_xml, false);
              if (made || made.error().code != win_error::access_denied) return 1;
              if (!create_task("Decoy", strangers_xml, false)) return 2;
              return 0;
            }),
            0);
  auto strangers = find_account_folder({scheduled_tasks_dir(), sid_for_uid(stranger), stranger}, false);
  ASSERT_TRUE(strangers && *strangers);
  std::string record = slurp(**strangers / "decoy.json");
  record.replace(record.find("Decoy"), 5, name);
  const std::string stem = "quelby%20vizavuru%20dizo%20" + [] {
    std::string lower = owner_sid();
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
  }();
  ASSERT_EQ(as_account(stranger, [&] { return write_file_atomic(**strangers / (stem + ".json"), record) ? 0 : 1; }), 0);

  // Only the stranger's: the name is the owner's, and there is no task of the owner's.
  EXPECT_EQ(run_task(name).error().code, win_error::file_not_found);
  EXPECT_FALSE(fs::exists(noted()));

  ASSERT_TRUE(create_task(name, noting_action(owner_sid()), false));
  Tool ran = schtasks({"/Run", "/TN", name});
  EXPECT_EQ(ran.code, 0) << ran.err;
  ASSERT_TRUE(eventually([&] { return !slurp(noted()).empty(); }));
  EXPECT_EQ(slurp(noted()), "4321 4321 4321 none\n");
  ASSERT_TRUE(end_task(name));
  EXPECT_FALSE(task_instance_running(name));
}

TEST_F(AccountTasksTest, AnOwnerCannotMakeTheServiceAccountSignalAGroupOrRunAsAnother) {
  const std::string name(owner_task);
  // The owner names a group of the service account's as its instance's.
  auto bystander = start_bystander();
  ASSERT_TRUE(bystander);
  std::string real;
  ASSERT_NO_FATAL_FAILURE(start_owner_task_naming(bystander->pid(), real));
  (void)end_task(name);
  ASSERT_NO_FATAL_FAILURE(expect_untouched_then_end(*bystander, real));
  auto folder = owner_tasks();
  ASSERT_TRUE(folder);

  // The owner's record claims to run as the service account: the service runs nothing of it.
  const fs::path record = *folder / "owner%20task.json";
  std::string text = slurp(record);
  text.replace(text.find(owner_sid()), owner_sid().size(), system_sid);
  ASSERT_EQ(as_account(owner, [&] { return write_file_atomic(record, text) ? 0 : 1; }), 0);
  fs::remove(noted());
  EXPECT_FALSE(run_task(name));
  EXPECT_FALSE(fs::exists(noted()));
}

TEST_F(AccountTasksTest, AProcessWhoseGroupCannotBeReadIsNeverTakenForTheOwners) {
  // The owner names a group of the service account's, whose process the service cannot read.
  auto bystander = start_bystander();
  ASSERT_TRUE(bystander);
  std::string real;
  ASSERT_NO_FATAL_FAILURE(start_owner_task_naming(bystander->pid(), real));
  const fs::path empty = root() / "empty";
  fs::create_directories(empty);
  const std::string hidden = quelby::testing::proc_folder_of_own(bystander->pid());
  testing::RunThroughNote note;
  pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (child == 0) {
    note.take_in_child();
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(empty.c_str(), hidden.c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(100);
    testing::tell_run_through(end_task(std::string(owner_task)));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  SCOPED_TRACE("the end in the child: " + note.said());
  ASSERT_NO_FATAL_FAILURE(expect_untouched_then_end(*bystander, real));
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 100) GTEST_SKIP() << "no mount namespace to hide a process in";
}

TEST(LocalSystemPath, DriveFormMapsUnderTheMachineRoot) {
  testing::ScopedEnv root("QUELBY_MACHINE_ROOT", "/m");
  EXPECT_EQ(local_system_path(R"(C:\Windows\System32\schtasks.exe)"), fs::path("/m/Windows/System32/schtasks.exe"));
  EXPECT_EQ(local_system_path("/usr/bin/x"), fs::path("/usr/bin/x"));
  EXPECT_EQ(local_system_path(R"(C:\Windows\..\x)"), std::nullopt);
  EXPECT_EQ(local_system_path("Windows"), std::nullopt);
  // '/' separates as '\' does: no part of a drive-form path names a place outside the machine root.
  EXPECT_EQ(local_system_path(R"(C:\Windows/System32\x.exe)"), fs::path("/m/Windows/System32/x.exe"));
  EXPECT_EQ(local_system_path(R"(C:\/tmp/planted\System32)"), fs::path("/m/tmp/planted/System32"));
  EXPECT_EQ(local_system_path(R"(C:\Windows/../../tmp)"), std::nullopt);
}

// A member of the instance's group binds pipe after pipe in the account's pipe folder and is ended
// while at it; every pipe it served goes with the end. Traced by a process of the principal's
// outside the group that takes each stop and lets it go on, the member runs on through the look at
// what the group serves (reading hundreds of sockets takes long) and binds more: those go by the
// sweep after the kill. Untraced, a member stopped between its bind and its listen holds a name
// that does not listen yet, which goes all the same. Ended through pidfds, and by the group's number
// where a sandbox refuses pidfds: without the sweep there, 1,649 to 2,232 names of the traced member
// were left behind (3 of 3 runs).
struct BindingMember {
  bool traced = false;
  bool pidfds = true;
};

class TracedBinder : public ScheduledTasksTest, public ::testing::WithParamInterface<BindingMember> {
 protected:
  // What the end left: "left N", or why nothing could be tried ("skip: ...").
  std::string end_a_member_binding_pipes(const BindingMember& member_kind) {
    auto own_pipes = account_pipe_folder(::geteuid(), true);
    if (!own_pipes || !*own_pipes) return "no pipe folder";
    const fs::path folder = **own_pipes;
    const fs::path pid_file = root() / "binder.pid";
    const fs::path go = root() / "binder.go";
    const fs::path script = root() / "action.sh";
    const std::string test = quelby::testing::test_process_in_proc();
    // It binds at most 20000 pipes, so that an end that never comes cannot fill the folder.
    std::ofstream(script) << "perl -MSocket -e 'chdir $ARGV[0] or exit 3; open my $p, q(>), $ARGV[1]; print $p $$; close $p; "
                          << "sleep 0.01 until -e $ARGV[2]; my @kept; for my $i (1 .. 20000) { "
                          << "socket(my $s, AF_UNIX, SOCK_STREAM, 0) or exit 4; bind($s, pack_sockaddr_un(qq(traced-$$-$i))) or exit 5; "
                          << "listen($s, 1) or exit 6; push @kept, $s; } sleep 1 while -e q(" << test << ")' "
                          << folder.string() << " " << pid_file.string() << " " << go.string() << " &\n"
                          << "exec " << quelby::testing::waits_until_the_test_ends() << "\n";
    const std::string name = "Traced Binder";
    if (!create_task(name, utf16le(definition("/bin/sh", script.string())), false)) return "not created";
    if (!run_task(name)) return "not run";
    const pid_t member = noted_pid(pid_file);
    if (member <= 0) return "no member";
    // It waits for the go below, so it runs while it is seen; others reap it.
    const auto seen_member = quelby::testing::SeenProcess::seen(member, folder.string());
    const pid_t tracer = member_kind.traced ? quelby::testing::tracer_letting_go_on(member) : 0;
    if (member_kind.traced && tracer <= 0) {
      (void)end_task(name);
      quelby::testing::signal_if_it_carries(member, folder.string(), SIGKILL);
      return tracer == 0 ? "skip: the member could not be traced here" : "no tracer could start";
    }
    std::ofstream(go) << "go";
    auto bound = [&] {
      std::vector<fs::path> names;
      std::error_code ec;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("traced-" + std::to_string(member) + "-")) names.push_back(it->path());
      return names;
    };
    // Ended while it is at it.
    const bool binding = eventually([&] { return bound().size() > 50; });
    auto ended = end_task(name);
    const bool gone = eventually([&] { return seen_member.ended(); });
    if (tracer > 0) quelby::testing::signal_own_child(tracer, SIGKILL);
    quelby::testing::signal_if_it_carries(member, folder.string(), SIGKILL);
    const std::vector<fs::path> left = bound();
    for (const fs::path& path : left) fs::remove(path);
    if (!binding) return "the member bound no pipes";
    if (!ended) return "the end failed: " + ended.error().text();
    if (!gone) return "the member runs on";
    return "left " + std::to_string(left.size());
  }
};

INSTANTIATE_TEST_SUITE_P(Member, TracedBinder,
                         ::testing::Values(BindingMember{true, true}, BindingMember{false, true},
                                           BindingMember{true, false}, BindingMember{false, false}),
                         [](const auto& info) {
                           return std::string(info.param.traced ? "Traced" : "Untraced") +
                                  (info.param.pidfds ? "" : "WithoutPidfds");
                         });

TEST_P(TracedBinder, AMemberBindingPipesThroughTheEndLeavesNoneBehind) {
  const BindingMember member_kind = GetParam();
  if (!kernel_gives_pidfds()) GTEST_SKIP() << "the kernel gives no pidfds, so no end can be made to go without them";
  if (!member_kind.pidfds && proc_is_an_outer_namespaces()) GTEST_SKIP() << outer_proc_without_pidfds;
  std::string outcome;
  if (member_kind.pidfds) {
    outcome = end_a_member_binding_pipes(member_kind);
  } else {
    // Run and ended from a child of the test under a filter that refuses pidfds, which its task
    // host inherits.
    outcome = answered_without_pidfds([&] { return end_a_member_binding_pipes(member_kind); });
  }
  if (outcome.starts_with("skip: ")) GTEST_SKIP() << outcome.substr(6);
  EXPECT_EQ(outcome, "left 0") << "pipes the member served are left behind, or the end did not run";
}

// An action that leaves a server behind when it ends: the host ends its job, and the pipes that
// server bound go with it, as a pipe goes with its server's last handle.
TEST_F(ScheduledTasksTest, PipesAServerTheActionLeftBehindBoundGoWhenTheInstanceEnds) {
  auto own_pipes = account_pipe_folder(::geteuid(), true);
  ASSERT_TRUE(own_pipes && *own_pipes);
  const fs::path folder = **own_pipes;
  const fs::path pid_file = root() / "server.pid";
  const fs::path script = root() / "action.sh";
  const std::string test = quelby::testing::test_process_in_proc();
  std::ofstream(script) << "perl -MSocket -e 'chdir $ARGV[0] or exit 3; my @kept; for my $i (1 .. 5) { "
                        << "socket(my $s, AF_UNIX, SOCK_STREAM, 0) or exit 4; bind($s, pack_sockaddr_un(qq(left-$$-$i))) "
                        << "or exit 5; listen($s, 1) or exit 6; push @kept, $s; } open my $p, q(>), $ARGV[1]; print $p $$; "
                        << "close $p; sleep 1 while -e q(" << test << ")' " << folder.string() << " "
                        << pid_file.string() << " &\n"
                        << "while [ ! -s " << pid_file.string() << " ]; do sleep 0.01; done\n";
  const std::string name = "Leaves A Server";
  ASSERT_TRUE(create_task(name, utf16le(definition("/bin/sh", script.string())), false));
  ASSERT_TRUE(run_task(name));
  const pid_t server = noted_pid(pid_file);
  ASSERT_GT(server, 0);
  const auto ends_the_server = quelby::testing::KillsAtExit::told(server, "perl", "/proc/" + test);
  ASSERT_TRUE(eventually([&] { return !task_instance_running(name); }));
  EXPECT_TRUE(eventually([&] { return !ends_the_server.runs(); })) << "the job's server runs on";
  std::vector<fs::path> left;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("left-" + std::to_string(server) + "-")) left.push_back(it->path());
  for (const fs::path& path : left) fs::remove(path);
  EXPECT_TRUE(left.empty()) << left.size() << " pipes of a server the instance's end ended are left behind";
}

// A member that starts a chain of processes of the group, each starting the next after a
// millisecond and living on, is ended with the whole chain: each look at the group finds a newest
// process started after that look began. At most 3,000 processes are started.
TEST_F(ScheduledTasksTest, EndingATaskEndsAChainEachOfWhoseProcessesStartsTheNext) {
  const fs::path started = root() / "chain.started";
  const fs::path script = root() / "action.sh";
  const std::string test = quelby::testing::test_process_in_proc();
  const std::string mark = "chain-" + std::to_string(quelby::testing::test_process);
  std::ofstream(script) << "perl -MTime::HiRes=sleep -e '$0 = q(" << mark << "); open my $o, q(>>), $ARGV[0]; "
                        << "for my $d (1 .. 3000) { sleep 0.001; my $p = fork; last unless defined $p; "
                        << "if ($p) { syswrite $o, qq($p\\n); last } } sleep 1 while -e q(" << test << ")' "
                        << started.string() << " &\n"
                        << "exec " << quelby::testing::waits_until_the_test_ends() << "\n";
  const std::string name = "Chain";
  ASSERT_TRUE(create_task(name, utf16le(definition("/bin/sh", script.string())), false));
  ASSERT_TRUE(run_task(name));
  auto listed = [&] { return noted_pids(started); };
  // Ended while it grows.
  ASSERT_TRUE(eventually([&] { return listed().size() > 100; }));
  auto ended = end_task(name);
  EXPECT_TRUE(ended) << (ended ? std::string() : ended.error().text());
  const std::vector<pid_t> chain = listed();
  // Read after the end began, a listed number may name another test's process by now: one of the
  // chain is told by the mark each of them carries.
  std::vector<quelby::testing::SeenProcess> seen;
  for (pid_t pid : chain) seen.push_back(quelby::testing::SeenProcess::seen(pid, mark));
  std::vector<pid_t> alive;
  const bool all_ended = eventually([&] {
    alive.clear();
    for (const auto& process : seen)
      if (process.runs()) alive.push_back(process.pid);
    return alive.empty();
  });
  for (pid_t pid : alive) quelby::testing::signal_if_it_carries(pid, mark, SIGKILL);
  EXPECT_TRUE(all_ended) << alive.size() << " of the " << chain.size() << " processes of the chain run on after the end";
  EXPECT_LT(chain.size(), 3000u) << "the chain ran to its end before the end came";
}

}  // namespace
}  // namespace quelby::platform
