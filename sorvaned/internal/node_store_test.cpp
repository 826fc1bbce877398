#include "sorvaned/internal/node_store.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/process_facts.hpp"
#include "sorvaned/internal/log.hpp"
#include "sorvaned/internal/pki.hpp"
#include "sorvaned/internal/securefile.hpp"
#include "testing/checked_signals.hpp"
#include "testing/eventually.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/forked_child.hpp"
#include "testing/kill_at_rename/kill_at_rename.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/special_files.hpp"
#include "testing/other_account.hpp"
#include "testing/paused_process.hpp"
#include "testing/sorvane_controller.hpp"
#include "testing/torn_files.hpp"
#include "testing/test_fork.hpp"

namespace quelby::sorvaned {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string read(const fs::path& path) { return testing::read_text_file(path); }

class NodeStore : public testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    realm_ = testing::NebulaRealm::create(root() / "realm", "10.42.0.0/16");
    key_ = *new_node_key();
    dir_ = trusted_root() / "Sorvane";
  }

  Bundle bundle(const std::string& ip = "10.42.0.7/16", const std::string& duration = "720h",
                const std::string& public_pem = "") {
    Bundle b;
    b.realm_id = "realm-1";
    b.node_id = "node-1";
    b.node_token = std::string(40, 't');
    b.mode = "managed";
    b.role = "host";
    b.address = ip.substr(0, ip.find('/'));
    b.lighthouses = std::vector<Endpoint>{{"lh", "10.42.0.1", "203.0.113.1", 4242, "quelby"}};
    b.relays = std::vector<Endpoint>{};
    b.ca_certificate_pem = realm_.ca_pem;
    b.certificate_pem = realm_.sign("node-1", ip, public_pem.empty() ? key_.public_pem : public_pem, duration);
    auto parsed = parse_certificate_pem(b.certificate_pem);
    b.certificate_expires_at = time_text(parsed->expires_at());
    b.fingerprint = parsed->fingerprint();
    b.profile = "pki:\n  ca: ca.crt\n  cert: host.crt\n  key: host.key\n";
    b.profile_hash = profile_hash(b.profile);
    b.profile_generation = 1;
    b.ca_generation = 1;
    return b;
  }

  // The controller's status of the enrolled node, carrying `profile` as its second generation.
  NodeStatus status_answer(const std::string& profile) {
    NodeStatus s;
    s.node_id = "node-1";
    s.realm_id = "realm-1";
    s.mode = "managed";
    s.role = "host";
    s.address = "10.42.0.7";
    s.profile = profile;
    s.profile_hash = profile_hash(profile);
    s.profile_generation = 2;
    return s;
  }

  Result<Metadata> enroll(const Bundle& b, std::string_view controller_ca = "") {
    return install_enrollment(dir_, "https://controller.example", controller_ca, key_.private_pem, b,
                              std::chrono::system_clock::now());
  }

  testing::NebulaRealm realm_;
  NodeKey key_;
  fs::path dir_;
};

TEST_F(NodeStore, EnrollmentWritesEveryFileAndNodeJsonLast) {
  auto m = enroll(bundle(), "-----BEGIN CERTIFICATE-----\n");
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->controller_ca, "controller-ca.crt");
  EXPECT_EQ(read(dir_ / "node.token"), std::string(40, 't') + "\n");
  auto loaded = load_metadata(dir_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->lighthouses->at(0).port, 4242);
  EXPECT_TRUE(loaded->relays && loaded->relays->empty());
  std::string text = read(dir_ / "node.json");
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"controller_url\""));
  EXPECT_EQ(text.find(std::string(40, 't')), std::string::npos);
  EXPECT_TRUE(validate_installed_profile(dir_));

  auto again = preflight_enrollment(dir_, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "refusing to overwrite existing node file " + (dir_ / "ca.crt").string());
}

TEST_F(NodeStore, BundleChecksComeBeforeAnyWrite) {
  struct Case {
    std::function<void(Bundle&)> change;
    std::string error;
  };
  const Case cases[] = {
      {[](Bundle& b) { b.node_token.clear(); }, "enrollment bundle did not contain a node token"},
      {[](Bundle& b) { b.node_id.clear(); }, "controller returned an incomplete node bundle"},
      {[](Bundle& b) { b.profile += "\n"; }, "controller profile hash does not match profile content"},
      {[](Bundle& b) {
         b.profile.clear();
         b.profile_hash = profile_hash("");
       },
       "profile is empty"},
      {[](Bundle& b) { b.certificate_expires_at.clear(); }, "controller returned a certificate without an expiry"},
      {[](Bundle& b) { b.ca_generation = 0; }, "controller returned invalid profile or CA generations"},
      {[](Bundle& b) { b.role = "Relay"; }, "controller returned an invalid role: unsupported node role \"Relay\""},
      {[](Bundle& b) { b.lighthouses->at(0).scope = "x"; }, "controller returned an invalid endpoint: invalid endpoint scope \"x\""},
      {[](Bundle& b) { b.address = "10.42.0.8"; }, "controller bundle address does not match the node certificate"},
      {[](Bundle& b) { b.ca_certificate_pem = " \n"; }, "parse CA certificate: "},
  };
  for (const auto& c : cases) {
    Bundle b = bundle();
    c.change(b);
    auto r = enroll(b);
    ASSERT_FALSE(r) << c.error;
    EXPECT_TRUE(r.error().text.starts_with(c.error)) << r.error().text;
    EXPECT_FALSE(fs::exists(dir_ / "ca.crt")) << c.error;
  }
}

TEST_F(NodeStore, RenewalKeepsAddressAndTrust) {
  ASSERT_TRUE(enroll(bundle()));
  auto renewed = install_renewal(dir_, std::chrono::system_clock::now(), bundle("10.42.0.7/16", "1440h"));
  ASSERT_TRUE(renewed) << renewed.error().text;
  auto moved = install_renewal(dir_, std::chrono::system_clock::now(), bundle("10.42.0.7/24"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text, "renewed certificate changes the node's overlay address");

  // A new CA is refused while the installed certificate is valid, accepted once it has expired.
  auto fresh = testing::NebulaRealm::create(root() / "fresh", "10.42.0.0/16", "fresh");
  Bundle other = bundle();
  other.ca_certificate_pem = fresh.ca_pem;
  other.certificate_pem = fresh.sign("node-1", "10.42.0.7/16", key_.public_pem);
  auto refused = install_renewal(dir_, std::chrono::system_clock::now(), other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "new CA trust bundle shares no CA with the installed one");
  auto later = install_renewal(dir_, std::chrono::system_clock::now() + 24h * 400, other);
  EXPECT_TRUE(later) << later.error().text;
}

TEST_F(NodeStore, ProfileStatusChecksWhatNodeJsonRecords) {
  ASSERT_TRUE(enroll(bundle()));
  NodeStatus s = status_answer("tun:\n  dev: sorvane0\n");
  s.relays = std::vector<Endpoint>{{"r1", "10.42.0.2", "", 0, "customer"}};
  auto m = install_profile_status(dir_, std::chrono::system_clock::now(), s);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->profile_generation, 2u);
  EXPECT_EQ(m->ca_generation, 1u);
  EXPECT_EQ(read(dir_ / "config.yml"), s.profile);

  for (auto change : std::vector<std::function<void(NodeStatus&)>>{[](NodeStatus& x) { x.role = "boss"; },
                                                                   [](NodeStatus& x) { x.address = "10.42.9.9"; },
                                                                   [](NodeStatus& x) { x.relays->at(0).port = 7; }}) {
    NodeStatus bad = s;
    change(bad);
    bad.profile = "tun:\n  dev: other0\n";
    bad.profile_hash = profile_hash(bad.profile);
    EXPECT_FALSE(install_profile_status(dir_, std::chrono::system_clock::now(), bad));
    EXPECT_EQ(read(dir_ / "config.yml"), s.profile);
  }
}

TEST_F(NodeStore, AProfileWithAliasesIsRefusedAndTheInstalledNodeStays) {
  Bundle refused_enrollment = bundle();
  refused_enrollment.profile = "pki: &a {blocklist: *a}";
  refused_enrollment.profile_hash = profile_hash(refused_enrollment.profile);
  auto first = enroll(refused_enrollment);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().text.starts_with("profile is not valid YAML: anchors and aliases are not allowed"))
      << first.error().text;
  EXPECT_FALSE(fs::exists(dir_ / "ca.crt"));

  ASSERT_TRUE(enroll(bundle()));
  const std::string profile = read(dir_ / "config.yml");
  const std::string metadata = read(dir_ / "node.json");
  const NodeStatus s = status_answer("pki: &a {blocklist: *a}");
  auto r = install_profile_status(dir_, std::chrono::system_clock::now(), s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("profile is not valid YAML: anchors and aliases are not allowed"));
  EXPECT_EQ(read(dir_ / "config.yml"), profile);
  EXPECT_EQ(read(dir_ / "node.json"), metadata);
  EXPECT_TRUE(validate_installed_profile(dir_));
}

TEST_F(NodeStore, TheControllersExpiryIsRecordedInTheNodesOwnTimeForm) {
  // The controller writes its expiry with a zero fraction; the node records it without one.
  Bundle sent = bundle();
  const std::string whole = sent.certificate_expires_at;
  ASSERT_TRUE(whole.ends_with("Z")) << whole;
  json wire = bundle_to_json(sent);
  wire["certificate_expires_at"] = whole.substr(0, whole.size() - 1) + ".000Z";
  auto received = bundle_from_json(wire);
  ASSERT_TRUE(received) << received.error().text;
  auto m = enroll(*received);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->certificate_expires_at, whole);
  EXPECT_EQ(json::parse(read(dir_ / "node.json"))["certificate_expires_at"], whole);
  fs::path status_file = root() / "status.json";
  ASSERT_TRUE(write_public_runtime_status(status_file, *m, RuntimeStatus{}));
  EXPECT_NE(read(status_file).find("\"certificate_expires_at\":\"" + whole + "\""), std::string::npos)
      << read(status_file);
}

// A set of node files cut short is put in place by the next reader of the state, in the state
// folder the daemon's arguments name: a device, a FIFO or a socket standing at a name of the set is
// refused, the reader says so naming it, and the node and the staged file stay. Before, the staged
// file was renamed over it.
TEST_F(NodeStore, AFileSetNeverReplacesADeviceAFifoOrASocket) {
  ASSERT_TRUE(enroll(bundle()));
  const fs::path ca = dir_ / "ca.crt";
  const std::string ca_text = read(ca);
  for (const std::string kind : quelby::testing::special_file_kinds) {
    SCOPED_TRACE(kind);
    std::ofstream(dir_ / ".staged-ca.crt", std::ios::trunc) << ca_text;
    ::chmod((dir_ / ".staged-ca.crt").c_str(), 0600);
    std::ofstream(dir_ / "install-set.json", std::ios::trunc) << R"({"files":["ca.crt"]})" << "\n";
    ::chmod((dir_ / "install-set.json").c_str(), 0600);
    fs::remove(ca);
    if (!quelby::testing::make_special_file(kind, ca)) GTEST_SKIP() << "this machine lets the test make no " << kind;
    const auto before = quelby::testing::node_at(ca);
    const auto finished = finish_node_file_set(dir_);
    ASSERT_FALSE(finished);
    EXPECT_NE(finished.error().text.find(ca.string()), std::string::npos) << finished.error().text;
    quelby::testing::expect_node_stays(ca, before);
    EXPECT_TRUE(fs::is_regular_file(dir_ / ".staged-ca.crt")) << "the staged file went";
  }
}

