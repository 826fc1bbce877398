#include "host/cell/cell_secrets_store.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "host/records/cell_home_fixture_for_tests.hpp"
#include "host/records/cell_private_paths.hpp"
#include "host/records/cell_secrets.hpp"
#include "platform/files.hpp"
#include "testing/eventually.hpp"
#include "testing/kill_at_rename/kill_at_rename.hpp"
#include "testing/special_files.hpp"
#include "testing/thread_looks.hpp"

namespace quelby::cell {
namespace {

using records::CellSupervisorSecrets;

using records::test_support::complete_test_secrets;
CellSupervisorSecrets complete_secrets() { return complete_test_secrets(); }

class CellSecretsStore : public records::test_support::CellHomeTest {
 protected:
  const std::string cell = "cell_secret1";
};

// A Cell's files at fixed names: a device, a FIFO or a socket someone put at one of them is no file
// of the Cell's, and the removal leaves it as it stands and answers that it failed, naming it.
// Before, a plain removal took the node and the step answered done.
TEST_F(CellSecretsStore, ANodeAtAFixedNameStaysAndTheRemovalSaysSo) {
  struct Place {
    const char* what;
    std::filesystem::path name;
    std::function<std::expected<void, foundation::NativeError>()> remove;
  };
  ASSERT_TRUE(store_cell_secrets(cell, complete_secrets()));
  const std::filesystem::path secrets = *cell_secrets_path(cell);
  const std::filesystem::path put_back = cells_root() / "put-back";
  const std::vector<Place> places = {
      {"a Cell's sealed credential", secrets, [&] { return remove_cell_secrets(cell); }},
      {"a file put back to none", put_back, [&] { return records::restore_file(put_back, std::nullopt, true); }},
  };
  std::size_t planted = 0;
  for (const Place& place : places) {
    for (const std::string kind : quelby::testing::special_file_kinds) {
      SCOPED_TRACE(std::string(place.what) + ", a " + kind);
      std::error_code ignored;
      std::filesystem::remove(place.name, ignored);
      if (!quelby::testing::make_special_file(kind, place.name)) continue;
      ++planted;
      const auto before = quelby::testing::node_at(place.name);
      const auto removed = place.remove();
      quelby::testing::expect_node_stays(place.name, before);
      ASSERT_FALSE(removed) << "answered as removed";
      EXPECT_NE(removed.error().text.find(place.name.string()), std::string::npos) << removed.error().text;
      ASSERT_EQ(::unlink(place.name.c_str()), 0);
      // With the node gone the step is done.
      EXPECT_TRUE(place.remove());
    }
  }
  if (planted == 0) GTEST_SKIP() << "this machine lets the test make no FIFO, socket or device node";
}

TEST_F(CellSecretsStore, IdentifierIsCheckedBeforeAnyPath) {
  for (const std::string& bad : std::vector<std::string>{"cell_a\\b", "cell_..", "cell/x", "Cell_abc", ""}) {
    auto path = cell_secrets_path(bad);
    ASSERT_FALSE(path) << bad;
    EXPECT_EQ(path.error().code, "native.cell_supervisor.invalid_identifier");
  }
  EXPECT_EQ(*cell_secrets_path(cell), cells_root() / "identities" / "cell_secret1.dpapi");
}

TEST_F(CellSecretsStore, StoreLoadRemoveAndCompleteness) {
  auto short_token = complete_secrets();
  short_token.management_token = std::string(31, 't');
  auto refused = store_cell_secrets(cell, short_token);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "native.cell_supervisor.secrets_incomplete");
  auto with_nul = complete_secrets();
  with_nul.data_home_key[3] = '\0';
  EXPECT_FALSE(store_cell_secrets(cell, with_nul));
  EXPECT_FALSE(std::filesystem::exists(*cell_secrets_path(cell)));

