#include "host/cell/cell_launch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <algorithm>
#include <iterator>
#include <map>

#include "host/records/cell_home_fixture_for_tests.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/eventually.hpp"
#include "testing/held_port.hpp"
#include "testing/child_program.hpp"
#include "testing/look_limits.hpp"
#include "testing/pipe_names_around_an_end.hpp"

namespace quelby::cell {
namespace {

namespace fs = std::filesystem;

EnvironmentReader reader_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto found = values.find(std::string(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

std::optional<std::string> lookup(const platform::EnvironmentList& env, std::string_view name) {
  for (const auto& [n, v] : env)
    if (n == name) return v;
  return std::nullopt;
}

TEST(ChildProcessEnvironment, SystemRootAndTemporaryFolders) {
  for (const std::string& bad : std::vector<std::string>{"C:", "Windows", "1:\\x", ""}) {
    auto env = child_process_environment("/home/o", reader_of({{"SystemRoot", bad}}));
    ASSERT_FALSE(env) << bad;
    EXPECT_EQ(env.error(), "the Vizavuru Dizo supervisor has no SystemRoot");
  }
  EXPECT_FALSE(child_process_environment("/home/o", reader_of({})));

  auto defaults = child_process_environment("/home/o", reader_of({{"SystemRoot", "C:\\Windows"}, {"TMP", "x"},
                                                                   {"PYTHONHOME", "y"}, {"COMPUTERNAME", ""}}));
  ASSERT_TRUE(defaults);
  const platform::EnvironmentList expected{{"TMP", "x"},
                                           {"TEMP", "/home/o\\AppData\\Local\\Temp"},
                                           {"TMP", "/home/o\\AppData\\Local\\Temp"},
                                           {"SystemRoot", "C:\\Windows"},
                                           {"windir", "C:\\Windows"},
                                           {"PATH", "C:\\Windows\\System32;C:\\Windows;C:\\Windows\\System32\\Wbem"},
                                           {"USERPROFILE", "/home/o"},
                                           {"PYTHONUTF8", "1"}};
  EXPECT_EQ(*defaults, expected);
  // After sorting, the supervisor's own TMP comes first and wins.
  EXPECT_EQ(lookup(dedup_env_names(*defaults), "TMP"), "x");

  auto own = child_process_environment("/home/o", reader_of({{"SystemRoot", "D:\\W"}, {"TEMP", "t"}}));
  ASSERT_TRUE(own);
  EXPECT_EQ(lookup(*own, "TEMP"), "t");
  EXPECT_FALSE(lookup(*own, "TMP"));
}

TEST(CellRuntimeEnvironment, RelayVariablesFollowTheRelaySettings) {
  QualifiedRuntime runtime{{"cell-2", "rev", "schema"}, "/r/cell-2"};
  records::CellSupervisorConfig config;
  config.customer_id = -4;
  config.bind_port = 4100;
  records::CellSupervisorSecrets secrets;
  secrets.backup_root_key = "backup-root-key";
  const auto reader = reader_of({{"SystemRoot", "C:\\Windows"}});
  auto names = [&] {
    auto env = cell_runtime_environment(runtime, config, secrets, "/home/o", reader);
    std::vector<std::string> relay;
    for (const auto& [n, v] : *env) {
      if (n.starts_with("CELL_RELAY_")) relay.push_back(n);
      EXPECT_NE(v, "backup-root-key");
    }
    EXPECT_EQ(lookup(*env, "CELL_CUSTOMER_ID"), "-4");
    EXPECT_EQ(lookup(*env, "COORDINATOR_PORT"), "4100");
    EXPECT_EQ(lookup(*env, "CELL_RUNTIME_RELEASE"), "cell-2");
    EXPECT_EQ(lookup(*env, "PYTHONPATH"), "/r/cell-2/app");
    return relay;
  };
  EXPECT_TRUE(names().empty());
  config.relay_url = "wss://relay.example";
  config.relay_audience = "aud";
  EXPECT_EQ(names(), (std::vector<std::string>{"CELL_RELAY_URL", "CELL_RELAY_AUDIENCE"}));
  config.relay_partition_id = "erp_partition1";
  EXPECT_EQ(names().size(), 2u);
  config.relay_route_revision = 9;
  EXPECT_EQ(names(), (std::vector<std::string>{"CELL_RELAY_URL", "CELL_RELAY_AUDIENCE", "CELL_RELAY_PARTITION_ID",
                                               "CELL_RELAY_ROUTE_REVISION"}));
}

class CellLaunch : public records::test_support::CellHomeTest {
 protected:
  QualifiedRuntime runtime(bool complete) {
    const fs::path folder = cells_root() / "runtimes" / "cell-1";
    fs::create_directories(folder / "python");
    fs::create_directories(folder / "app");
    if (complete) {
      fs::create_directories(folder / "app" / "coordinator");
      std::ofstream(folder / "app" / "coordinator" / "stand-in.txt") << "no-listen\nexit-after-ms 0 0\n";
    }
    fs::copy_file(QUELBY_CELL_STAND_IN, folder / "python" / "python.exe", fs::copy_options::overwrite_existing);
    return {{"cell-1", std::string(40, 'a'), "s"}, folder};
  }
  records::CellSupervisorConfig config() {
    records::CellSupervisorConfig c;
    c.data_home = root() / "data";
    fs::create_directories(c.data_home);
    return c;
  }
  fs::path log() const { return cells_root() / "logs" / "k2k-cell.log"; }
};

TEST_F(CellLaunch, AnIncompleteRuntimeIsRefusedBeforeTheLogIsTouched) {
  auto launched = launch_cell_runtime(runtime(false), config(), {}, reader_of({{"SystemRoot", "C:\\Windows"}}));
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().code, "native.cell_supervisor.runtime_incomplete");
  EXPECT_FALSE(fs::exists(cells_root() / "logs"));
}

// A part of a whole runtime that cannot be looked at is no part missing: the refusal names the
// look's cause, where "incomplete" would have the owner install a runtime again that may be whole.
TEST_F(CellLaunch, ARuntimeWhosePartCannotBeLookedAtIsNotCalledIncomplete) {
  const auto whole = runtime(true);
  for (const fs::path& part : {whole.folder / "python" / "python.exe", whole.folder / "app" / "coordinator"}) {
    SCOPED_TRACE(part.string());
    quelby::testing::FileFaultScope failing(
        {.nth = 1, .text = part.string() + "$", .error = EIO, .sticky = true, .looks = true});
    auto launched = launch_cell_runtime(whole, config(), {}, reader_of({{"SystemRoot", "C:\\Windows"}}));
    ASSERT_FALSE(launched);
    EXPECT_NE(launched.error().code, std::optional<std::string>("native.cell_supervisor.runtime_incomplete"));
    EXPECT_TRUE(launched.error().mentions(part.string())) << launched.error().text;
    EXPECT_FALSE(fs::exists(cells_root() / "logs"));
  }
}

TEST_F(CellLaunch, TheLogIsTurnedOverOnlyWhenALinePassesItsBoundAndTheChildSeesOnlyItsEnvironment) {
  auto qualified = runtime(true);
  auto cfg = config();
  fs::create_directories(log().parent_path());
  for (std::uintmax_t size : {kCellLogRotateBytes - 4096, kCellLogRotateBytes}) {
    std::ofstream(log(), std::ios::trunc).close();
    fs::remove(fs::path(log().string() + ".1"));
    fs::resize_file(log(), size);
    {
      auto launched = launch_cell_runtime(qualified, cfg, {}, reader_of({{"SystemRoot", "C:\\Windows"}}));
      ASSERT_TRUE(launched) << launched.error().text;
      EXPECT_EQ(wait_exit_code(*launched).value_or(-1), 0);
    }
    const bool rotated = size == kCellLogRotateBytes;
    EXPECT_EQ(fs::exists(fs::path(log().string() + ".1")), rotated) << size;
    EXPECT_EQ(fs::file_size(log()) < kCellLogRotateBytes - 4096, rotated) << size;
  }
  std::ifstream in(cfg.data_home / "stand-in-env.txt");
  std::string line;
  std::vector<std::string> names;
  while (std::getline(in, line)) names.push_back(line.substr(0, line.find('=')));
  auto expected = cell_runtime_environment(qualified, cfg, {}, *platform::user_home_dir(),
                                           reader_of({{"SystemRoot", "C:\\Windows"}}));
  ASSERT_TRUE(expected);
  std::vector<std::string> wanted;
  for (const auto& [n, v] : dedup_env_names(*expected)) wanted.push_back(n);
  std::sort(names.begin(), names.end());
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(names, wanted);
}

TEST_F(CellLaunch, ARuntimeThatWritesWithoutEndKeepsItsLogWithinTheBoundWhileItRuns) {
  auto qualified = runtime(true);
  std::ofstream(qualified.folder / "app" / "coordinator" / "stand-in.txt", std::ios::trunc)
      << "no-listen\nflood " << 3 * kCellLogRotateBytes << "\n";
  auto launched = launch_cell_runtime(qualified, config(), {}, reader_of({{"SystemRoot", "C:\\Windows"}}));
  ASSERT_TRUE(launched) << launched.error().text;
  const fs::path older(log().string() + ".1");
  auto read_log = [&] {
    std::ifstream in(log(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The runtime is still running when its log is read. Three turnovers' worth of lines take a while
  // under the sanitizers on a loaded machine: a flood's bound.
  EXPECT_TRUE(quelby::testing::eventually([&] { return read_log().ends_with("flood done\n"); }, std::chrono::seconds(120)));
  auto ended = launched->process.wait_for(std::chrono::milliseconds(0));
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->has_value());
  // No file starts inside a line, so the line a turnover fell in ends in the older copy, past the
  // bound by its rest (the stand-in writes lines of 100 bytes, in pieces that fall anywhere).
  EXPECT_LE(fs::file_size(log()), kCellLogRotateBytes);
  EXPECT_LE(fs::file_size(older), kCellLogRotateBytes + 100);
  std::optional<CellChild> child(std::move(*launched));
  stop_cell_child(child);
}

// A pipe goes with its server; a socket's name outlives it. The runtime's job, stopped, leaves no
// name of the pipes its processes bound; a name made before it and one a live server holds stay.
TEST_F(CellLaunch, AStoppedRuntimeLeavesNoNameOfThePipesItsProcessesBound) {
  quelby::testing::PipeNamesAroundAnEnd names;
  ASSERT_TRUE(names.ready());
  const std::string left = "left-by-the-runtime";
  const platform::FileHandle output(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_GE(output.get(), 0);
  auto spawned = spawn_in_job(quelby::testing::test_child_path(),
                              quelby::testing::ChildCommands().listen_at(names.folder().string(), left).hang().args(),
                              root(), {}, output.get());
  ASSERT_TRUE(spawned) << spawned.error().text();
  std::optional<CellChild> child(std::move(*spawned));
  ASSERT_TRUE(names.hold_one_now());
  ASSERT_TRUE(quelby::testing::eventually([&] {
    std::error_code ec;
    return fs::exists(fs::symlink_status(names.folder() / left, ec));
  }));
  stop_cell_child(child);
  EXPECT_EQ(names.differences_after_the_end({left}), "");
}

// A look that could not tell who holds the port (the machine's list of sockets was not read whole)
// is never "nobody": the port is said held by what could not be told, no secret goes there, and the
// refusal names the port alone.
TEST(PortHolder, APortWhoseHolderCannotBeToldIsNotFree) {
  const quelby::testing::LookLimitScope wide_looks;
  const PortOwnerReader not_known = [](std::uint16_t) -> platform::PortHolderLook {
    return std::unexpected(platform::PortHolderNotKnown{});
  };
  const auto holder = port_holder(20001, not_known, /*name_this_accounts=*/true);
  ASSERT_TRUE(holder) << "a port whose holder could not be told was said free";
  EXPECT_TRUE(holder->not_known);
  EXPECT_FALSE(holder->process);
  static constexpr HeldPortWords words{"t.another", "another {port} {uid}", "t.this", "this {port} {program} {pid}",
                                       "t.unnamed", "unnamed {port}", "t.not_known", "not known {port}"};
  const auto refusal = held_port_refusal(20001, *holder, words);
  EXPECT_EQ(refusal.text, "not known 20001");
  ASSERT_TRUE(refusal.code);
  EXPECT_EQ(*refusal.code, "t.not_known");
}

// A port let go between the look that found it held and the naming of its holder is not said to be
// held without a name: it is looked at again, and said held only while it still is, by whom it is
// held then.
TEST(PortHolder, APortLetGoBeforeItsHolderIsNamedIsLookedAtAgain) {
  const quelby::testing::LookLimitScope wide_looks;
  for (const bool taken_again : {false, true}) {
    SCOPED_TRACE(taken_again ? "taken again by another program" : "let go");
    auto first = testing::HeldPort::take(::geteuid(), /*listening=*/true);
    ASSERT_TRUE(first);
    const std::uint16_t port = first->port();
    std::optional<testing::HeldPort> second;
    int looks = 0;
    // The system's answer, with the port changing hands right after the first look.
    const PortOwnerReader owner = [&](std::uint16_t asked) {
      if (++looks == 2 && taken_again) {
        if (auto taken = testing::HeldPort::take(::geteuid(), /*listening=*/true, port)) second.emplace(std::move(*taken));
      }
      const auto holder = platform::loopback_port_holder(asked);
      if (looks == 1) first->release();
      return holder;
    };
    const auto holder = port_holder(port, owner, /*name_this_accounts=*/true);
    EXPECT_EQ(looks, 2);
    if (!taken_again) {
      EXPECT_FALSE(holder) << "a free port was said to be held";
      continue;
    }
    ASSERT_TRUE(second);
    ASSERT_TRUE(holder);
    EXPECT_TRUE(holder->this_account);
    ASSERT_TRUE(holder->process);
    EXPECT_EQ(holder->process->pid, second->pid());
    EXPECT_EQ(holder->process->name, "port-keeper");
  }
}

}  // namespace
}  // namespace quelby::cell