TEST_F(NodeStore, RetargetAndLoadRules) {
  ASSERT_TRUE(enroll(bundle()));
  auto m = retarget_controller(dir_, "https://new.example", "CA", std::chrono::system_clock::now());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->controller_url, "https://new.example");
  EXPECT_EQ(read(dir_ / "controller-ca.crt"), "CA");
  EXPECT_EQ(retarget_controller(dir_, "", "CA", {}).error().text, "controller URL is required");

  json v = json::parse(read(dir_ / "node.json"));
  v["version"] = 2;
  std::ofstream(dir_ / "node.json", std::ios::trunc) << v.dump();
  EXPECT_EQ(load_metadata(dir_).error().text, "decode node metadata: the record is incomplete or unsupported (" +
                                                  (dir_ / "node.json").string() + " is left as it is)");
}

TEST_F(NodeStore, SecureFilesAndFolders) {
  fs::path token = root() / "token";
  std::ofstream(token) << std::string(31, 'a') << "\n";
  EXPECT_EQ(load_token(token).error().text, "token file does not contain a valid token");
  std::ofstream(token, std::ios::trunc) << "  " << std::string(32, 'b') << " \n\n";
  EXPECT_EQ(*load_token(token), std::string(32, 'b'));

  ASSERT_TRUE(ensure_private_directory(dir_));
  ASSERT_TRUE(write_exclusive(dir_ / "x", "1", private_mode));
  auto twice = write_exclusive(dir_ / "x", "2", private_mode);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().text.starts_with("create " + (dir_ / "x").string() + ": open "));
  EXPECT_EQ(read(dir_ / "x"), "1");
  // Replacing swaps the name: a link at the target is replaced, never written through.
  fs::path outside = root() / "outside.txt";
  std::ofstream(outside) << "keep";
  fs::create_symlink(outside, dir_ / "status.json");
  ASSERT_TRUE(write_atomic(dir_ / "status.json", "{}", public_mode));
  EXPECT_EQ(read(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(dir_ / "status.json"));

  // A linked or foreign-owned target folder is moved aside and made anew.
  fs::path state = trusted_root() / "Other";
  fs::create_directories(root() / "elsewhere");
  fs::create_directory_symlink(root() / "elsewhere", state);
  ASSERT_TRUE(ensure_private_directory(state));
  EXPECT_FALSE(fs::is_symlink(state));
  int moved = 0;
  for (const auto& entry : fs::directory_iterator(trusted_root())) {
    if (entry.path().filename().string().starts_with("Other.untrusted-")) ++moved;
  }
  EXPECT_EQ(moved, 1);
  fs::path foreign = trusted_root() / "Foreign";
  fs::create_directory(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
  ASSERT_TRUE(ensure_private_directory(foreign));
  struct stat st{};
  ASSERT_EQ(::stat(foreign.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // Outside the trusted root a parent owned by another account is refused.
  fs::path shared = root() / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chown(shared.c_str(), 4242, 4242), 0);
  auto refused = ensure_private_directory(shared / "state");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "state directory parent " + shared.string() + " is owned by another account");

  // Every folder above counts, not only the parent: one owned by another account two levels up,
  // one that other accounts may write into without the sticky bit, and one reached through a link.
  fs::path theirs = root() / "theirs";
  fs::create_directories(theirs / "mine");
  ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
  auto above = ensure_private_directory(theirs / "mine" / "state");
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error().text, "state directory parent " + theirs.string() + " is owned by another account");
  auto status_above = ensure_public_directory(theirs / "mine" / "status");
  ASSERT_FALSE(status_above);
  EXPECT_NE(status_above.error().text.find(theirs.string() + " is owned by another account"), std::string::npos);
  fs::path open_folder = root() / "open";
  fs::create_directories(open_folder / "mine");
  ASSERT_EQ(::chmod(open_folder.c_str(), 0777), 0);
  auto writable = ensure_private_directory(open_folder / "mine" / "state");
  ASSERT_FALSE(writable);
  EXPECT_EQ(writable.error().text, "state directory parent " + open_folder.string() + " is writable by other accounts");
  ASSERT_EQ(::chmod(open_folder.c_str(), 01777), 0);
  EXPECT_TRUE(ensure_private_directory(open_folder / "mine" / "state"));
  // Write given to one other account by a named entry of the folder's ACL, and to the folder's
  // group, count as "writable by others" too; the mask taking write away again does not.
  fs::path named = root() / "named";
  fs::create_directories(named / "mine");
  ASSERT_EQ(std::system(("setfacl -m u:61082:rwx " + named.string()).c_str()), 0);
  auto named_refused = ensure_private_directory(named / "mine" / "state");
  ASSERT_FALSE(named_refused);
  EXPECT_EQ(named_refused.error().text, "state directory parent " + named.string() + " is writable by other accounts");
  ASSERT_EQ(std::system(("setfacl -m m::rx " + named.string()).c_str()), 0);
  EXPECT_TRUE(ensure_private_directory(named / "mine" / "state"));
  fs::path grouped = root() / "grouped";
  fs::create_directories(grouped / "mine");
  ASSERT_EQ(::chown(grouped.c_str(), 0, 100), 0);
  ASSERT_EQ(::chmod(grouped.c_str(), 0775), 0);
  auto group_refused = ensure_private_directory(grouped / "mine" / "state");
  ASSERT_FALSE(group_refused);
  EXPECT_EQ(group_refused.error().text, "state directory parent " + grouped.string() + " is writable by other accounts");
  fs::create_directory_symlink(theirs / "mine", root() / "link");
  auto linked = ensure_private_directory(root() / "link" / "state");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text, "state directory parent " + theirs.string() + " is owned by another account");
}

// The folders sorvaned makes above a state folder outside its trusted root get their mode whatever
// the umask it was started with: under an open one they came out every account's and the daemon
// then refused its own state folder for good. Made in a forked child under umask 000, the folders
// are 0755 and the daemon's; the state folder is taken (again from the test process) and a link on
// the way held in a folder every account may change is refused by the same walk, naming the folder.
TEST_F(NodeStore, FoldersMadeUnderAnOpenUmaskAreTheDaemonsAndAreTaken) {
  const fs::path state = root() / "made" / "under" / "state";
  const int made = testing::run_in_forked_child([] { return true; }, [&] {
    ::umask(0);
    return ensure_private_directory(state) ? 0 : 1;
  });
  ASSERT_EQ(made, 0);
  for (const fs::path& folder : {root() / "made", root() / "made" / "under"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
  EXPECT_TRUE(ensure_private_directory(state));
  const fs::path open_holder = root() / "open-holder";
  fs::create_directories(open_holder);
  ASSERT_EQ(::chmod(open_holder.c_str(), 0777), 0);
  fs::create_directory_symlink(root() / "made", open_holder / "link");
  auto linked = ensure_private_directory(open_holder / "link" / "under" / "state");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text, "state directory parent " + open_holder.string() + " is writable by other accounts");
}

// A folder that cannot be flushed after the new name went in fails the write, as the platform's
// writer does: the name may not survive a power loss, so nothing is answered as stored.
// A state folder one process is making is never found by another before its protected list is on
// it: the other took it for a folder others may have written and moved it aside from under the first
// (two enrolments at once, one of them left without its record and key).
// A process that makes `dir`, forked and held at the folder's list (its first access change,
// through the descriptor's /proc name), as a process the scheduler stopped right there. The test
// kills it; `raw` is its wait status then.
struct HeldMaker {
  pid_t pid = -1;
  bool held = false;
  // What the maker told when it ran through, never held (said with a failed hold).
  std::shared_ptr<testing::RunThroughNote> note = std::make_shared<testing::RunThroughNote>();
  std::string said;
  int raw = 0;
  void kill() {
    if (pid <= 0) return;
    quelby::testing::signal_own_child(pid, SIGKILL);
    ::waitpid(pid, &raw, 0);
    pid = -1;
  }
};

HeldMaker maker_held_at_its_folders_list(const fs::path& dir, const std::function<bool()>& its_folder_shows) {
  HeldMaker maker;
  maker.pid = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (maker.pid == 0) {
    maker.note->take_in_child();
    testing::arm_file_fault({.nth = 1, .text = "", .modes = true, .hold = true});
    testing::tell_run_through(ensure_private_directory(dir));
    ::_exit(0);
  }
  if (maker.pid > 0) maker.held = testing::eventually(its_folder_shows);
  maker.said = maker.held ? std::string() : maker.note->said();
  return maker;
}

TEST_F(NodeStore, AFolderAnotherProcessIsMakingIsNotMovedAsideFromUnderIt) {
  const fs::path parent = dir_.parent_path();
  auto folders = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(parent, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(dir_.filename().string())) names.push_back(name);
    }
    return names;
  };
  ASSERT_TRUE(ensure_private_directory(parent));
  auto maker = maker_held_at_its_folders_list(dir_, [&] { return !folders().empty(); });
  ASSERT_GT(maker.pid, 0);
  auto made = ensure_private_directory(dir_);
  maker.kill();
  ASSERT_TRUE(maker.held) << "the maker never reached its folder; " << maker.said;
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_TRUE(WIFSIGNALED(maker.raw)) << "the maker was not held at the folder's list";
  for (const auto& name : folders()) EXPECT_EQ(name.find(".untrusted-"), std::string::npos) << name;
}