  ASSERT_TRUE(store_cell_secrets(cell, complete_secrets()));  // an empty backup root key is fine
  auto loaded = load_cell_secrets(cell);
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(*loaded, complete_secrets());
  // The file holds sealed bytes, never the keys in the clear.
  std::ifstream in(*cell_secrets_path(cell), std::ios::binary);
  std::string sealed((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(sealed.find(std::string(32, 't')), std::string::npos);

  ASSERT_TRUE(remove_cell_secrets(cell));
  ASSERT_TRUE(remove_cell_secrets(cell));
  EXPECT_EQ(unlock_cell_secrets(cell).value(), std::nullopt);
  auto missing = load_cell_secrets(cell);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "native.cell_supervisor.identity_missing");
}

// A removal waits for a writer that holds the Cell's lock, so a key written under it cannot bring
// the removed secrets back afterwards.
// Each store killed right before its rename leaves a sealed copy; the next store removes every
// copy whose writer is gone, and keeps the one of a writer still running.
TEST_F(CellSecretsStore, SealedCopiesOfKilledWritersGoWithTheNextStore) {
  const auto path = *cell_secrets_path(cell);
  for (int round = 0; round < 3; ++round)
    ASSERT_TRUE(quelby::testing::run_killed_at_rename(
        1, path.filename().string(), [&] { quelby::testing::tell_run_through(store_cell_secrets(cell, complete_secrets())); }));
  auto copies = [&] {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path()))
      if (entry.path().filename() != path.filename() && entry.path().extension() != ".lock")
        names.insert(entry.path().filename().string());
    return names;
  };
  ASSERT_FALSE(copies().empty());
  // Process 1 is running: its copy may be a write in progress.
  const std::string live = "." + path.filename().string() + ".1.5.tmp";
  std::ofstream(path.parent_path() / live) << "x";

  ASSERT_TRUE(store_cell_secrets(cell, complete_secrets()));
  EXPECT_EQ(copies(), std::set<std::string>{live});
  EXPECT_EQ(load_cell_secrets(cell).value(), complete_secrets());
}

TEST_F(CellSecretsStore, RemovalWaitsForTheCellLock) {
  ASSERT_TRUE(store_cell_secrets(cell, complete_secrets()));
  const auto path = *cell_secrets_path(cell);
  auto held = platform::FileLock::acquire(path.parent_path() / ("." + path.filename().string() + ".lock"),
                                          platform::LockKind::exclusive);
  ASSERT_TRUE(held) << held.error().text();
  if (!quelby::testing::ThreadLook::works_here()) GTEST_SKIP() << "a thread's system call cannot be read here";
  quelby::testing::ThreadLook look;
  std::thread remover([&] {
    look.take();
    EXPECT_TRUE(remove_cell_secrets(cell));
  });
  // The remover found the lock held and sleeps between its tries, so the secrets still there say
  // it waits, not that it was slow to come.
  EXPECT_TRUE(quelby::testing::eventually([&] { return look.sleeps_in({SYS_clock_nanosleep, SYS_nanosleep}); }));
  EXPECT_TRUE(std::filesystem::exists(path));
  held->unlock();
  remover.join();
  EXPECT_FALSE(std::filesystem::exists(path));
  // Removing what was never stored makes no folder for it.
  std::filesystem::remove_all(path.parent_path());
  EXPECT_TRUE(remove_cell_secrets(cell));
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
}

TEST_F(CellSecretsStore, AMissingFederationKeyIsMadeOnceAndKept) {
  auto secrets = complete_secrets();
  secrets.federation_private_key.clear();
  ASSERT_TRUE(seal_cell_secrets(cell, records::cell_secrets_to_json(secrets)));
  auto first = load_cell_secrets(cell);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(first->federation_private_key.starts_with("base64url:"));
  EXPECT_EQ(first->federation_private_key.size(), 53u);
  auto second = load_cell_secrets(cell);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->federation_private_key, first->federation_private_key);
}

TEST_F(CellSecretsStore, ConcurrentCallersAllGetTheOneStoredBackupRootKey) {
  auto secrets = complete_secrets();
  secrets.federation_private_key.clear();  // both upgrades race at once
  ASSERT_TRUE(seal_cell_secrets(cell, records::cell_secrets_to_json(secrets)));
  constexpr int kCallers = 8;
  std::vector<std::string> keys(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      auto key = ensure_backup_root_key(cell);
      keys[i] = key ? *key : "failed: " + key.error().text;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 1u) << keys[0] << " / " << keys[1];
  EXPECT_EQ(keys[0].size(), 43u) << keys[0];
  auto stored = load_cell_secrets(cell);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->backup_root_key, keys[0]);
  EXPECT_EQ(stored->management_token, secrets.management_token);
  EXPECT_EQ(*ensure_backup_root_key(cell), keys[0]);
}

}  // namespace
}  // namespace quelby::cell
