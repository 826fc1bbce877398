// Path security tests and the securing of the machine-wide state folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "host/service/host_paths.hpp"
#include "host/service/path_security.hpp"
#include "host/service/service_for_tests.hpp"
#include "platform/accounts.hpp"
#include "testing/quiet_writes.hpp"

namespace quelby::service::test {
namespace {

using ::testing::HasSubstr;

class PathSecurityTest : public quelby::testing::MachineRootTest {
 protected:
  fs::path file(const std::string& name) {
    auto path = root() / name;
    write_text(path, "x");
    return path;
  }
  std::string me() { return *current_user_sid(); }
};

TEST_F(PathSecurityTest, PrivacyTable) {
  const std::string account = me();
  struct Case {
    std::string name;
    std::string sddl;
    bool is_private;
  };
  const std::vector<Case> cases = {
      {"account, system and admins", "D:P(A;;FA;;;" + account + ")(A;;FA;;;SY)(A;;FA;;;BA)", true},
      {"deny for everyone beside the account", "D:P(D;;FA;;;WD)(A;;FA;;;" + account + ")(A;;FA;;;SY)", true},
      {"users too", "D:P(A;;FA;;;" + account + ")(A;;FR;;;BU)", false},
      {"empty list", "D:P", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = file("f-" + std::to_string(&c - cases.data()));
    ASSERT_TRUE(set_protected_dacl(path, c.sddl));
    EXPECT_EQ(is_private_to_current_user(path), c.is_private);
  }
}

TEST_F(PathSecurityTest, AclGrantsOnlyCountsInheritOnlyEntriesOnlyWhenStrict) {
  const std::array<std::string, 3> sids{me(), "S-1-5-18", "S-1-5-32-544"};
  std::vector<AccessEntry> dacl{{platform::ace_type::access_allowed, platform::ace_flag::inherit_only, 0x1F01FF, "S-1-1-0"},
                                {platform::ace_type::access_allowed, 0, 0x1F01FF, me()}};
  EXPECT_TRUE(acl_grants_only(dacl, sids, false));
  EXPECT_FALSE(acl_grants_only(dacl, sids, true));
  EXPECT_TRUE(acl_grants_only({}, sids, true));
}

TEST_F(PathSecurityTest, RestrictRewritesUnlessAlreadyPrivateAndRefusesLinks) {
  auto path = file("secret");
  ASSERT_TRUE(set_protected_dacl(path, "D:P(A;;FA;;;" + me() + ")(A;;FR;;;BU)"));
  ASSERT_TRUE(restrict_to_current_user(path, false));
  EXPECT_TRUE(is_private_to_current_user(path));
  auto security = read_path_security(path, platform::security_info::dacl);
  ASSERT_TRUE(security && security->dacl);
  EXPECT_EQ(security->dacl->size(), 3u);
  EXPECT_EQ((*security->dacl)[0].flags, 0);

  auto folder = root() / "folder";
  fs::create_directories(folder);
  ASSERT_TRUE(restrict_to_current_user(folder, true));
  security = read_path_security(folder, platform::security_info::dacl);
  ASSERT_TRUE(security && security->dacl);
  EXPECT_EQ((*security->dacl)[0].flags, platform::ace_flag::object_inherit | platform::ace_flag::container_inherit);

  // A link to a file that is open to others: the link is refused and the target keeps its list.
  auto target = file("open");
  ASSERT_TRUE(set_protected_dacl(target, "D:P(A;;FA;;;WD)"));
  fs::create_symlink(target, root() / "link");
  EXPECT_FALSE(is_private_to_current_user(root() / "link"));
  EXPECT_FALSE(owned_by_system_or_admins(root() / "link"));
  EXPECT_FALSE(restrict_to_current_user(root() / "link", false));
  EXPECT_FALSE(is_private_to_current_user(target));
}

TEST_F(PathSecurityTest, SameFolderThroughALinkHasTheSameIdentity) {
  fs::create_directories(root() / "real");
  fs::create_directory_symlink(root() / "real", root() / "alias");
  EXPECT_EQ(*file_identity(root() / "real"), *file_identity(root() / "alias" / "."));
  EXPECT_NE(*file_identity(root() / "real"), *file_identity(root() / "alias"));
}

class StateFoldersTest : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    paths_ = *resolve_host_paths();
  }
  void expect_protected(const fs::path& folder) {
    auto security = read_path_security(folder, platform::security_info::owner | platform::security_info::dacl);
    ASSERT_TRUE(security) << folder;
    EXPECT_FALSE(security->is_reparse_point);
    EXPECT_TRUE(owned_by_system_or_admins(folder)) << folder;
    EXPECT_NE(security->control & platform::se_control::dacl_protected, 0);
    ASSERT_TRUE(security->dacl);
    EXPECT_TRUE(acl_grants_only(*security->dacl, {"S-1-5-18", "S-1-5-32-544", "S-1-5-32-544"}, true));
  }
  static bool is_aside_of(const fs::path& aside, const fs::path& original) {
    static const std::regex form(R"(\.untrusted-\d{8}T\d{6}Z-[0-9a-f]{6})");
    auto name = aside.filename().string();
    auto prefix = original.filename().string();
    return aside.parent_path() == original.parent_path() && name.starts_with(prefix) &&
           std::regex_match(name.substr(prefix.size()), form);
  }
  HostPaths paths_;
};

TEST_F(StateFoldersTest, FirstRunCreatesProtectedFolders) {
  auto asides = prepare_state_folders(paths_);
  ASSERT_TRUE(asides);
  EXPECT_TRUE(asides->empty());
  for (const auto& folder : {paths_.state_dir.parent_path(), paths_.state_dir, paths_.state_dir / "logs",
                             paths_.state_dir / "tmp"}) {
    expect_protected(folder);
  }
}

TEST_F(StateFoldersTest, ForeignThingsAreMovedAsideNeverDeleted) {
  ASSERT_TRUE(prepare_state_folders(paths_));
  // A file where the logs folder belongs, and a file another account dropped into tmp.
  fs::remove_all(paths_.state_dir / "logs");
  write_text(paths_.state_dir / "logs", "not a folder");
  write_text(paths_.state_dir / "tmp" / "planted", "x");
  ASSERT_EQ(::chown((paths_.state_dir / "tmp" / "planted").c_str(), 4321, 4321), 0);
  auto asides = prepare_state_folders(paths_);
  ASSERT_TRUE(asides);
  ASSERT_EQ(asides->size(), 2u);
  EXPECT_TRUE(is_aside_of((*asides)[0], paths_.state_dir / "logs")) << (*asides)[0];
  EXPECT_EQ(read_text((*asides)[0]), "not a folder");
  expect_protected(paths_.state_dir / "logs");
  EXPECT_TRUE(is_aside_of((*asides)[1], paths_.state_dir / "tmp")) << (*asides)[1];
  EXPECT_TRUE(fs::exists((*asides)[1] / "planted"));
  EXPECT_FALSE(fs::exists(paths_.state_dir / "tmp" / "planted"));
  expect_protected(paths_.state_dir / "tmp");
}

TEST_F(StateFoldersTest, ALinkOrAForeignOwnedStateFolderIsReplaced) {
  auto elsewhere = root() / "user-writable";
  fs::create_directories(elsewhere);
  fs::create_directories(paths_.state_dir.parent_path());
  fs::create_directory_symlink(elsewhere, paths_.state_dir);
  auto asides = prepare_state_folders(paths_);
  ASSERT_TRUE(asides);
  // The parent finds the link among its entries and moves it into its own aside folder.
  ASSERT_EQ(asides->size(), 1u);
  EXPECT_TRUE(is_aside_of((*asides)[0], paths_.state_dir.parent_path()));
  EXPECT_TRUE(fs::is_symlink((*asides)[0] / "Host"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  expect_protected(paths_.state_dir);

  fs::remove_all(paths_.state_dir);
  fs::create_directories(paths_.state_dir);
  ASSERT_EQ(::chown(paths_.state_dir.c_str(), 4321, 4321), 0);
  asides = prepare_state_folders(paths_);
  ASSERT_TRUE(asides);
  ASSERT_EQ(asides->size(), 1u);
  EXPECT_TRUE(fs::is_directory((*asides)[0] / "Host"));
  expect_protected(paths_.state_dir);

  // Secured on its own, a foreign-owned folder is renamed aside in place.
  auto folder = paths_.state_dir / "logs";
  ASSERT_EQ(::chown(folder.c_str(), 4321, 4321), 0);
  auto moved = secure_system_dir(folder);
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_TRUE(is_aside_of((*moved)[0], folder));
  expect_protected(folder);
}

TEST_F(StateFoldersTest, ServiceLogsRotateAboveTenMebibytes) {
  fs::create_directories(root() / "logs");
  for (auto [size, rotates] : {std::pair<std::uintmax_t, bool>{10485760, false}, {10485761, true}}) {
    auto log = root() / "logs" / "host-service.log";
    write_text(log, "");
    fs::resize_file(log, size);
    rotate_service_log(log);
    EXPECT_EQ(fs::exists(root() / "logs" / "host-service.log.1"), rotates) << size;
  }
}

TEST_F(StateFoldersTest, TheServiceLogRotatesOnlyWhereALineEnds) {
  // Lines that each carry a token, written in pieces that fall anywhere inside a line, past the
  // bound: neither file may hold a piece of a line, so no token is split between them.
  fs::create_directories(root() / "logs");
  const auto log = root() / "logs" / "host-service.log";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread pump([&] { pump_service_log(fds[0], log); });
  const std::string token(64, 'T');
  std::string stream;
  for (int i = 0; stream.size() < service_log_rotate_bytes + 300000; ++i)
    stream += "line " + std::to_string(100000 + i) + " token=" + token + "\n";
  for (std::size_t at = 0; at < stream.size(); at += 997) {
    const std::string_view piece = std::string_view(stream).substr(at, 997);
    // A pump that ended early fails the write here (EPIPE), naming the test.
    ASSERT_EQ(quelby::testing::write_without_sigpipe(fds[1], piece.data(), piece.size()),
              static_cast<ssize_t>(piece.size()));
  }
  ::close(fds[1]);
  pump.join();
  const std::string current = read_text(log);
  const std::string rotated = read_text(root() / "logs" / "host-service.log.1");
  ASSERT_FALSE(rotated.empty());
  // The line the turnover fell in ends in the older copy, past the bound by its rest at most.
  const std::size_t line_size = stream.find('\n') + 1;  // every line is as long
  EXPECT_LE(rotated.size(), service_log_rotate_bytes + line_size);
  EXPECT_EQ(rotated + current, stream);
  EXPECT_TRUE(current.starts_with("line ")) << current.substr(0, 80);
  EXPECT_TRUE(rotated.ends_with("token=" + token + "\n"));
}

TEST_F(StateFoldersTest, AnExistingServiceLogIsClosedToOthersAndKeepsItsLines) {
  fs::create_directories(root() / "logs");
  auto log = root() / "logs" / "host-service.log";
  write_text(log, "earlier line\n");
  ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
  std::FILE* file = open_service_log(log);
  ASSERT_NE(file, nullptr);
  std::fputs("next line\n", file);
  std::fclose(file);
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_text(log), "earlier line\nnext line\n");
}

}  // namespace
}  // namespace quelby::service::test