// A maker killed between making its folder under a name of its own and renaming it in leaves that
// folder beside the place: the next maker sweeps it once its maker is gone, and leaves one whose
// maker still runs.
TEST_F(NodeStore, AFolderAKilledMakerLeftUnderItsOwnNameIsSweptByTheNext) {
  const fs::path parent = dir_.parent_path();
  ASSERT_TRUE(ensure_private_directory(parent));
  auto left = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(parent, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(dir_.filename().string() + ".new-")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  // Its rename into place is the first rename to the folder's name.
  ASSERT_TRUE(testing::run_killed_at_rename(1, dir_.string(), [&] { testing::tell_run_through(ensure_private_directory(dir_)); }))
      << "the maker was not killed at its rename";
  ASSERT_EQ(left().size(), 1u);
  ASSERT_FALSE(fs::exists(dir_));
  // One whose maker runs is that maker's to finish.
  testing::PausedProcess maker;
  ASSERT_GT(maker.pid, 0);
  const std::string running =
      dir_.filename().string() + ".new-" + std::to_string(maker.shown()) + ".7";
  ASSERT_TRUE(fs::create_directory(parent / running));

  auto made = ensure_private_directory(dir_);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(left(), std::vector<std::string>{running});
}

// The names in `folder` that begin with `prefix`, in order.
std::vector<std::string> names_beginning(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A maker killed before its rename left its staged folder beside the state folder for good once
// another maker had put the folder in place: nothing made that folder again, and only a make swept.
// The next process that takes the way to the state (the daemon at its start, each command) sweeps
// it; one whose id a process that began at another start now holds goes too, and one whose maker
// still runs is that maker's to finish, however old its last change reads.
TEST_F(NodeStore, AFolderAKilledMakerLeftBesideAFolderInPlaceIsSweptByTheNextProcess) {
  ASSERT_TRUE(ensure_private_directory(dir_));
  const std::string prefix = dir_.filename().string() + ".new-";
  const fs::path parent = dir_.parent_path();
  // The folder is out of its place while the killed maker runs, as when two makers race: the other
  // one's folder comes in after.
  const fs::path other_makers = dir_.string() + ".other";
  ASSERT_EQ(::rename(dir_.c_str(), other_makers.c_str()), 0);
  ASSERT_TRUE(testing::run_killed_at_rename(1, dir_.string(), [&] { testing::tell_run_through(ensure_private_directory(dir_)); }))
      << "the maker was not killed at its rename";
  ASSERT_EQ(::rename(other_makers.c_str(), dir_.c_str()), 0);
  ASSERT_EQ(names_beginning(parent, prefix).size(), 1u);

  testing::PausedProcess later;
  ASSERT_GT(later.pid, 0);
  const fs::path reused = parent / (prefix + testing::writer_tag(later.shown(), true) + ".9");
  ASSERT_TRUE(fs::create_directory(reused));
  testing::PausedProcess maker;
  ASSERT_GT(maker.pid, 0);
  // Its last change reads an hour old, as after a step of the wall clock forward: its maker runs.
  const std::string running = prefix + testing::writer_tag(maker.shown()) + ".7";
  ASSERT_TRUE(fs::create_directory(parent / running));
  ASSERT_TRUE(testing::changed_an_hour_ago(parent / running));

  const int written = testing::run_in_forked_child([] { return true; }, [&] {
    return write_atomic(dir_ / "status.json", "{}", public_mode) ? 0 : 1;
  });
  ASSERT_EQ(written, 0);
  EXPECT_EQ(names_beginning(parent, prefix), std::vector<std::string>{running});
}

// A folder on the way to the state may sit in a shared folder (sticky, open to every account, as
// /tmp): another account's names there shaped as a maker's staged folder, of a writer that is gone
// or of one whose id a later process took, are none of this account's makers' and stay (before, root removed
// another account's folder, and paid for each of its names at every start); a leftover of this
// account's own there still goes.
TEST_F(NodeStore, AnotherAccountsNamesBesideAFolderOnTheWayStayAndItsOwnLeftoverGoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's names are planted only by root";
  const fs::path shared = root() / "shared";
  ASSERT_TRUE(fs::create_directories(shared));
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  testing::let_every_account_search(shared);
  const fs::path state = shared / "state";
  const std::string prefix = "state.new-";
  pid_t gone = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  testing::PausedProcess theirs;
  ASSERT_GT(theirs.pid, 0);
  const std::string their_gone = prefix + std::to_string(gone) + ".1";
  const std::string their_reused = prefix + testing::writer_tag(theirs.shown(), true) + ".2";
  ASSERT_TRUE(testing::plant_as_account(testing::other_account_uid, testing::Planted::file, shared / their_gone, "mine"));
  ASSERT_TRUE(
      testing::plant_as_account(testing::other_account_uid, testing::Planted::file, shared / their_reused, "mine"));
  const std::string own_gone = prefix + std::to_string(gone) + ".3";
  ASSERT_TRUE(fs::create_directory(shared / own_gone));

  const int made = testing::run_in_forked_child([] { return true; }, [&] {
    return ensure_private_directory(state) ? 0 : 1;
  });
  ASSERT_EQ(made, 0);
  std::vector<std::string> stay = {their_gone, their_reused};
  std::sort(stay.begin(), stay.end());
  EXPECT_EQ(names_beginning(shared, prefix), stay);
}

// The daemon's temporaries go through the platform's one sweep: one a writer killed at its rename
// left goes, as does one whose id a process that began at another start holds; this process's own
// stay (its other threads write them meanwhile), as do those of a writer that still runs, however
// old their last change reads.
TEST_F(NodeStore, TheDaemonsTemporariesOfWritersThatAreGoneAreSweptAndItsOwnKept) {
  ASSERT_TRUE(ensure_private_directory(dir_));
  const std::string prefix = ".sorvane-file-";
  ASSERT_TRUE(testing::run_killed_at_rename(1, (dir_ / "status.json").string(), [&] {
    testing::tell_run_through(write_atomic(dir_ / "status.json", "{}", public_mode));
  })) << "the writer was not killed at its rename";
  ASSERT_EQ(names_beginning(dir_, prefix).size(), 1u);
  testing::PausedProcess later;
  ASSERT_GT(later.pid, 0);
  const fs::path reused = dir_ / (prefix + testing::writer_tag(later.shown(), true) + "-9");
  std::ofstream(reused) << "x";
  testing::PausedProcess writer;
  ASSERT_GT(writer.pid, 0);
  // Its last change reads an hour old, as after a step of the wall clock forward: its writer runs.
  const std::string running = prefix + testing::writer_tag(writer.shown()) + "-7";
  std::ofstream(dir_ / running) << "x";
  ASSERT_TRUE(testing::changed_an_hour_ago(dir_ / running));
  const std::string own = prefix + std::to_string(quelby::platform::this_process_id_as_proc_shows_it()) + "-5";
  std::ofstream(dir_ / own) << "x";
  ASSERT_TRUE(testing::changed_an_hour_ago(dir_ / own));

  remove_abandoned_temporaries(dir_);
  std::vector<std::string> stay = {running, own};
  std::sort(stay.begin(), stay.end());
  EXPECT_EQ(names_beginning(dir_, prefix), stay);
}

TEST_F(NodeStore, AFolderFlushThatFailsFailsTheWrite) {
  ASSERT_TRUE(ensure_private_directory(dir_));
  const std::string folder_text = dir_.filename().string() + "$";
  struct Case {
    const char* name;
    std::function<Status(const std::string&)> write;
  };
  const std::vector<Case> cases = {
      {"replaced", [&](const std::string& bytes) { return write_atomic(dir_ / "status.json", bytes, public_mode); }},
      {"created", [&](const std::string& bytes) { return write_exclusive(dir_ / ("new-" + bytes), bytes, private_mode); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto steps = testing::count_file_steps(folder_text, [&] { ASSERT_TRUE(c.write("1")); });
    const int sync = testing::first_step_of_kind(steps, testing::FileStepKind::sync);
    ASSERT_GT(sync, 0);
    Status written;
    {
      testing::FileFaultScope fault({.nth = sync, .text = folder_text, .error = EIO});
      written = c.write("2");
      EXPECT_EQ(testing::file_faults_fired(), 1);
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text, "sync " + dir_.string() + ": " + platform::os_error_from_errno(EIO).text());
  }
  EXPECT_FALSE(fs::exists(dir_ / "new-2"));
}

// A process killed while it made the folder under its own name leaves that name behind; the next
// one that makes the folder takes it away, so kills never pile folders up beside the state folder.
TEST_F(NodeStore, AFolderAKilledMakerLeftUnderItsOwnNameIsTakenAway) {
  const fs::path parent = dir_.parent_path();
  auto leftovers = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(parent, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(dir_.filename().string() + ".new-")) names.push_back(name);
    }
    return names;
  };
  ASSERT_TRUE(ensure_private_directory(parent));
  auto maker = maker_held_at_its_folders_list(dir_, [&] { return !leftovers().empty(); });
  ASSERT_GT(maker.pid, 0);
  maker.kill();
  ASSERT_TRUE(maker.held) << "the maker never reached its folder; " << maker.said;
  auto made = ensure_private_directory(dir_);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(leftovers(), std::vector<std::string>()) << "a killed maker's folder was left beside the state folder";
}

// A state folder left open to others (a careless administrator, a restore) may hold what another
// account put there, a profile renamed over the node's among it: the folder goes aside whole and is
// made anew, and a node file another account owns is never read, wherever it sits.
TEST_F(NodeStore, WhatAnotherAccountPutInTheStateFolderIsNeverRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to write as a second account";
  ASSERT_TRUE(enroll(bundle()));
  ASSERT_TRUE(validate_installed_profile(dir_));
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  for (fs::path folder = dir_; folder != root(); folder = folder.parent_path()) ::chmod(folder.c_str(), 0755);
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  const std::string planted = "pki:\n  ca: ca.crt\n  cert: host.crt\n  key: host.key\nlisten:\n  port: 4999\n";
  ASSERT_EQ(testing::run_as_account(testing::other_account_uid, [&] {
              const fs::path mine = dir_ / "planted.yml";
              std::ofstream(mine) << planted;
              return ::rename(mine.c_str(), (dir_ / node_file::profile).c_str()) == 0 ? 0 : 1;
            }),
            0);
  // The file itself: refused for its owner.
  auto refused = validate_installed_profile(dir_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("read installed profile"), std::string::npos) << refused.error().text;

  // The folder: aside with what is in it, and a fresh one in its place.
  ASSERT_TRUE(ensure_private_directory(dir_));
  struct stat st {};
  ASSERT_EQ(::lstat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IWOTH, 0u);
  EXPECT_FALSE(fs::exists(dir_ / node_file::profile));
  int moved = 0;
  for (const auto& entry : fs::directory_iterator(dir_.parent_path())) {
    if (entry.path().filename().string().starts_with("Sorvane.untrusted-")) {
      ++moved;
      EXPECT_EQ(read(entry.path() / node_file::profile), planted);
    }
  }
  EXPECT_EQ(moved, 1);
}

// A node file refused (one every account may write, here) is named with the cause, whichever
// reader refused it: the administrator reading the error can tell which file to look at. Put right
// again, it reads as before.
TEST_F(NodeStore, ARefusedNodeFileIsNamedWithTheCause) {
  ASSERT_TRUE(enroll(bundle()));
  struct Case {
    const char* file;
    std::function<std::string()> refusal;
  };
  auto text_of = [](const auto& result) { return result ? std::string() : result.error().text; };
  const Case cases[] = {
      {node_file::metadata, [&] { return text_of(load_metadata(dir_)); }},
      {node_file::certificate, [&] { return text_of(installed_certificate_expired(dir_, std::chrono::system_clock::now())); }},
      {node_file::profile, [&] { return text_of(validate_installed_profile(dir_)); }},
      {node_file::token, [&] { return text_of(load_node_token(dir_)); }},
  };
  const std::string cause = platform::os_error_from_code(platform::win_error::access_denied).text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path file = dir_ / c.file;
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    const std::string said = c.refusal();
    EXPECT_NE(said.find(cause + ": " + file.string()), std::string::npos) << said;
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    EXPECT_EQ(c.refusal(), "");
  }
}

TEST_F(NodeStore, APlainAccountReadsTheStatusFileButNotTheNodeFiles) {
  ASSERT_TRUE(enroll(bundle()));
  Metadata m = *load_metadata(dir_);
  RuntimeStatus s;
  s.sorvane_version = "v0.1.36";
  s.nebula_version = "1.12.0";
  s.path = "disconnected";
  s.reported_at = "2026-12-17T10:00:00Z";
  ASSERT_TRUE(write_public_runtime_status(dir_ / "status.json", m, s));
  std::string text = read(dir_ / "status.json");
  EXPECT_TRUE(text.starts_with("{\"schema_version\":1,\"backend\":\"sorvane\",\"connected\":false,"));
  EXPECT_TRUE(text.ends_with("\"updated_at\":\"2026-12-17T10:00:00Z\"}\n"));
  for (const char* absent : {"relay_id", "last_handshake_at", "rtt_ms", "packet_loss_percent", "sanitized_error", "peer_paths",
                             "boot_id"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
  EXPECT_TRUE(write_public_runtime_status("", m, s));

  // The test's own machine root is private; let everyone pass through it as the system folders do.
  ASSERT_EQ(::chmod(root().c_str(), 0711), 0);
  struct group* users = ::getgrnam("users");
  ASSERT_NE(users, nullptr);
  gid_t users_gid = users->gr_gid;
  pid_t child = quelby::testing::fork_test_child(quelby::testing::ChildRuns::test_code);
  if (child == 0) {
    if (::setgroups(1, &users_gid) != 0 || ::setgid(users_gid) != 0 || ::setuid(4242) != 0) ::_exit(10);
    int status_fd = ::open((dir_ / "status.json").c_str(), O_RDONLY);
    int node_fd = ::open((dir_ / "node.json").c_str(), O_RDONLY);
    int list_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ::_exit(status_fd >= 0 && node_fd < 0 && list_fd < 0 ? 0 : 11);
  }
  int raw = 0;
  ASSERT_EQ(::waitpid(child, &raw, 0), child);
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << WEXITSTATUS(raw);
}

// The files a renewal replaces, as they are on disk.
struct NodeSet {
  std::string ca, certificate, profile, metadata;
  bool operator==(const NodeSet&) const = default;
};

NodeSet node_set(const fs::path& dir) {
  return {read(dir / "ca.crt"), read(dir / "host.crt"), read(dir / "config.yml"), read(dir / "node.json")};
}

// What a step of a replacement may leave behind only while it runs.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".sorvane-file-") || name.starts_with(".staged-") || name == "install-set.json") found.push_back(name);
  }
  return found;
}

class NodeStoreRenewal : public NodeStore {
 protected:
  // A renewal whose profile has grown past one page, so that each of its files needs space of its own.
  Bundle grown_renewal() {
    Bundle b = bundle("10.42.0.7/16", "1440h");
    b.profile = "pki:\n  ca: ca.crt\n  cert: host.crt\n  key: host.key\n# " + std::string(9000, 'p') + "\n";
    b.profile_hash = profile_hash(b.profile);
    b.profile_generation = 2;
    return b;
  }

  // Whether the installed files are the whole new set.
  bool is_new_set(const NodeSet& set, const Bundle& b) {
    return set.certificate == b.certificate_pem && set.profile == b.profile &&
           json::parse(set.metadata)["fingerprint"] == b.fingerprint;
  }
};

// A renewal on a disk that fills up at any of its file steps leaves the earlier set byte for byte,
// with a clear cause and nothing behind; with the space back it succeeds.
TEST_F(NodeStoreRenewal, AFullDiskAtAnyStepKeepsTheEarlierSet) {
  if (!testing::machine_can(testing::private_mount_namespace)) GTEST_SKIP() << testing::no_private_mount_namespace;
  const Bundle renewal = grown_renewal();
  const Bundle first = bundle();
  const fs::path report = root() / "levels.txt";
  int code = testing::run_in_forked_child(testing::private_mount_namespace, [&]() -> int {
    std::ofstream out(report);
    int failures = 0;
    int refused_levels = 0;
    for (size_t free_pages = 0; free_pages <= 12; ++free_pages) {
      testing::SmallDisk disk(trusted_root(), 1 << 20);
      if (!disk.mounted()) return 20;
      if (!install_enrollment(dir_, "https://controller.example", "", key_.private_pem, first,
                              std::chrono::system_clock::now())) {
        return 21;
      }
      const NodeSet before = node_set(dir_);
      disk.leave_free(free_pages);
      auto renewed = install_renewal(dir_, std::chrono::system_clock::now(), renewal);
      const NodeSet after = node_set(dir_);
      auto left = leftovers(dir_);
      out << free_pages << " pages: " << (renewed ? std::string("renewed") : renewed.error().text) << "\n";
      bool sound = renewed ? is_new_set(after, renewal)
                           : after == before && renewed.error().text.find("There is not enough space on the disk.") !=
                                                    std::string::npos;
      if (!renewed) ++refused_levels;
      if (!sound || !left.empty()) {
        out << "  unsound: set " << (after == before ? "old" : is_new_set(after, renewal) ? "new" : "mixed")
            << ", leftovers " << left.size() << "\n";
        ++failures;
      }
      disk.free_all();
      auto again = install_renewal(dir_, std::chrono::system_clock::now(), renewal);
      if (!again || !is_new_set(node_set(dir_), renewal) || !leftovers(dir_).empty()) {
        out << "  the renewal with space back: " << (again ? std::string("wrong files") : again.error().text) << "\n";
        ++failures;
      }
    }
    // The walk reached both ends: refused on a full disk, done with room.
    if (refused_levels == 0 || refused_levels > 12) ++failures;
    return failures == 0 ? 0 : 1;
  });
  EXPECT_EQ(code, 0) << read(report);
}

// A renewal killed at any of its renames leaves either set whole once the state is next read.
TEST_F(NodeStoreRenewal, AKillAtAnyRenameLeavesOneWholeSet) {
  const Bundle renewal = grown_renewal();
  int killed_steps = 0;
  // A round past the last step runs through; the walk, not each round, must have killed.
  testing::KillWalk kill_walk;
  for (int nth = 1; nth <= 12; ++nth) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    ASSERT_TRUE(enroll(bundle()));
    const NodeSet before = node_set(dir_);
    bool killed = testing::run_killed_at_rename(nth, dir_.string() + "/", [&] {
      testing::tell_run_through(install_renewal(dir_, std::chrono::system_clock::now(), renewal));
    }, kill_walk);
    if (killed) ++killed_steps;
    auto m = load_metadata(dir_);
    ASSERT_TRUE(m) << nth << ": " << m.error().text;
    const NodeSet after = node_set(dir_);
    EXPECT_TRUE(after == before || is_new_set(after, renewal)) << "rename " << nth << " left a mixed set";
    EXPECT_EQ(leftovers(dir_), std::vector<std::string>{}) << "rename " << nth;
    if (!killed) {
      EXPECT_TRUE(is_new_set(after, renewal)) << nth;
    }
  }
  // Four staged files, the marker and four moves into place.
  EXPECT_EQ(killed_steps, 9);
}

