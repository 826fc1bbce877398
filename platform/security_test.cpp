#include "platform/security.hpp"

#include <acl/libacl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/accounts.hpp"
#include "platform/files.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/test_fork.hpp"

namespace quelby::platform {
namespace {

namespace fs = std::filesystem;
using quelby::testing::MachineRootTest;
using quelby::testing::ScopedEnv;

constexpr uid_t test_account = 4242;
constexpr uid_t test_service = 990;

std::string account_sid() { return std::string(account_sid_prefix) + std::to_string(test_account); }

// The POSIX ACL of a path as getfacl would list it, numeric ids, comma separated.
std::string posix_acl(const fs::path& path, acl_type_t type) {
  acl_t acl = ::acl_get_file(path.c_str(), type);
  if (acl == nullptr) return "<none>";
  char* text = ::acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
  std::string result = text != nullptr ? text : "<unprintable>";
  ::acl_free(text);
  ::acl_free(acl);
  return result;
}

// Whether an account (uid, with exactly the listed groups) may open the object behind `fd` for
// reading. The child reaches it through its descriptor, so the folders above it do not matter.
bool account_can_read(int fd, uid_t uid, std::vector<gid_t> groups) {
  pid_t pid = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (pid == 0) {
    gid_t primary = groups.empty() ? uid : groups.front();
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(primary) != 0 || ::setuid(uid) != 0) ::_exit(2);
    // Changing the uid makes the process undumpable, which hides its own /proc entries from it.
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::_exit(opened >= 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "the child could not become " << uid;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class SecurityTest : public MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    dir_ = root() / "work";
    fs::create_directories(dir_);
  }
  fs::path make_file(const std::string& name, mode_t mode) {
    fs::path path = dir_ / name;
    std::ofstream(path) << "data";
    ::chmod(path.c_str(), mode);
    return path;
  }
  fs::path make_folder(const std::string& name, mode_t mode) {
    fs::path path = dir_ / name;
    fs::create_directory(path);
    ::chmod(path.c_str(), mode);
    return path;
  }
  fs::path dir_;
};

TEST(SddlTest, RoundTripsTheFormsInUse) {
  const std::string account = account_sid();
  struct Case {
    std::string input;
    std::string printed;
  };
  const Case cases[] = {
      {"D:P(A;OICI;FA;;;" + account + ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
       "D:P(A;OICI;FA;;;" + account + ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
      {"D:(A;;FA;;;SY)", "D:(A;;FA;;;SY)"},
      {"D:PAI(D;;FW;;;WD)(A;OICIIO;GR;;;BU)", "D:PAI(D;;FW;;;WD)(A;OICIIO;GR;;;BU)"},
      {"O:SYG:BAD:NO_ACCESS_CONTROL", "O:SYG:BAD:NO_ACCESS_CONTROL"},
      {"D:(A;;0X1F01FF;;;S-1-1-0)(A;NP;GAGX;;;S-1-5-11)", "D:(A;;FA;;;WD)(A;NP;0x30000000;;;AU)"},
      {"D:(A;;FRFW;;;OW)(A;ID;0x1200a9;;;S-1-5-32-545)", "D:(A;;0x12019f;;;OW)(A;ID;0x1200a9;;;BU)"},
      {"D:", "D:"},
      // Parts are numbers: leading zeros change nothing, the SID is the account it names.
      {"D:P(D;;FA;;;S-1-1-00)(A;;FA;;;S-1-5-018)(A;;FA;;;S-1-5-32-0545)", "D:P(D;;FA;;;WD)(A;;FA;;;SY)(A;;FA;;;BU)"},
      {"O:S-1-5-0032-00544G:S-1-5-000032-545D:", "O:BAG:BUD:"},
      {"D:(A;;FA;;;S-1-0x000000000005-18)", "D:(A;;FA;;;SY)"},
      {"D:(A;;FA;;;S-1-0x00ffffffFFF0-7)", "D:(A;;FA;;;S-1-0x00FFFFFFFFF0-7)"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_sddl(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input << ": " << parsed.error().text();
    EXPECT_EQ(to_sddl(*parsed), c.printed);
    auto again = parse_sddl(to_sddl(*parsed));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *parsed) << c.input;
  }

  auto parsed = parse_sddl(cases[0].input);
  ASSERT_TRUE(parsed && parsed->dacl);
  EXPECT_TRUE(parsed->control & se_control::dacl_protected);
  const std::vector<AccessEntry> expected{
      {ace_type::access_allowed, 0x3, 0x1F01FF, account},
      {ace_type::access_allowed, 0x3, 0x1F01FF, "S-1-5-18"},
      {ace_type::access_allowed, 0x3, 0x1F01FF, "S-1-5-32-544"},
  };
  EXPECT_EQ(*parsed->dacl, expected);
  EXPECT_FALSE(parse_sddl("D:NO_ACCESS_CONTROL")->dacl.has_value());
  EXPECT_TRUE(parse_sddl("D:")->dacl->empty());
}

TEST(SddlTest, RefusesMalformedText) {
  struct Case {
    const char* text;
    uint32_t code;
  };
  const Case cases[] = {
      {"", 87},
      {"X:(A;;FA;;;SY)", 87},
      {"S:(AU;SA;FA;;;WD)", 87},
      {" D:(A;;FA;;;SY)", 87},
      {"D:(A;;FA;;;SY) ", 87},
      {"D:Q(A;;FA;;;SY)", 87},
      {"D:(A;;FA;;;SY", 87},
      {"D:(A;;FA;;;SY)D:(A;;FA;;;SY)", 87},
      {"D:(X;;FA;;;SY)", 1336},
      {"D:(AU;;FA;;;SY)", 1336},
      {"D:(A;ZZ;FA;;;SY)", 1336},
      {"D:(A;;QQ;;;SY)", 1336},
      {"D:(A;;;;;SY)", 1336},
      {"D:(A;;0xZZ;;;SY)", 1336},
      {"D:(A;;0x1FFFFFFFF;;;SY)", 1336},
      {"D:(A;;FA;;)", 1336},
      {"D:(A;;FA;;;SY;x)", 1336},
      {"D:(OA;;FA;bf967aba-0de6-11d0-a285-00aa003049e2;;SY)", 1336},
      {"D:NO_ACCESS_CONTROL(A;;FA;;;SY)", 1336},
      {"D:(A;;FA;;;XX)", 1337},
      {"D:(A;;FA;;;S-1-x)", 1337},
      {"D:(A;;FA;;;S-2-5-18)", 1337},
      {"D:(A;;FA;;;S-1-5-99999999999)", 1337},
      {"D:(A;;FA;;;S-1-5-4294967296)", 1337},
      {"D:(A;;FA;;;S-1-5-000000000000000018)", 1337},
      {"D:(A;;FA;;;S-1-0x5-18)", 1337},
      {"D:(A;;FA;;;S-1-5-)", 1337},
      {"D:(A;;FA;;;S-1-5--18)", 1337},
      {"D:(A;;FA;;;S-1-+5-18)", 1337},
      {"D:(A;;FA;;;s-1-5-18)", 1337},
      {"O:nobody", 1337},
  };
  for (const auto& c : cases) {
    auto parsed = parse_sddl(c.text);
    ASSERT_FALSE(parsed.has_value()) << "accepted: " << c.text;
    EXPECT_EQ(parsed.error().code, c.code) << c.text;
  }
}

TEST_F(SecurityTest, PrivateFolderListBecomesRealPosixAclsAndReadsBackProtected) {
  ScopedEnv service("QUELBY_SERVICE_UID", std::to_string(test_service));
  ScopedEnv account("QUELBY_ACCOUNT_UID", std::to_string(test_account));
  fs::path folder = make_folder("state", 0777);
  const std::string sddl = "D:P(A;OICI;FA;;;" + account_sid() + ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  auto applied = apply_protected_dacl(folder, sddl);
  ASSERT_TRUE(applied.has_value()) << applied.error().text();

  // Root owns the folder and is Administrators here (the service is uid 990); gid 0 is
  // Administrators too. Nobody else keeps anything.
  const std::string expected = "user::rwx,user:990:rwx,user:4242:rwx,group::rwx,mask::rwx,other::---";
  EXPECT_EQ(posix_acl(folder, ACL_TYPE_ACCESS), expected);
  EXPECT_EQ(posix_acl(folder, ACL_TYPE_DEFAULT), expected);

  auto security = query_path_security(folder);
  ASSERT_TRUE(security.has_value()) << security.error().text();
  EXPECT_EQ(security->owner_sid, std::optional<std::string>(administrators_sid));
  EXPECT_FALSE(security->is_reparse_point);
  EXPECT_TRUE(security->control & se_control::dacl_protected);
  ASSERT_TRUE(security->dacl.has_value());
  ASSERT_EQ(security->dacl->size(), 3u);
  EXPECT_EQ((*security->dacl)[0].sid, account_sid());
  EXPECT_EQ((*security->dacl)[1].sid, system_sid);
  EXPECT_EQ((*security->dacl)[2].sid, administrators_sid);
  for (const auto& entry : *security->dacl) {
    EXPECT_EQ(entry.type, ace_type::access_allowed);
    EXPECT_EQ(entry.flags, ace_flag::object_inherit | ace_flag::container_inherit);
    EXPECT_EQ(entry.mask, access_right::file_all_access);
  }

  // New files inherit the account's entry, as they would on Windows.
  std::ofstream(folder / "child") << "x";
  EXPECT_NE(posix_acl(folder / "child", ACL_TYPE_ACCESS).find("user:4242:rw"), std::string::npos);
}

TEST_F(SecurityTest, AFolderListReachesTheChildrenAlreadyInside) {
  ScopedEnv account("QUELBY_ACCOUNT_UID", std::to_string(test_account));
  fs::path folder = make_folder("state", 0755);
  fs::path secret = folder / "secret.json";
  std::ofstream(secret) << "{}";
  ::chmod(secret.c_str(), 0644);
  fs::create_directory(folder / "sub");
  fs::path nested = folder / "sub" / "token";
  std::ofstream(nested) << "t";
  fs::path kept = folder / "kept";
  std::ofstream(kept) << "k";
  ASSERT_TRUE(apply_protected_dacl(kept, "D:P(A;;FR;;;WD)").has_value());

  const std::string sddl = "D:P(A;OICI;FA;;;" + account_sid() + ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  ASSERT_TRUE(apply_protected_dacl(folder, sddl).has_value());

  for (const fs::path& child : {secret, nested, folder / "sub"}) {
    EXPECT_NE(posix_acl(child, ACL_TYPE_ACCESS).find("other::---"), std::string::npos) << child;
    auto security = query_path_security(child);
    ASSERT_TRUE(security && security->dacl) << child;
    ASSERT_EQ(security->dacl->size(), 3u) << child;
    EXPECT_EQ((*security->dacl)[0].sid, account_sid());
    EXPECT_TRUE((*security->dacl)[0].flags & ace_flag::inherited);
    EXPECT_FALSE(security->control & se_control::dacl_protected);
  }
  EXPECT_EQ(query_path_security(secret)->dacl->at(0).flags, ace_flag::inherited);
  EXPECT_EQ(query_path_security(folder / "sub")->dacl->at(0).flags,
            ace_flag::inherited | ace_flag::object_inherit | ace_flag::container_inherit);
  // A protected child keeps its own list.
  auto kept_security = query_path_security(kept);
  ASSERT_TRUE(kept_security && kept_security->dacl);
  EXPECT_TRUE(kept_security->control & se_control::dacl_protected);
  ASSERT_EQ(kept_security->dacl->size(), 1u);
  EXPECT_EQ(kept_security->dacl->at(0).sid, everyone_sid);
}

TEST_F(SecurityTest, FileListWithoutInheritanceAndWithDenyEntries) {
  ScopedEnv account("QUELBY_ACCOUNT_UID", std::to_string(test_account));
  struct Case {
    std::string sddl;
    std::string posix;
  };
  // Root (the service account by default) owns the files; gid 0 is Administrators.
  const Case cases[] = {
      {"D:P(A;;FA;;;SY)", "user::rwx,group::---,other::---"},
      {"D:(A;;FA;;;SY)(A;;FR;;;BU)", "user::rwx,group::---,group:100:r--,mask::r--,other::---"},
      {"D:(D;;FW;;;WD)(A;;FA;;;" + account_sid() + ")(A;;FR;;;WD)",
       "user::r--,user:4242:r-x,group::r--,mask::r-x,other::r--"},
      {"D:(A;;FA;;;S-1-5-21-1-2-3-500)", "user::---,group::---,other::---"},
  };
  for (const auto& c : cases) {
    fs::path file = make_file("f", 0666);
    auto applied = apply_protected_dacl(file, c.sddl);
    ASSERT_TRUE(applied.has_value()) << c.sddl << ": " << applied.error().text();
    EXPECT_EQ(posix_acl(file, ACL_TYPE_ACCESS), c.posix) << c.sddl;
    auto security = query_path_security(file);
    ASSERT_TRUE(security && security->dacl);
    auto expected = parse_sddl(c.sddl);
    EXPECT_EQ(*security->dacl, *expected->dacl) << c.sddl;
    EXPECT_TRUE(security->control & se_control::dacl_protected);
    fs::remove(file);
  }
}

TEST_F(SecurityTest, InheritOnlyEntryReadsBackWithItsFlagAndOnlyReachesChildren) {
  ScopedEnv account("QUELBY_ACCOUNT_UID", std::to_string(test_account));
  fs::path folder = make_folder("shared", 0700);
  auto parsed = parse_sddl("D:(A;OICI;FA;;;" + account_sid() + ")(A;OICIIO;FR;;;WD)");
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(apply_dacl(folder, parsed->dacl, 0).has_value());

  auto security = query_path_security(folder);
  ASSERT_TRUE(security && security->dacl);
  ASSERT_EQ(security->dacl->size(), 2u);
  EXPECT_EQ((*security->dacl)[1].sid, everyone_sid);
  EXPECT_EQ((*security->dacl)[1].flags,
            ace_flag::object_inherit | ace_flag::container_inherit | ace_flag::inherit_only);
  EXPECT_FALSE(security->control & se_control::dacl_protected);
  EXPECT_NE(posix_acl(folder, ACL_TYPE_ACCESS).find("other::---"), std::string::npos);
  EXPECT_NE(posix_acl(folder, ACL_TYPE_DEFAULT).find("other::r-x"), std::string::npos);
}

TEST_F(SecurityTest, WithoutARecordTheListComesFromTheModeBits) {
  // Root is the service account by default; gid 0 is Administrators.
  fs::path file = make_file("plain", 0644);
  auto security = query_path_security(file);
  ASSERT_TRUE(security && security->dacl);
  const std::vector<AccessEntry> expected{
      {ace_type::access_allowed, 0, access_right::file_generic_read | access_right::file_generic_write, system_sid},
      {ace_type::access_allowed, 0, access_right::file_generic_read, administrators_sid},
      {ace_type::access_allowed, 0, access_right::file_generic_read, everyone_sid},
  };
  EXPECT_EQ(*security->dacl, expected);
  EXPECT_FALSE(security->control & se_control::dacl_protected);
}

TEST_F(SecurityTest, ARecordThatNoLongerMatchesTheFileIsIgnored) {
  fs::path folder = make_folder("drifted", 0755);
  ASSERT_TRUE(apply_protected_dacl(folder, "D:P(A;OICI;FA;;;SY)").has_value());
  ASSERT_TRUE(query_path_security(folder)->control & se_control::dacl_protected);

  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  auto security = query_path_security(folder);
  ASSERT_TRUE(security && security->dacl);
  EXPECT_FALSE(security->control & se_control::dacl_protected);
  bool everyone_reads = false;
  for (const auto& entry : *security->dacl) {
    if (entry.sid == everyone_sid && !(entry.flags & ace_flag::inherit_only)) {
      everyone_reads = (entry.mask & access_right::file_read_data) != 0;
    }
  }
  EXPECT_TRUE(everyone_reads);
}

TEST_F(SecurityTest, ARecordIsBelievedOnlyWhereItGivesTheAclsTheFileHas) {
  // Whoever may write a file may write its record too, fingerprint and all.
  auto forge = [](const fs::path& path, const std::string& sddl) {
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    auto text_of = [&](acl_type_t type) {
      acl_t acl = ::acl_get_file(path.c_str(), type);
      if (acl == nullptr) return std::string("-");
      char* text = ::acl_to_any_text(acl, nullptr, ',', TEXT_ABBREVIATE | TEXT_NUMERIC_IDS);
      std::string result = text != nullptr ? text : "?";
      ::acl_free(text);
      ::acl_free(acl);
      return result;
    };
    std::string record = sddl + "\n" + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + ":" +
                         std::to_string(st.st_mode & 07777) + ":" + text_of(ACL_TYPE_ACCESS);
    if (S_ISDIR(st.st_mode)) record += "|" + text_of(ACL_TYPE_DEFAULT);
    ASSERT_EQ(::setxattr(path.c_str(), recorded_dacl_xattr, record.data(), record.size(), 0), 0);
  };

  // A record that tells the truth about an owner-only file is read as written.
  fs::path honest = make_file("honest", 0700);
  forge(honest, "D:P(A;;FA;;;SY)");
  auto told = query_path_security(honest);
  ASSERT_TRUE(told && told->dacl);
  EXPECT_TRUE(told->control & se_control::dacl_protected);
  SecurityDescriptor read_back;
  read_back.has_dacl_part = true;
  read_back.dacl = told->dacl;
  EXPECT_EQ(to_sddl(read_back), "D:(A;;FA;;;SY)");

  // The same record on a file everyone may write hides nobody: the mode bits speak instead.
  fs::path shared = make_file("shared", 0666);
  forge(shared, "D:P(A;;FA;;;SY)");
  auto security = query_path_security(shared);
  ASSERT_TRUE(security && security->dacl);
  EXPECT_FALSE(security->control & se_control::dacl_protected);
  bool everyone_writes = false;
  for (const auto& entry : *security->dacl) {
    if (entry.sid == everyone_sid) everyone_writes = (entry.mask & access_right::file_write_data) != 0;
  }
  EXPECT_TRUE(everyone_writes);

  // A folder's record must also give the inheritable ACL the folder has.
  fs::path folder = make_folder("inheriting", 0700);
  ASSERT_TRUE(apply_protected_dacl(folder, "D:P(A;OICI;FA;;;SY)").has_value());
  forge(folder, "D:P(A;OICI;FA;;;SY)");
  ASSERT_TRUE(query_path_security(folder)->control & se_control::dacl_protected);
  ASSERT_EQ(::acl_delete_def_file(folder.c_str()), 0);
  forge(folder, "D:P(A;OICI;FA;;;SY)");
  EXPECT_FALSE(query_path_security(folder)->control & se_control::dacl_protected);
}

TEST_F(SecurityTest, NullDaclOpensTheFileToEveryone) {
  fs::path file = make_file("open", 0600);
  ASSERT_TRUE(apply_protected_dacl(file, "D:NO_ACCESS_CONTROL").has_value());
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);
  auto security = query_path_security(file);
  ASSERT_TRUE(security.has_value());
  EXPECT_FALSE(security->dacl.has_value());
}

TEST_F(SecurityTest, LinksAreReparsePointsAndSettingByNameReachesTheTarget) {
  fs::path target = make_file("target", 0644);
  fs::path link = dir_ / "link";
  fs::create_symlink(target, link);

  auto attributes = query_file_attributes(link);
  ASSERT_TRUE(attributes.has_value());
  EXPECT_TRUE(*attributes & file_attribute::reparse_point);
  EXPECT_FALSE(*query_file_attributes(target) & file_attribute::reparse_point);
  EXPECT_TRUE(*is_reparse_point(link));
  EXPECT_FALSE(*is_reparse_point(target));

  ASSERT_TRUE(apply_protected_dacl(link, "D:P(A;;FA;;;SY)").has_value());
  auto through_link = query_path_security(link);
  ASSERT_TRUE(through_link.has_value());
  EXPECT_TRUE(through_link->is_reparse_point);
  EXPECT_FALSE(through_link->control & se_control::dacl_protected);
  auto on_target = query_path_security(target);
  ASSERT_TRUE(on_target.has_value());
  EXPECT_FALSE(on_target->is_reparse_point);
  EXPECT_TRUE(on_target->control & se_control::dacl_protected);
}

TEST_F(SecurityTest, OwnersReadAsSids) {
  ScopedEnv service("QUELBY_SERVICE_UID", std::to_string(test_service));
  fs::path mine = make_file("mine", 0600);
  ASSERT_EQ(::chown(mine.c_str(), test_account, test_account), 0);
  fs::path services = make_file("service", 0600);
  ASSERT_EQ(::chown(services.c_str(), test_service, 0), 0);
  fs::path link = dir_ / "link-to-mine";
  fs::create_symlink(mine, link);

  EXPECT_EQ(path_owner_sid_of(mine), account_sid());
  EXPECT_EQ(path_owner_sid_of(services), std::string(system_sid));
  // The link itself belongs to root, whatever its target's owner.
  EXPECT_EQ(path_owner_sid_of(link), std::string(administrators_sid));
  auto handle = open_no_follow(mine, FileAccess::read);
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(descriptor_owner_sid(handle->get()), account_sid());
  EXPECT_EQ(path_owner_sid_of(dir_ / "absent").error().code, win_error::file_not_found);
}

TEST_F(SecurityTest, FileIdentityNamesTheObjectNotThePath) {
  fs::path real = make_folder("real", 0755);
  fs::create_directory(real / "sub");
  fs::path link = dir_ / "junction";
  fs::create_directory_symlink(real, link);

  auto real_sub = query_file_identity(real / "sub");
  auto via_link = query_file_identity(link / "sub");
  auto dotted = query_file_identity(real / "sub" / ".." / "sub");
  ASSERT_TRUE(real_sub && via_link && dotted);
  EXPECT_EQ(*real_sub, *via_link);
  EXPECT_EQ(*real_sub, *dotted);

  // The link itself is its own object when it is the last component.
  auto link_itself = query_file_identity(link);
  auto real_itself = query_file_identity(real);
  ASSERT_TRUE(link_itself && real_itself);
  EXPECT_NE(*link_itself, *real_itself);
  EXPECT_EQ(link_itself->volume_serial, real_itself->volume_serial);

  auto opened = open_folder_no_follow(real);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(query_descriptor_identity(opened->get()), *real_itself);
}

TEST(ProcessAccountSidTest, IsComputedOncePerProcess) {
  ScopedEnv account("QUELBY_ACCOUNT_UID", std::to_string(test_account));
  auto first = process_account_sid();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, account_sid());
  ScopedEnv other("QUELBY_ACCOUNT_UID", std::to_string(test_account + 1));
  EXPECT_EQ(process_account_sid(), first);
}


TEST_F(SecurityTest, ADenyEntryTakesEffectAndReadsBackAsEnforced) {
  ScopedEnv account("QUELBY_ACCOUNT_UID", std::to_string(test_account));
  constexpr uid_t denied_account = 1001, member_of_users = 1002, anyone = 1003;
  const gid_t users = 100;
  const std::string denied_sid = std::string(account_sid_prefix) + std::to_string(denied_account);
  const std::string sddl = "D:P(D;;FA;;;" + denied_sid + ")(D;;FA;;;BU)(A;;FA;;;WD)";
  fs::path file = make_file("denied", 0600);
  ASSERT_TRUE(apply_protected_dacl(file, sddl).has_value());
  int fd = ::open(file.c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FileHandle object(fd);
  EXPECT_FALSE(account_can_read(fd, denied_account, {}));
  EXPECT_FALSE(account_can_read(fd, member_of_users, {users}));
  EXPECT_TRUE(account_can_read(fd, anyone, {}));
  EXPECT_EQ(posix_acl(file, ACL_TYPE_ACCESS),
            "user::rwx,user:1001:---,group::---,group:100:---,mask::rwx,other::rwx");
  auto security = query_path_security(file);
  ASSERT_TRUE(security && security->dacl);
  EXPECT_EQ(*security->dacl, *parse_sddl(sddl)->dacl);

  // Without the record the list is read from the ACL alone and still keeps the denied ones out.
  ASSERT_EQ(::removexattr(file.c_str(), recorded_dacl_xattr), 0);
  auto derived = query_path_security(file);
  ASSERT_TRUE(derived && derived->dacl);
  ASSERT_GE(derived->dacl->size(), 2u);
  EXPECT_EQ(derived->dacl->at(0), (AccessEntry{ace_type::access_denied, 0, access_right::file_all_access, denied_sid}));
  EXPECT_EQ(derived->dacl->at(1), (AccessEntry{ace_type::access_denied, 0, access_right::file_all_access, users_sid}));
}

TEST_F(SecurityTest, AnEntryWhoseSidHasLeadingZerosActsOnTheAccountItNames) {
  // A deny entry that named nobody would leave the file open to everyone the allow entry names.
  struct Case {
    std::string padded;
    std::string plain;
  };
  const Case cases[] = {
      {"D:P(D;;FA;;;S-1-1-00)(A;;FA;;;WD)", "D:P(D;;FA;;;WD)(A;;FA;;;WD)"},
      {"D:P(D;;FA;;;S-1-5-32-0545)(A;;FA;;;WD)", "D:P(D;;FA;;;BU)(A;;FA;;;WD)"},
      {"D:P(A;;FA;;;S-1-5-018)", "D:P(A;;FA;;;SY)"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.padded);
    fs::path padded = make_file("padded-" + std::to_string(index), 0600);
    fs::path plain = make_file("plain-" + std::to_string(index++), 0600);
    ASSERT_TRUE(apply_protected_dacl(padded, c.padded).has_value());
    ASSERT_TRUE(apply_protected_dacl(plain, c.plain).has_value());
    struct stat padded_st {}, plain_st {};
    ASSERT_EQ(::stat(padded.c_str(), &padded_st), 0);
    ASSERT_EQ(::stat(plain.c_str(), &plain_st), 0);
    EXPECT_EQ(padded_st.st_mode & 07777, plain_st.st_mode & 07777);
    EXPECT_EQ(posix_acl(padded, ACL_TYPE_ACCESS), posix_acl(plain, ACL_TYPE_ACCESS));
  }
}

TEST_F(SecurityTest, AGroupDenyReachesNamedAccountsAndOtherGroupsOfItsMembers) {
  // "nobody" (65534) is in the group "nogroup" only; a deny for that group must reach the account
  // even where an allow names it, as Windows checks every group of the token.
  ScopedEnv account("QUELBY_ACCOUNT_UID", std::to_string(test_account));
  group* nogroup = ::getgrnam("nogroup");
  if (nogroup == nullptr) GTEST_SKIP() << "this system has no group \"nogroup\"";
  const std::string group_sid = sid_for_gid(nogroup->gr_gid);
  const std::string nobody_sid = std::string(account_sid_prefix) + "65534";
  fs::path file = make_file("grouped", 0600);
  ASSERT_TRUE(apply_protected_dacl(file, "D:P(D;;FA;;;" + group_sid + ")(A;;FA;;;" + nobody_sid + ")(A;;FR;;;BU)")
                  .has_value());
  int fd = ::open(file.c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FileHandle object(fd);
  EXPECT_FALSE(account_can_read(fd, 65534, {nogroup->gr_gid}));
  // Someone in both listed groups keeps nothing the one group is denied.
  EXPECT_FALSE(account_can_read(fd, 1005, {nogroup->gr_gid, 100}));
}

TEST_F(SecurityTest, PropagationNeverLeavesTheTreeWhenAFolderIsSwappedForALink) {
  // A file outside the tree that must keep its owner-only access.
  fs::path outside = root() / "outside";
  fs::create_directories(outside);
  fs::path secret = outside / "secret";
  std::ofstream(secret) << "s";
  ::chmod(secret.c_str(), 0600);
  fs::path folder = make_folder("tree", 0755);
  fs::path sub = folder / "sub";
  fs::create_directory(sub);
  for (int i = 0; i < 20; ++i) std::ofstream(sub / ("f" + std::to_string(i))) << "x";
  fs::path swap = folder / "swap";
  fs::create_directory_symlink(outside, swap);

  // "sub" and "swap" trade places, folder and link, as fast as the system allows.
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
  });
  constexpr int rounds = 400;
  int escaped_at = -1;
  for (int r = 0; r < rounds && escaped_at < 0; ++r) {
    (void)apply_protected_dacl(folder, r % 2 ? "D:P(A;OICI;FA;;;WD)" : "D:P(A;OICI;FR;;;WD)");
    struct stat st{};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    if ((st.st_mode & 0777) != 0600 || posix_acl(secret, ACL_TYPE_ACCESS) != "user::rw-,group::---,other::---") {
      escaped_at = r;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(escaped_at, -1) << "the list reached a file outside the tree in round " << escaped_at;
  char buffer[256];
  EXPECT_LT(::getxattr(secret.c_str(), recorded_dacl_xattr, buffer, sizeof buffer), 0);
}

}  // namespace
}  // namespace quelby::platform