// A PEM block behind a header line, which the engine's own reader would take, is refused at
// enrolment and in a status answer; what is installed is the re-encoded certificates alone, as the
// engine's nebula-cert reads them back.
TEST_F(NodeStore, HiddenPemBlocksAreRefusedAndInstalledCertificatesAreReencoded) {
  fs::path wide = root() / "wide";
  fs::create_directories(wide);
  testing::run_tool({"/usr/bin/nebula-cert", "ca", "-name", "wide", "-out-crt", (wide / "ca.crt").string(), "-out-key",
                     (wide / "ca.key").string()});
  const std::string wide_ca = read(wide / "ca.crt");
  testing::run_tool({"/usr/bin/nebula-cert", "sign", "-ca-crt", (wide / "ca.crt").string(), "-ca-key",
                     (wide / "ca.key").string(), "-name", "node-1", "-ip", "1.2.3.4/1", "-groups", "role:coordinator",
                     "-out-crt", (wide / "n.crt").string(), "-out-key", (wide / "n.key").string()});
  const std::string wide_node = read(wide / "n.crt");
  auto behind_header = [](const std::string& pem) {
    auto line = pem.find('\n') + 1;
    return pem.substr(0, line) + "Comment: x\n\n" + pem.substr(line);
  };
  Bundle hidden_ca = bundle();
  hidden_ca.ca_certificate_pem = behind_header(wide_ca) + realm_.ca_pem;
  Bundle hidden_node = bundle();
  hidden_node.certificate_pem = behind_header(wide_node) + hidden_node.certificate_pem;
  Bundle text_between = bundle();
  text_between.ca_certificate_pem = realm_.ca_pem + "x\n" + wide_ca;
  for (const Bundle* b : {&hidden_ca, &hidden_node, &text_between}) {
    auto r = enroll(*b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.find("PEM ") != std::string::npos) << r.error().text;
    EXPECT_FALSE(fs::exists(dir_ / "ca.crt"));
  }

  // A trust bundle with CR LF line ends and blanks around its blocks is installed in the form the
  // engine writes.
  Bundle loose = bundle();
  std::string crlf;
  for (char c : realm_.ca_pem) crlf += c == '\n' ? std::string("  \r\n") : std::string(1, c);
  loose.ca_certificate_pem = "\n\n" + crlf + "\n";
  ASSERT_TRUE(enroll(loose));
  EXPECT_EQ(read(dir_ / "ca.crt"), realm_.ca_pem);
  json printed = json::parse(testing::run_tool({"/usr/bin/nebula-cert", "print", "-json", "-path", (dir_ / "ca.crt").string()}));
  EXPECT_EQ(printed["details"]["ips"], json::array({"10.42.0.0/16"}));
  EXPECT_EQ(printed["details"]["isCa"], true);

  // Through a status answer: the hidden unconstrained CA is refused and ca.crt stays.
  const std::string installed = read(dir_ / "ca.crt");
  NodeStatus s = status_answer(loose.profile);
  s.ca_trust_bundle_pem = behind_header(wide_ca) + realm_.ca_pem;
  auto refused = install_profile_status(dir_, std::chrono::system_clock::now(), s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "parse CA trust bundle: PEM block holds headers or text that is not base64 (line 2)");
  EXPECT_EQ(read(dir_ / "ca.crt"), installed);
  s.ca_trust_bundle_pem = crlf + wide_ca;
  auto unconstrained = install_profile_status(dir_, std::chrono::system_clock::now(), s);
  ASSERT_FALSE(unconstrained);
  EXPECT_EQ(unconstrained.error().text, "CA trust bundle contains an unconstrained CA");
  s.ca_trust_bundle_pem = crlf;
  ASSERT_TRUE(install_profile_status(dir_, std::chrono::system_clock::now(), s));
  EXPECT_EQ(read(dir_ / "ca.crt"), realm_.ca_pem);
  json node = json::parse(testing::run_tool({"/usr/bin/nebula-cert", "print", "-json", "-path", (dir_ / "host.crt").string()}));
  EXPECT_EQ(node["details"]["ips"], json::array({"10.42.0.7/16"}));
}

// Every file of the state folder with its bytes, but the lock the node files are replaced under.
std::map<std::string, std::string> state_files(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name != ".node-files.lock") files[name] = read(entry.path());
  }
  return files;
}

// A node file that does not read is never taken for none: every operation that replaces node files
// refuses before it writes, names the file when it is a record of the daemon's, and leaves the
// whole state folder byte for byte.
TEST_F(NodeStore, ATornNodeFileStopsEveryReplacementAndIsLeftAsItIs) {
  const NodeStatus status = status_answer("tun:\n  dev: sorvane0\n");
  const auto now = std::chrono::system_clock::now();
  struct Operation {
    const char* what;
    std::function<Result<Metadata>()> run;
  };
  const Operation operations[] = {
      {"load", [&]() { return load_metadata(dir_); }},
      {"renewal",
       [&]() { return install_renewal(dir_, now, bundle("10.42.0.7/16", "1440h")); }},
      {"profile bundle",
       [&]() {
         return install_profile_bundle(dir_, status.profile, status.profile_hash, "", 2, 0, now);
       }},
      {"profile status", [&]() { return install_profile_status(dir_, now, status); }},
      {"retarget", [&]() { return retarget_controller(dir_, "https://new.example", "CA", now); }},
  };
  struct File {
    const char* name;
    std::string another_shape;
    bool named;  // a record of the daemon's, named in the refusal
  };
  ASSERT_TRUE(enroll(bundle()));
  const std::string certificate = read(dir_ / "host.crt");
  const File files[] = {
      {"node.json", R"({"version":1,"node_id":7})", true},
      {"install-set.json", R"({"files":["config.yml","passwd"]})", true},
      {"host.crt", "-----BEGIN NEBULA CERTIFICATE-----\nAAAA\n-----END NEBULA CERTIFICATE-----\n", false},
      {"host.key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", false},
  };
  for (const auto& file : files) {
    const std::string name = file.name;
    const std::string whole = name == "install-set.json" ? R"({"files":["config.yml","node.json"]})"
                              : name == "host.crt"       ? certificate
                                                         : read(dir_ / file.name);
    for (const auto& torn : testing::torn_files(whole, file.another_shape)) {
      for (const auto& operation : operations) {
        // Loading and retargeting never read the certificate; only a renewal reads the key.
        const std::string what = operation.what;
        if (name == "host.crt" && (what == "load" || what == "retarget")) continue;
        if (name == "host.key" && what != "renewal") continue;
        std::error_code ec;
        fs::remove_all(dir_, ec);
        ASSERT_TRUE(enroll(bundle()));
        const fs::path path = dir_ / file.name;
        ASSERT_TRUE(write_atomic(path, torn.bytes, private_mode));
        // What a replacement staged before its marker was cut short.
        if (file.name == std::string("install-set.json")) {
          ASSERT_TRUE(write_atomic(dir_ / ".staged-config.yml", "staged", private_mode));
        }
        const auto before = state_files(dir_);
        auto done = operation.run();
        const std::string where = std::string(file.name) + ", " + torn.what + ", " + operation.what;
        ASSERT_FALSE(done) << where;
        if (file.named) {
          EXPECT_NE(done.error().text.find(path.string() + " is left as it is"), std::string::npos) << where << ": " << done.error().text;
          EXPECT_EQ(done.error().kind, ErrorKind::torn_file) << where;
        }
        EXPECT_EQ(state_files(dir_), before) << where;
      }
    }
  }
}

class NodeStoreKeptAnswer : public NodeStore {
 protected:
  // An enrolment whose controller answer is kept and whose node files are not all installed yet.
  PendingEnrollment kept_answer() {
    auto p = begin_enrollment(dir_, "https://controller.example", "", std::string(40, 'g'));
    EXPECT_TRUE(p) << p.error().text;
    Bundle b = bundle("10.42.0.7/16", "720h", p->public_key_pem);
    EXPECT_TRUE(keep_enrollment_answer(dir_, *p, b));
    return *p;
  }

  // node.json as the enrolment writes it.
  std::string whole_record() {
    PendingEnrollment p = kept_answer();
    EXPECT_TRUE(finish_enrollment(dir_, p, std::chrono::system_clock::now()));
    std::string whole = read(dir_ / "node.json");
    std::error_code ec;
    fs::remove_all(dir_, ec);
    return whole;
  }

  // host.key as an enrolment makes it.
  std::string read_whole_key() {
    EXPECT_TRUE(begin_enrollment(dir_, "https://controller.example", "", std::string(40, 'g')));
    std::string whole = read(dir_ / "host.key");
    std::error_code ec;
    fs::remove_all(dir_, ec);
    return whole;
  }

  // What a crash while node.json was written leaves (its earlier files whole, or cut short too).
  void tear_the_last_write(const std::string& bytes) {
    ASSERT_TRUE(write_atomic(dir_ / "node.json", bytes, private_mode));
    ASSERT_TRUE(write_atomic(dir_ / "config.yml", "pki:\n  ca: ca", private_mode));
  }
};

// An enrolment cut short while it wrote node.json, its last file, or one whose node.json another
// build left, finishes from the kept answer: the torn node.json is kept aside as node.json.torn and a
// whole one installed, where before every later run refused it for ever with the grant spent.
// The state folder is the one the daemon's arguments name: a device, a FIFO or a socket at one of
// the node's fixed names (put there by hand, or by another account while the folder was open to it)
// is never removed as if it were a node file. The step that would remove it refuses, naming it, or
// (where the step's answer must stand, as a kept answer's) goes on and leaves it.
TEST_F(NodeStoreKeptAnswer, ADeviceAFifoOrASocketAtANodeFilesNameIsNeverRemoved) {
  const std::string url = "https://controller.example";
  const std::string grant(40, 'k');
  auto begin = [&] { return begin_enrollment(dir_, url, "", grant); };
  struct Case {
    const char* what;
    const char* name;
    std::function<void()> before;
    std::function<std::string()> step;  // the refusal, if any
    bool refuses = true;                 // false where the step goes on and leaves what stands there
  };
  auto refusal = [](const auto& result) { return result ? std::string() : result.error().text; };
  const Case cases[] = {
      {"the space an enrolment holds", node_file::enrollment_reserve, [&] { ASSERT_TRUE(ensure_private_directory(dir_)); },
       [&] { return refusal(begin()); }},
      {"the controller CA an enrolment without one drops", node_file::controller_ca,
       [&] { ASSERT_TRUE(ensure_private_directory(dir_)); }, [&] { return refusal(begin()); }},
      {"a node file an installation cut short left", node_file::ca, [&] { (void)kept_answer(); },
       [&] {
         auto p = load_pending_enrollment(dir_);
         EXPECT_TRUE(p && *p) << (p ? "no record" : p.error().text);
         if (!p || !*p) return std::string("no pending enrollment");
         return refusal(finish_enrollment(dir_, **p, std::chrono::system_clock::now()));
       }},
      {"the space given back once the answer is kept", node_file::enrollment_reserve,
       [&] {
         auto p = begin();
         ASSERT_TRUE(p) << p.error().text;
         ASSERT_TRUE(fs::remove(dir_ / node_file::enrollment_reserve));
       },
       [&] {
         auto p = load_pending_enrollment(dir_);
         EXPECT_TRUE(p && *p);
         if (!p || !*p) return std::string("no pending enrollment");
         Bundle b = bundle("10.42.0.7/16", "720h", public_key_pem(read(dir_ / node_file::key)).value_or(""));
         EXPECT_TRUE(keep_enrollment_answer(dir_, **p, b)) << "the answer to a spent grant is kept all the same";
         return std::string();
       },
       false},
  };
  for (const Case& c : cases) {
    for (const std::string kind : quelby::testing::special_file_kinds) {
      SCOPED_TRACE(std::string(c.what) + ", " + kind);
      std::error_code ec;
      fs::remove_all(dir_, ec);
      c.before();
      if (HasFatalFailure()) return;
      const fs::path planted = dir_ / c.name;
      fs::remove(planted, ec);
      if (!quelby::testing::make_special_file(kind, planted)) GTEST_SKIP() << "this machine lets the test make no " << kind;
      const auto before = quelby::testing::node_at(planted);
      const std::string refused = c.step();
      quelby::testing::expect_node_stays(planted, before);
      if (!c.refuses) continue;
      EXPECT_NE(refused.find("remove " + planted.string()), std::string::npos) << refused;
      EXPECT_NE(refused.find("is a " + std::string(kind == "fifo" ? "FIFO" : kind)), std::string::npos) << refused;
    }
  }
}

TEST_F(NodeStoreKeptAnswer, ANodeRecordTornAtTheLastWriteIsKeptAsideAndTheAnswerInstalled) {
  const std::string whole = whole_record();
  for (const auto& torn : testing::torn_files(whole, R"({"version":2,"node":{"id":"node-1"}})")) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    PendingEnrollment p = kept_answer();
    tear_the_last_write(torn.bytes);
    auto m = finish_enrollment(dir_, p, std::chrono::system_clock::now());
    ASSERT_TRUE(m) << torn.what << ": " << m.error().text;
    EXPECT_EQ(m->node_id, "node-1") << torn.what;
    EXPECT_EQ(read(dir_ / "node.json.torn"), torn.bytes) << torn.what;
    auto loaded = load_metadata(dir_);
    ASSERT_TRUE(loaded) << torn.what << ": " << loaded.error().text;
    EXPECT_EQ(loaded->fingerprint, p.answer->fingerprint) << torn.what;
    EXPECT_TRUE(check_installed_profile(dir_, *loaded)) << torn.what;
    EXPECT_FALSE(fs::exists(dir_ / "enrollment.json")) << torn.what;
    auto pending = load_pending_enrollment(dir_);
    ASSERT_TRUE(pending) << torn.what;
    EXPECT_FALSE(*pending) << torn.what;
  }
}

// A torn node.json that cannot be moved aside is left where it is with the answer, and a write that
// fails once it was moved is no installation: the record stays, and the next run finishes.
TEST_F(NodeStoreKeptAnswer, ATornNodeRecordThatCannotBeKeptAsideOrReplacedLosesNothing) {
  struct Case {
    const char* what;
    testing::FileFault fault;
    std::string said;
    bool kept_aside;
  };
  const fs::path record = dir_ / "node.json";
  const Case cases[] = {
      {"the move aside fails",
       {.nth = 1, .text = record.string(), .error = EACCES, .kind = testing::FileStepKind::rename},
       "keep the unreadable node metadata aside: Access is denied.",
       false},
      {"the new node.json cannot be made",
       {.nth = 1, .text = record.string() + "$", .error = ENOSPC, .kind = testing::FileStepKind::open},
       "There is not enough space on the disk.",
       true},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    PendingEnrollment p = kept_answer();
    tear_the_last_write("{\"version\": 1, \"contr");
    Result<Metadata> failed;
    {
      testing::FileFaultScope fault(c.fault);
      failed = finish_enrollment(dir_, p, std::chrono::system_clock::now());
    }
    ASSERT_FALSE(failed) << c.what;
    EXPECT_NE(failed.error().text.find(c.said), std::string::npos) << c.what << ": " << failed.error().text;
    EXPECT_EQ(fs::exists(dir_ / "node.json.torn"), c.kept_aside) << c.what;
    const fs::path torn_now = c.kept_aside ? dir_ / "node.json.torn" : record;
    EXPECT_EQ(read(torn_now), "{\"version\": 1, \"contr") << c.what;
    auto pending = load_pending_enrollment(dir_);
    ASSERT_TRUE(pending && *pending && (*pending)->answer) << c.what;

    auto finished = finish_enrollment(dir_, **pending, std::chrono::system_clock::now());
    ASSERT_TRUE(finished) << c.what << ": " << finished.error().text;
    EXPECT_EQ(read(dir_ / "node.json.torn"), "{\"version\": 1, \"contr") << c.what;
    EXPECT_TRUE(load_metadata(dir_)) << c.what;
  }
}

// A kept answer whose key no longer is the one its certificate was made for (torn, gone, another key
// in its place) can never be installed: finishing keeps the key aside as host.key.torn and the record
// with the answer as enrollment.json.lost-key, says a new grant is needed, and leaves the folder clean
// for the enrolment with it. A key that cannot be moved aside changes nothing.
TEST_F(NodeStoreKeptAnswer, AKeptAnswerWhoseKeyIsLostIsSetAsideWithItAndANewEnrolmentStartsClean) {
  const fs::path key = dir_ / "host.key";
  const fs::path record = dir_ / "enrollment.json";
  const std::string whole = read_whole_key();
  struct Row {
    std::string what;
    std::optional<std::string> key;  // none: gone
    bool torn_record;                // node.json cut short as well
  };
  std::vector<Row> rows;
  for (const auto& torn : testing::torn_files(whole, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"))
    rows.push_back({torn.what, torn.bytes, false});
  rows.push_back({"gone, node.json cut short", std::nullopt, true});
  rows.push_back({"another key in its place, node.json cut short", new_node_key()->private_pem, true});
  for (const auto& row : rows) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    PendingEnrollment p = kept_answer();
    if (row.torn_record) tear_the_last_write("{\"version\": 1, \"contr");
    if (row.key) {
      ASSERT_TRUE(write_atomic(key, *row.key, private_mode));
    } else {
      ASSERT_TRUE(fs::remove(key));
    }
    const std::string answer = read(record);
    auto lost = finish_enrollment(dir_, p, std::chrono::system_clock::now());
    ASSERT_FALSE(lost) << row.what;
    EXPECT_EQ(lost.error().kind, ErrorKind::lost_key) << row.what << ": " << lost.error().text;
    EXPECT_NE(lost.error().text.find("ask for a new grant and run enroll --grant-token with it"), std::string::npos)
        << row.what << ": " << lost.error().text;
    EXPECT_EQ(read(dir_ / "enrollment.json.lost-key"), answer) << row.what;
    if (row.key) {
      EXPECT_EQ(read(dir_ / "host.key.torn"), *row.key) << row.what;
    }
    if (row.torn_record) {
      EXPECT_EQ(read(dir_ / "node.json.torn"), "{\"version\": 1, \"contr") << row.what;
    }
    auto pending = load_pending_enrollment(dir_);
    ASSERT_TRUE(pending) << row.what;
    EXPECT_FALSE(*pending) << row.what;
    EXPECT_TRUE(preflight_enrollment(dir_, true)) << row.what;
    auto again = begin_enrollment(dir_, "https://controller.example", "CA", std::string(40, 'h'));
    ASSERT_TRUE(again) << row.what << ": " << again.error().text;
    EXPECT_NE(again->public_key_pem, p.public_key_pem) << row.what;
  }

  // A step that fails is no setting aside: what it would have moved stays, the answer with it, and
  // the next run goes on from there.
  struct Fault {
    const char* what;
    testing::FileFault fault;
    std::string said;
    bool key_aside;
  };
  const Fault faults[] = {
      {"the key cannot be moved",
       {.nth = 1, .text = key.string(), .error = EACCES, .kind = testing::FileStepKind::rename},
       "keep the unreadable node private key aside: Access is denied.",
       false},
      {"the record cannot be moved",
       {.nth = 1, .text = record.string(), .error = EIO, .kind = testing::FileStepKind::rename},
       "keep " + record.string() + " as " + record.string() + ".lost-key: ",
       true},
  };
  for (const auto& f : faults) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    PendingEnrollment p = kept_answer();
    ASSERT_TRUE(write_atomic(key, "-----BEGIN", private_mode));
    const std::string answer = read(record);
    const auto before = state_files(dir_);
    {
      testing::FileFaultScope fault(f.fault);
      auto refused = finish_enrollment(dir_, p, std::chrono::system_clock::now());
      ASSERT_FALSE(refused) << f.what;
      EXPECT_NE(refused.error().kind, ErrorKind::lost_key) << f.what;
      EXPECT_NE(refused.error().text.find(f.said), std::string::npos) << f.what << ": " << refused.error().text;
    }
    EXPECT_EQ(read(record), answer) << f.what;
    if (f.key_aside) {
      EXPECT_EQ(read(dir_ / "host.key.torn"), "-----BEGIN") << f.what;
    } else {
      // Nothing moved; the number the copies are to take is noted for the next run.
      auto after = state_files(dir_);
      EXPECT_EQ(after.erase("enrollment.set-aside"), 1u) << f.what;
      EXPECT_EQ(after, before) << f.what;
    }
    auto lost = finish_enrollment(dir_, p, std::chrono::system_clock::now());
    ASSERT_FALSE(lost) << f.what;
    EXPECT_EQ(lost.error().kind, ErrorKind::lost_key) << f.what << ": " << lost.error().text;
    EXPECT_EQ(read(dir_ / "enrollment.json.lost-key"), answer) << f.what;
    EXPECT_EQ(read(dir_ / "host.key.torn"), "-----BEGIN") << f.what;
  }
}

// A second lost key kept its copies over the first's (host.key.torn, enrollment.json.lost-key), so
// the first answer and key were lost without a word. Each set-aside now keeps its own numbered
// copies, one number for the copies of one set-aside; past the bound nothing more is set aside and
// the refusal says so, the answer kept, until a copy is moved away.
TEST_F(NodeStoreKeptAnswer, ASecondLostKeyKeepsTheFirstsCopiesAndPastTheBoundNothingIsSetAside) {
  const fs::path key = dir_ / "host.key";
  const fs::path record = dir_ / "enrollment.json";
  struct Copies {
    std::string key, answer;
  };
  std::vector<Copies> set_aside;
  auto lose_a_key = [&] {
    PendingEnrollment p = kept_answer();
    const std::string lost = new_node_key()->private_pem;
    EXPECT_TRUE(write_atomic(key, lost, private_mode));
    set_aside.push_back({lost, read(record)});
    return p;
  };
  auto copy_of = [&](const std::string& name, std::size_t n) {
    return dir_ / (n == 1 ? name : name + "." + std::to_string(n));
  };
  for (int round = 1; round <= 3; ++round) {
    PendingEnrollment p = lose_a_key();
    auto lost = finish_enrollment(dir_, p, std::chrono::system_clock::now());
    ASSERT_FALSE(lost) << round;
    EXPECT_EQ(lost.error().kind, ErrorKind::lost_key) << round << ": " << lost.error().text;
    EXPECT_NE(lost.error().text.find("the answer is kept as " + copy_of("enrollment.json.lost-key", round).string()),
              std::string::npos)
        << round << ": " << lost.error().text;
    for (std::size_t n = 1; n <= set_aside.size(); ++n) {
      EXPECT_EQ(read(copy_of("host.key.torn", n)), set_aside[n - 1].key) << round << ", copy " << n;
      EXPECT_EQ(read(copy_of("enrollment.json.lost-key", n)), set_aside[n - 1].answer) << round << ", copy " << n;
    }
  }
  // Every number taken (here by answers of earlier set-asides): the next is refused, nothing moves.
  for (std::size_t n = 4; n <= 16; ++n) std::ofstream(copy_of("enrollment.json.lost-key", n)) << "answer " << n;
  PendingEnrollment p = lose_a_key();
  const auto before = state_files(dir_);
  auto refused = finish_enrollment(dir_, p, std::chrono::system_clock::now());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().kind, ErrorKind::lost_key) << refused.error().text;
  EXPECT_NE(refused.error().text.find("16 kept copies (" + copy_of("host.key.torn", 1).string() + " to " +
                                      copy_of("host.key.torn", 16).string() + ") are there already"),
            std::string::npos)
      << refused.error().text;
  EXPECT_EQ(state_files(dir_), before);
  // One moved away frees its number for the next.
  ASSERT_TRUE(fs::remove(copy_of("enrollment.json.lost-key", 9)));
  auto lost = finish_enrollment(dir_, p, std::chrono::system_clock::now());
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, ErrorKind::lost_key) << lost.error().text;
  EXPECT_EQ(read(copy_of("host.key.torn", 9)), set_aside.back().key);
  EXPECT_EQ(read(copy_of("enrollment.json.lost-key", 9)), set_aside.back().answer);
  EXPECT_EQ(read(copy_of("enrollment.json.lost-key", 8)), "answer 8");
}

// A set-aside cut short between the key's move and the answer's took a new number for the rest on
// the next run, so an earlier set-aside's key sat beside another answer and the message said the key
// was gone. Cut short at any of its steps (killed there, or the step failing on a full or failing
// disk), the next run finishes it under the number it began with: each kept key is beside its own
// answer and controller CA, nothing is lost, and what is said of the key is where it is. A lone torn
// key of a pending enrolment takes a number no set-aside's copy holds.
TEST_F(NodeStoreKeptAnswer, ASetAsideCutShortAtAnyStepKeepsEachKeyBesideItsOwnAnswer) {
  const std::string url = "https://controller.example";
  const fs::path key = dir_ / "host.key";
  const fs::path record = dir_ / "enrollment.json";
  const std::string torn_node_record = "{\"version\": 1, \"contr";
  auto copy_of = [&](const std::string& name, int n) {
    return dir_ / (n == 1 ? name : name + "." + std::to_string(n));
  };
  // What one set-aside keeps: the lost key (none: gone), the record with the answer, the CA.
  struct Kept {
    std::optional<std::string> key;
    std::string answer, ca;
  };
  auto pending_with_answer = [&](const std::string& ca, const std::string& grant) {
    auto p = begin_enrollment(dir_, url, ca, grant);
    EXPECT_TRUE(p) << p.error().text;
    EXPECT_TRUE(keep_enrollment_answer(dir_, *p, bundle("10.42.0.7/16", "720h", p->public_key_pem)));
    return *p;
  };
  // An answer whose key was replaced by another (or removed): what a set-aside of it must keep.
  auto lose_the_key = [&](const std::string& ca, bool gone) {
    Kept k{std::nullopt, read(record), ca};
    if (gone) {
      EXPECT_TRUE(fs::remove(key));
    } else {
      k.key = new_node_key()->private_pem;
      EXPECT_TRUE(write_atomic(key, *k.key, private_mode));
    }
    return k;
  };
  struct Start {
    const char* what;
    bool first_key_gone;
    bool walked;  // every step cut short, or the whole run alone
  };
  for (const Start start : {Start{"after a set-aside that kept its key", false, true},
                            Start{"after a set-aside whose key was gone", true, false}}) {
    // Number 1: an earlier set-aside; 2: a lone torn key of a later pending enrolment; the walked
    // set-aside takes 3.
    Kept first, walked;
    auto make_start = [&] {
      std::error_code ec;
      fs::remove_all(dir_, ec);
      PendingEnrollment earlier = pending_with_answer("CA one", std::string(40, 'a'));
      first = lose_the_key("CA one", start.first_key_gone);
      auto lost = finish_enrollment(dir_, earlier, std::chrono::system_clock::now());
      ASSERT_FALSE(lost);
      ASSERT_EQ(lost.error().kind, ErrorKind::lost_key) << lost.error().text;
      ASSERT_TRUE(begin_enrollment(dir_, url, "", std::string(40, 'b')));
      ASSERT_TRUE(write_atomic(key, "-----BEGIN", private_mode));
      PendingEnrollment p = pending_with_answer("CA three", std::string(40, 'b'));
      EXPECT_EQ(read(copy_of("host.key.torn", 2)), "-----BEGIN") << start.what;
      walked = lose_the_key("CA three", false);
      tear_the_last_write(torn_node_record);
    };
    auto set_aside = [&] {
      auto p = load_pending_enrollment(dir_);
      ASSERT_TRUE(p && *p && (**p).answer);
      testing::tell_run_through(finish_enrollment(dir_, **p, std::chrono::system_clock::now()));
    };
    // The next run finishes what is left; then every copy is in place and what was said is true.
    auto check = [&](const std::string& trace, std::optional<Error> said) {
      auto p = load_pending_enrollment(dir_);
      ASSERT_TRUE(p) << trace << ": " << p.error().text;
      if (*p) {
        ASSERT_TRUE((**p).answer) << trace;
        auto lost = finish_enrollment(dir_, **p, std::chrono::system_clock::now());
        ASSERT_FALSE(lost) << trace;
        said = lost.error();
      }
      if (said && said->kind == ErrorKind::lost_key) {
        EXPECT_NE(said->text.find("(it is kept as " + copy_of("host.key.torn", 3).string() + ")"), std::string::npos)
            << trace << ": " << said->text;
        EXPECT_NE(said->text.find("the answer is kept as " + copy_of("enrollment.json.lost-key", 3).string()),
                  std::string::npos)
            << trace << ": " << said->text;
      }
      std::map<std::string, std::string> kept;
      for (const auto& [name, bytes] : state_files(dir_))
        if (name.find(".torn") != std::string::npos || name.find(".lost-key") != std::string::npos) kept[name] = bytes;
      std::map<std::string, std::string> expected = {
          {"enrollment.json.lost-key", first.answer},   {"controller-ca.crt.lost-key", first.ca},
          {"host.key.torn.2", "-----BEGIN"},            {"host.key.torn.3", *walked.key},
          {"enrollment.json.lost-key.3", walked.answer}, {"controller-ca.crt.lost-key.3", walked.ca},
          {"node.json.torn", torn_node_record},
      };
      if (first.key) expected["host.key.torn"] = *first.key;
      EXPECT_EQ(kept, expected) << trace;
      for (const char* name : {"enrollment.json", "host.key", "node.json", "config.yml", "controller-ca.crt"})
        EXPECT_FALSE(fs::exists(dir_ / name)) << trace << ": " << name;
      EXPECT_TRUE(testing::temporaries_left(dir_.string()).empty()) << trace;
    };

    const std::string folder = dir_.string() + "/";
    make_start();
    const auto steps = testing::count_file_steps(folder, set_aside);
    check(std::string(start.what) + ", whole", std::nullopt);
    if (!start.walked) continue;
    make_start();
    const auto removals = testing::count_file_removals(folder, set_aside);
    ASSERT_GE(steps.size(), 3u) << start.what;
    ASSERT_GE(removals.size(), 1u) << start.what;
    std::vector<testing::FileFault> faults = testing::filling_disk_faults(steps.size(), folder);
    for (int n = 1; n <= static_cast<int>(removals.size()); ++n)
      faults.push_back({.nth = n, .text = folder, .error = EIO, .removals = true});
    for (const auto& fault : faults) {
      const std::string trace = std::string(start.what) + ", " + testing::step_trace(fault, fault.removals ? removals : steps);
      make_start();
      std::optional<Error> said;
      {
        testing::FileFaultScope scope(fault);
        auto p = load_pending_enrollment(dir_);
        ASSERT_TRUE(p && *p) << trace;
        auto done = finish_enrollment(dir_, **p, std::chrono::system_clock::now());
        ASSERT_FALSE(done) << trace;
        said = done.error();
      }
      check(trace, said);
    }
    std::size_t renames = 0;
    for (const auto& step : steps) renames += step.kind == testing::FileStepKind::rename;
    // Each kill also as an earlier build leaves it, without the note: the next run finishes under
    // the number the copies already on the disk took, never a new one beside them.
    for (const bool note_kept : {true, false}) {
      const std::string how = note_kept ? "" : ", without the note (an earlier build's)";
      auto forget_the_note = [&] {
        if (!note_kept) fs::remove(dir_ / "enrollment.set-aside");
      };
      for (int n = 1; n <= static_cast<int>(renames); ++n) {
        make_start();
        EXPECT_TRUE(testing::run_killed_at_rename(n, folder, set_aside)) << start.what << ", rename " << n;
        forget_the_note();
        check(std::string(start.what) + ", killed at rename " + std::to_string(n) + how, std::nullopt);
      }
      for (int n = 1; n <= static_cast<int>(removals.size()); ++n) {
        make_start();
        EXPECT_TRUE(testing::run_killed_at_removal(n, folder, set_aside)) << start.what << ", removal " << n;
        forget_the_note();
        check(std::string(start.what) + ", killed at removal " + std::to_string(n) + how, std::nullopt);
      }
    }
  }

  // A note of a set-aside that does not read cannot tell the number its copies began under: the
  // set-aside is refused, the note named, and nothing moves.
  for (const std::string torn : {"", "{\"version\": 1, \"co", "{\"version\":2,\"copy\":3}", "{\"version\":1,\"copy\":17,\"record_sha256\":\"x\"}"}) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    PendingEnrollment p = pending_with_answer("", std::string(40, 'c'));
    lose_the_key("", false);
    ASSERT_TRUE(write_atomic(dir_ / "enrollment.set-aside", torn, private_mode));
    const auto before = state_files(dir_);
    auto refused = finish_enrollment(dir_, p, std::chrono::system_clock::now());
    ASSERT_FALSE(refused) << torn;
    EXPECT_EQ(refused.error().kind, ErrorKind::torn_file) << torn << ": " << refused.error().text;
    EXPECT_NE(refused.error().text.find((dir_ / "enrollment.set-aside").string() + " is left as it is"), std::string::npos)
        << torn << ": " << refused.error().text;
    EXPECT_EQ(state_files(dir_), before) << torn;
    // What the owner is told to do: move the note away and run again. The set-aside then goes on
    // under the number its copies took (none here: the first free), and every copy is kept.
    const std::string advice = "move " + (dir_ / "enrollment.set-aside").string() + " away and run again";
    EXPECT_NE(refused.error().text.find(advice), std::string::npos) << torn << ": " << refused.error().text;
    const std::string answer = read(dir_ / "enrollment.json");
    const std::string lost_key = read(dir_ / "host.key");
    fs::rename(dir_ / "enrollment.set-aside", dir_.parent_path() / "moved-away.set-aside");
    auto again = finish_enrollment(dir_, p, std::chrono::system_clock::now());
    fs::remove(dir_.parent_path() / "moved-away.set-aside", ec);
    ASSERT_FALSE(again) << torn;
    EXPECT_EQ(again.error().kind, ErrorKind::lost_key) << torn << ": " << again.error().text;
    EXPECT_EQ(read(dir_ / "enrollment.json.lost-key"), answer) << torn;
    EXPECT_EQ(read(dir_ / "host.key.torn"), lost_key) << torn;
  }
}

// A note left by a set-aside that finished (its removal failed, or the kept record was put back by
// hand) names a number its copies hold. Taken for the record in place again, every move was refused
// as "File exists" at every run and the answer was never set aside. A number whose kept record is
// there, or whose kept key or CA is there beside a key or CA still in place, is not this set-aside's:
// a free one is taken, the earlier copies stay as they are, and the set-aside finishes.
TEST_F(NodeStoreKeptAnswer, ANoteNamingANumberAFinishedSetAsideHoldsIsPassedOver) {
  const std::string url = "https://controller.example";
  const fs::path key = dir_ / "host.key";
  const fs::path record = dir_ / "enrollment.json";
  const fs::path note = dir_ / "enrollment.set-aside";
  struct Row {
    const char* what;
    const char* ca;
    bool key_gone;
  };
  for (const Row row : {Row{"another key, a controller CA", "CA one", false}, Row{"key gone, a controller CA", "CA one", true},
                        Row{"another key, no controller CA", "", false}}) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    auto p = begin_enrollment(dir_, url, row.ca, std::string(40, 'a'));
    ASSERT_TRUE(p) << p.error().text;
    ASSERT_TRUE(keep_enrollment_answer(dir_, *p, bundle("10.42.0.7/16", "720h", p->public_key_pem)));
    const std::string answer = read(record);
    const std::string lost_key = new_node_key()->private_pem;
    ASSERT_TRUE(write_atomic(key, lost_key, private_mode));
    auto first = finish_enrollment(dir_, *p, std::chrono::system_clock::now());
    ASSERT_FALSE(first);
    ASSERT_EQ(first.error().kind, ErrorKind::lost_key) << first.error().text;
    const auto finished = state_files(dir_);
    // The record put back beside the finished set-aside's copies, with the note it left.
    ASSERT_TRUE(write_atomic(record, answer, private_mode));
    ASSERT_TRUE(write_atomic(note, "{\"version\": 1, \"copy\": 1, \"record_sha256\": \"" + profile_hash(answer) + "\"}\n",
                             private_mode));
    if (!row.key_gone) { ASSERT_TRUE(write_atomic(key, new_node_key()->private_pem, private_mode)); }
    if (*row.ca) { ASSERT_TRUE(write_atomic(dir_ / "controller-ca.crt", "CA two", private_mode)); }
    const std::string second_key = row.key_gone ? "" : read(key);
    auto again = finish_enrollment(dir_, *p, std::chrono::system_clock::now());
    ASSERT_FALSE(again) << row.what;
    EXPECT_EQ(again.error().kind, ErrorKind::lost_key) << row.what << ": " << again.error().text;
    EXPECT_NE(again.error().text.find("the answer is kept as " + (dir_ / "enrollment.json.lost-key.2").string()),
              std::string::npos)
        << row.what << ": " << again.error().text;
    auto after = state_files(dir_);
    for (const auto& [name, bytes] : finished) {
      if (name.find(".torn") != std::string::npos || name.find(".lost-key") != std::string::npos) {
        EXPECT_EQ(after[name], bytes) << row.what << ": " << name;
      }
    }
    EXPECT_EQ(after["enrollment.json.lost-key.2"], answer) << row.what;
    if (!row.key_gone) { EXPECT_EQ(after["host.key.torn.2"], second_key) << row.what; }
    if (*row.ca) { EXPECT_EQ(after["controller-ca.crt.lost-key.2"], "CA two") << row.what; }
    for (const char* name : {"enrollment.json", "enrollment.set-aside", "host.key", "controller-ca.crt"})
      EXPECT_FALSE(fs::exists(dir_ / name)) << row.what << ": " << name;
  }
}

// A note that is not a plain file of this account (a link, a FIFO, another account's) is not the
// node's: the set-aside is refused at once, the note named, nothing followed or moved.
TEST_F(NodeStoreKeptAnswer, ANoteThatIsNotThisAccountsPlainFileIsRefusedAndNamed) {
  const fs::path note = dir_ / "enrollment.set-aside";
  struct Row {
    const char* what;
    std::function<void()> plant;
  };
  const fs::path elsewhere = dir_.parent_path() / (dir_.filename().string() + "-elsewhere");
  const Row rows[] = {
      {"a link", [&] { fs::create_symlink(elsewhere, note); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(note.c_str(), 0600), 0); }},
      {"another account's", [&] {
         ASSERT_TRUE(write_atomic(note, "{\"version\": 1, \"copy\": 5, \"record_sha256\": \"x\"}\n", private_mode));
         ASSERT_EQ(::chown(note.c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& row : rows) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    auto p = begin_enrollment(dir_, "https://controller.example", "", std::string(40, 'c'));
    ASSERT_TRUE(p) << p.error().text;
    ASSERT_TRUE(keep_enrollment_answer(dir_, *p, bundle("10.42.0.7/16", "720h", p->public_key_pem)));
    ASSERT_TRUE(write_atomic(dir_ / "host.key", new_node_key()->private_pem, private_mode));
    ASSERT_TRUE(write_atomic(elsewhere, "{\"version\": 1, \"copy\": 5, \"record_sha256\": \"x\"}\n", private_mode));
    row.plant();
    const auto before = state_files(dir_);
    auto refused = finish_enrollment(dir_, *p, std::chrono::system_clock::now());
    ASSERT_FALSE(refused) << row.what;
    EXPECT_NE(refused.error().text.find(note.string()), std::string::npos) << row.what << ": " << refused.error().text;
    EXPECT_NE(refused.error().text.find("nothing was moved"), std::string::npos) << row.what << ": " << refused.error().text;
    EXPECT_EQ(state_files(dir_), before) << row.what;
    fs::remove(elsewhere, ec);
  }
}

// A set-aside cut short after its key moved, whose note was then lost (torn and removed by the
// owner): the next run takes a new number and the key is not beside the answer. It was said to be
// gone while it sat in the folder, and the log said "both are kept aside" of a key that was gone:
// what the error and the log say of the key is now where it is.
TEST_F(NodeStoreKeptAnswer, WhatIsSaidOfALostKeyIsWhereItIs) {
  const fs::path key = dir_ / "host.key";
  struct Row {
    const char* what;
    bool moved_earlier;  // by a run whose note is gone; else the key is gone
  };
  for (const Row row : {Row{"moved by a run whose note was lost", true}, Row{"gone", false}}) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    auto p = begin_enrollment(dir_, "https://controller.example", "CA one", std::string(40, 'd'));
    ASSERT_TRUE(p) << p.error().text;
    ASSERT_TRUE(keep_enrollment_answer(dir_, *p, bundle("10.42.0.7/16", "720h", p->public_key_pem)));
    const std::string lost_key = new_node_key()->private_pem;
    ASSERT_TRUE(write_atomic(key, lost_key, private_mode));
    if (row.moved_earlier) {
      fs::rename(key, dir_ / "host.key.torn");
    } else {
      fs::remove(key);
    }
    const fs::path log = dir_.parent_path() / (dir_.filename().string() + ".log");
    platform::FileHandle out(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(out.get(), 0);
    set_log_descriptor(out.get());
    auto lost = finish_enrollment(dir_, *p, std::chrono::system_clock::now());
    set_log_descriptor(-1);
    const std::string logged = read(log);
    fs::remove(log, ec);
    ASSERT_FALSE(lost) << row.what;
    ASSERT_EQ(lost.error().kind, ErrorKind::lost_key) << row.what << ": " << lost.error().text;
    EXPECT_EQ(logged.find("both are kept aside"), std::string::npos) << row.what << ": " << logged;
    const std::string said = row.moved_earlier ? (dir_ / "host.key.torn").string() : std::string("it is gone");
    EXPECT_NE(lost.error().text.find(said), std::string::npos) << row.what << ": " << lost.error().text;
    EXPECT_NE(logged.find(said), std::string::npos) << row.what << ": " << logged;
    if (row.moved_earlier) {
      EXPECT_EQ(lost.error().text.find("it is gone"), std::string::npos) << lost.error().text;
      EXPECT_EQ(read(dir_ / "host.key.torn"), lost_key);
    }
  }
}

// Two runs at once: one finishing a kept answer at the start of the daemon, the other an enrol with
// a new grant, which sets the answer aside and installs the new node. The first, past its key's
// move, removed the files an installation of its answer would have left: the new node's
// certificate, trust bundle, profile and token. A set-aside that finds its record no longer in place
// stops there, removes nothing, and says another run finished it.
TEST_F(NodeStoreKeptAnswer, ASetAsideFinishedByAnotherRunMeanwhileRemovesNothingOfTheNodeItInstalled) {
  const std::string url = "https://controller.example";
  PendingEnrollment p;
  auto make_start = [&] {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    auto begun = begin_enrollment(dir_, url, "CA one", std::string(40, 'f'));
    ASSERT_TRUE(begun) << begun.error().text;
    p = *begun;
    ASSERT_TRUE(keep_enrollment_answer(dir_, p, bundle("10.42.0.7/16", "720h", p.public_key_pem)));
    ASSERT_TRUE(write_atomic(dir_ / "host.key", new_node_key()->private_pem, private_mode));
  };
  // The reserve is given back twice: as the finish begins, and once the set-aside moved the key.
  // Each removal looks at what stands at its name first (and removes nothing where nothing does).
  const std::string reserve = (dir_ / "enrollment.reserve").string();
  make_start();
  const auto looks =
      testing::count_file_looks(reserve, [&] { (void)finish_enrollment(dir_, p, std::chrono::system_clock::now()); });
  ASSERT_EQ(looks.size(), 2u);
  make_start();
  std::map<std::string, std::string> installed;
  auto the_other_run = [&] {
    auto lost = finish_enrollment(dir_, p, std::chrono::system_clock::now());
    ASSERT_FALSE(lost);
    ASSERT_EQ(lost.error().kind, ErrorKind::lost_key) << lost.error().text;
    auto fresh = begin_enrollment(dir_, url, "CA two", std::string(40, 'g'));
    ASSERT_TRUE(fresh) << fresh.error().text;
    ASSERT_TRUE(keep_enrollment_answer(dir_, *fresh, bundle("10.42.0.8/16", "720h", fresh->public_key_pem)));
    auto m = finish_enrollment(dir_, *fresh, std::chrono::system_clock::now());
    ASSERT_TRUE(m) << m.error().text;
    installed = state_files(dir_);
  };
  std::optional<Error> said;
  {
    // The moment just after this run's key went aside.
    testing::FileFaultScope meanwhile(
        {.nth = static_cast<int>(looks.size()), .text = reserve, .looks = true, .at_step = the_other_run});
    auto done = finish_enrollment(dir_, p, std::chrono::system_clock::now());
    ASSERT_FALSE(done);
    said = done.error();
  }
  ASSERT_FALSE(installed.empty());
  EXPECT_EQ(state_files(dir_), installed) << said->text;
  EXPECT_TRUE(load_metadata(dir_)) << said->text;
  EXPECT_NE(said->text.find("another run"), std::string::npos) << said->text;
}

// Sixteen set-asides kept and hundreds of stray numbered names beside them: the next set-aside is
// refused before anything is noted or moved, naming the copies; once the owner moves one number's
// copies away, the set-aside takes that number, and the stray names are left as they are.
TEST_F(NodeStoreKeptAnswer, AFullStoreWithStrayNumbersRefusesBeforeTheNoteAndTakesTheNumberFreed) {
  auto p = begin_enrollment(dir_, "https://controller.example", "CA one", std::string(40, 'e'));
  ASSERT_TRUE(p) << p.error().text;
  ASSERT_TRUE(keep_enrollment_answer(dir_, *p, bundle("10.42.0.7/16", "720h", p->public_key_pem)));
  ASSERT_TRUE(write_atomic(dir_ / "host.key", new_node_key()->private_pem, private_mode));
  auto name = [](const std::string& base, int n) { return n == 1 ? base : base + "." + std::to_string(n); };
  for (int n = 1; n <= 16; ++n)
    for (const char* base : {"host.key.torn", "enrollment.json.lost-key", "controller-ca.crt.lost-key"})
      ASSERT_TRUE(write_atomic(dir_ / name(base, n), "kept " + std::to_string(n), private_mode));
  for (int n = 17; n < 317; ++n) ASSERT_TRUE(write_atomic(dir_ / name("host.key.torn", n), "stray", private_mode));
  const auto before = state_files(dir_);
  auto refused = finish_enrollment(dir_, *p, std::chrono::system_clock::now());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("16 kept copies"), std::string::npos) << refused.error().text;
  EXPECT_EQ(state_files(dir_), before);
  for (const char* base : {"host.key.torn", "enrollment.json.lost-key", "controller-ca.crt.lost-key"})
    ASSERT_TRUE(fs::remove(dir_ / name(base, 5)));
  auto lost = finish_enrollment(dir_, *p, std::chrono::system_clock::now());
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, ErrorKind::lost_key) << lost.error().text;
  EXPECT_NE(lost.error().text.find("it is kept as " + (dir_ / "host.key.torn.5").string()), std::string::npos)
      << lost.error().text;
  EXPECT_EQ(read(dir_ / "controller-ca.crt.lost-key.5"), "CA one");
  EXPECT_EQ(read(dir_ / "host.key.torn.300"), "stray");
}

// A pending enrolment whose key was cut short while it was written (the record goes first) makes a
// new key and keeps the torn one aside as host.key.torn, where every later enrolment stopped before;
// one that cannot be moved aside is left as it is. A record that does not read refuses the
// enrolment, named, and the state folder stays byte for byte.
TEST_F(NodeStoreKeptAnswer, ATornKeyOfAPendingEnrolmentIsKeptAsideAndATornRecordRefusesIt) {
  const std::string url = "https://controller.example";
  const std::string grant(40, 'g');
  auto first = begin_enrollment(dir_, url, "", grant);
  ASSERT_TRUE(first) << first.error().text;
  const fs::path key = dir_ / "host.key";
  const std::string whole_key = read(key);
  // Each torn key keeps its own copy, none over an earlier one's.
  std::vector<std::pair<fs::path, std::string>> kept;
  for (const auto& torn : testing::torn_files(whole_key, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")) {
    ASSERT_TRUE(write_atomic(key, torn.bytes, private_mode));
    auto again = begin_enrollment(dir_, url, "", grant);
    ASSERT_TRUE(again) << torn.what << ": " << again.error().text;
    kept.emplace_back(kept.empty() ? dir_ / "host.key.torn" : dir_ / ("host.key.torn." + std::to_string(kept.size() + 1)),
                      torn.bytes);
    for (const auto& [copy, bytes] : kept) EXPECT_EQ(read(copy), bytes) << torn.what << ": " << copy;
    EXPECT_NE(again->public_key_pem, first->public_key_pem) << torn.what;
    EXPECT_EQ(public_key_pem(read(key)).value_or(""), again->public_key_pem) << torn.what;
  }
  ASSERT_TRUE(write_atomic(key, "-----BEGIN", private_mode));
  {
    testing::FileFaultScope fault({.nth = 1, .text = key.string(), .error = EACCES, .kind = testing::FileStepKind::rename});
    auto refused = begin_enrollment(dir_, url, "", grant);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("keep the unreadable node private key aside: Access is denied."), std::string::npos)
        << refused.error().text;
  }
  EXPECT_EQ(read(key), "-----BEGIN");

  const fs::path record = dir_ / "enrollment.json";
  const std::string whole_record = read(record);
  for (const auto& torn : testing::torn_files(whole_record, R"({"version":2,"controller_url":"https://controller.example"})")) {
    ASSERT_TRUE(write_atomic(record, torn.bytes, private_mode));
    const auto before = state_files(dir_);
    auto refused = begin_enrollment(dir_, url, "", grant);
    ASSERT_FALSE(refused) << torn.what;
    EXPECT_NE(refused.error().text.find(record.string() + " is left as it is"), std::string::npos)
        << torn.what << ": " << refused.error().text;
    EXPECT_EQ(refused.error().kind, ErrorKind::torn_file) << torn.what;
    EXPECT_EQ(state_files(dir_), before) << torn.what;
  }
}

}  // namespace
}  // namespace quelby::sorvaned
