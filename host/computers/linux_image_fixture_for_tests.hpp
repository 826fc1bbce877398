// Test support for the Linux guest image: a home folder of its own, the host daemon on the pipe,
// scripts standing for the guest VM tool and the system tools (each records its arguments and
// answers what the test scripted in its folder), the image pack faked at the runtime-pack
// interface, and a manual clock behind every wait.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/common/home_fixture_for_tests.hpp"
#include "host/computers/computers_fixture_for_tests.hpp"
#include "host/computers/linux_image_progress.hpp"
#include "host/computers/linux_image_records.hpp"
#include "host/computers/linux_image_settings.hpp"
#include "host/computers/lume_vm.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "testing/paused_fakes.hpp"
#include "testing/tls_front.hpp"

namespace quelby::computers::test {

namespace fs = std::filesystem;

// These have the length and alphabet of a SHA-256 in hex and differ from each other, so a test can
// tell two packages apart; nothing in this fixture hashes an archive to get them.
inline const std::string sha_a(64, 'a');
inline const std::string sha_b(64, 'b');

// image_record and download_package build on these defaults, so an installed record and a faked
// download describe the same package until a test changes one of them.
inline nlohmann::json image_package(const std::string& release = "26.04.1", const std::string& sha = sha_a,
                                    std::uint64_t bytes = 1000) {
  return {{"guest_profile", "ubuntu-26.04-arm64"}, {"template_name", "k2k-template-ubuntu-2604-arm64"},
          {"release", release},                    {"archive_bytes", bytes},
          {"archive_sha256", sha},                 {"source_revision", "src1"}};
}

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A missing file reads as an empty string, the same as an empty one.
inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A template folder as a finished unpack leaves it.
inline void make_template(const fs::path& folder, std::optional<InstallRecord> record, const std::string& os = "linux") {
  fs::create_directories(folder);
  write_text(folder / "config.json", nlohmann::json{{"os", os}, {"macAddress", "AA:BB:CC:0D:0E:0F"}}.dump());
  write_text(folder / "disk.img", "disk");
  write_text(folder / "nvram.bin", "nvram");
  // Without a record the folder still holds the three VM files but no install record beside them.
  if (record) write_text(folder / ".quelby-ubuntu-install.json", records::install_record_to_json(*record));
}

// The default sequence 7 is one below the fixture's download_sequence of 8, so with defaults the
// faked download is newer than what is installed.
inline InstallRecord image_record(bool initialized, std::optional<std::uint64_t> sequence = 7,
                                  const std::string& sha = sha_a, const std::string& release = "26.04.1") {
  InstallRecord record;
  record.package = image_package(release, sha);
  record.initialized = initialized;
  record.sequence = sequence;
  return record;
}

inline nlohmann::json ubuntu_profile(bool qualified, bool installed, const std::string& release, const std::string& sha,
                                     std::optional<std::uint64_t> sequence = std::nullopt) {
  nlohmann::json p{{"guest_profile", "ubuntu-26.04-arm64"}, {"template_name", "k2k-template-ubuntu-2604-arm64"},
                   {"release", release},  {"sha256", sha},  {"qualified", qualified},
                   {"installed", installed}, {"in_use", false}, {"removable", !qualified}};
  // An unset sequence leaves the key out altogether instead of sending null.
  if (sequence) p["catalog_sequence"] = *sequence;
  return p;
}

// Stands for the guest's SSH port: accepts every connection on 127.0.0.1 and closes it. It pauses
// for a fork of the test's code (testing/paused_fakes.hpp): clients wait in the backlog meanwhile.
class GuestPort : public quelby::testing::PausableFake {
 public:
  GuestPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero in this address, so bind lets the kernel choose a free one; getsockname
    // below reads back which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // The thread runs before the object is registered, so a pause that arrives through the
    // registry finds a thread to join.
    start();
    quelby::testing::register_pausable_fake(*this);
  }
  ~GuestPort() {
    // Leaving the registry comes first, so that a resume does not start a new accept thread during
    // the teardown.
    quelby::testing::unregister_pausable_fake(*this);
    // The flag is set before shutdown wakes the blocked accept; the other way round the loop could
    // test it too early and block or spin again.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // The thread must be gone before the descriptor is closed, or it could call accept on a number
    // already reused for something else.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

  // Its own connection wakes the accept, which then sees the pause; the listener stays.
  void pause() override {
    // With no thread running the port is already paused, so a second pause does nothing.
    if (!thread_.joinable()) return;
    // Set before the waking connection is made, so the loop finds it true once accept returns.
    pausing_ = true;
    if (const int wake = quelby::testing::connect_loopback(port_); wake >= 0) ::close(wake);
    thread_.join();
  }
  void resume() override {
    if (thread_.joinable()) return;
    // Cleared before the thread starts, since the loop would otherwise end on its first test.
    pausing_ = false;
    start();
  }

 private:
  void start() {
    thread_ = std::thread([this] {
      // The flags are looked at only between accepts, which is why both pause and the destructor
      // have to wake a blocked accept after setting theirs.
      while (!stopping_ && !pausing_) {
        int client = ::accept(fd_, nullptr, nullptr);
        if (client >= 0) ::close(client);
      }
    });
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Both flags are written by the controlling thread and read by the accept thread, hence atomic.
  std::atomic<bool> stopping_{false};
  std::atomic<bool> pausing_{false};
  std::thread thread_;
};

// The pack fakes count under this mutex because they may be called on a thread other than the
// test's; a test reading the counts while work is running needs the lock too.
struct PackCalls {
  std::mutex mutex;
  int fetches = 0;
  int downloads = 0;
};

class LinuxImageTest : public ComputersTest {
 protected:
  void SetUp() override {
    ComputersTest::SetUp();
    home = root() / "home";
    fs::create_directories(home);
    home_env.emplace("USERPROFILE", home.string());
    tools = root() / "tools";
    fs::create_directories(tools);
    // This state lives outside the fixture object, so it is cleared here to keep one test's
    // progress or space check from reaching the next.
    reset_setup_progress_for_testing();
    reset_space_check_for_testing();
    write_tools();
    apply();
  }
  void TearDown() override {
    // The settings go first because their callbacks capture this fixture and point at its clock;
    // the home override and the base fixture follow, in reverse order of SetUp.
    scoped.reset();
    home_env.reset();
    ComputersTest::TearDown();
  }

  // Puts the settings in force again after a test changed them.
  void apply() {
    scoped.reset();
    LinuxImageSettings s;
    // gate and ssh_port are copied here, so changing them takes effect only after another apply().
    // The callbacks below read lume_installed, release, download_archive and the other answers
    // through this, so those changes count at once.
    s.apple_silicon = gate;
    s.df = tools / "df";
    s.pgrep = tools / "pgrep";
    s.pkill = tools / "pkill";
    s.arp = tools / "arp";
    s.hdiutil = tools / "hdiutil";
    s.leases = tools / "leases";
    s.ssh = (tools / "ssh").string();
    s.ssh_port = ssh_port;
    fs::path lume = tools / "lume";
    s.find_lume = [lume, this]() -> std::optional<fs::path> {
      if (!lume_installed) return std::nullopt;
      return lume;
    };
    s.clock = &clock;
    s.pack.fetch_release = [this](const std::string&, const std::optional<std::string>&)
        -> std::expected<packs::RuntimePackRelease, std::string> {
      std::lock_guard lock(pack_calls.mutex);
      // Counted before the outcome is chosen, so failed fetches are included.
      ++pack_calls.fetches;
      if (!release) return std::unexpected(std::string("catalog unreachable"));
      return *release;
    };
    s.pack.download = [this](const std::string&, const std::optional<std::string>&, const fs::path& folder,
                             ImageProgress progress, ImageResumed resumed)
        -> std::expected<DownloadedImage, foundation::NativeError> {
      {
        // The lock covers only the count and is released before the callbacks run, so a callback
        // may take it itself.
        std::lock_guard lock(pack_calls.mutex);
        ++pack_calls.downloads;
      }
      // The same progress is reported whether or not the download then succeeds, so a failing one
      // has already reached 1000 of 1000. That total is image_package's default size, not the real
      // size of the archive.
      progress(0, 1000);
      resumed(2, 5, 500);
      progress(1000, 1000);
      if (!download_archive) {
        return std::unexpected(foundation::NativeError::coded("native.runtime_pack.download_failed",
                                                              "Runtime download failed"));
      }
      // The caller gets its own copy, so deleting or moving it leaves the test's archive usable
      // for another download into the same folder.
      fs::create_directories(folder);
      fs::path archive = folder / "image.tar.gz";
      fs::copy_file(*download_archive, archive, fs::copy_options::overwrite_existing);
      // Package and sequence come from the fixture and not from the request, so a test can make
      // them disagree with the release that was fetched.
      return DownloadedImage{archive, download_sequence, download_package, nullptr};
    };
    s.pack.find_partial = [this](const fs::path&, const std::string&) { return partial_bytes; };
    scoped.emplace(std::move(s));
  }

  // Each tool appends its arguments, one run per line, to "<name>.log" and answers from files.
  void write_tools() {
    const std::string dir = tools.string();
    // lume.state is the VM's whole state: run copies lume.running over it, stop writes a stopped
    // entry, and get prints it. After a run, get therefore reports running at 127.0.0.1. Creating
    // lume.get.fail, lume.run.fail or lume.stop.fail makes that command exit 1 and leaves the
    // state as it was.
    script("lume", "case \"$1\" in\n"
                   "  get) [ -f " + dir + "/lume.get.fail ] && exit 1; cat " + dir + "/lume.state ;;\n"
                   "  run) [ -f " + dir + "/lume.run.fail ] && { echo 'no vm' >&2; exit 1; };"
                   " cp " + dir + "/lume.running " + dir + "/lume.state ;;\n"
                   "  stop) [ -f " + dir + "/lume.stop.fail ] && exit 1; echo '[{\"status\":\"stopped\"}]' > " + dir +
                   "/lume.state ;;\n"
                   "  --version) echo 0.7.0-quelby.1 ;;\n"
                   "esac\n");
    write_text(tools / "lume.state", R"([{"status":"stopped","ipAddress":null}])");
    write_text(tools / "lume.running", R"([{"status":"running","ipAddress":"127.0.0.1"}])");
    // Unscripted, pgrep exits 1, meaning no process matched, while pkill exits 0, meaning one was
    // signalled.
    script("pgrep", "exit $(cat " + dir + "/pgrep.code 2>/dev/null || echo 1)\n");
    script("pkill", "exit $(cat " + dir + "/pkill.code 2>/dev/null || echo 0)\n");
    script("arp", "cat " + dir + "/arp.out 2>/dev/null\n");
    script("df", "cat " + dir + "/df.out\n");
    // Available is 104857600 blocks of 1024 bytes, which is 100 GiB; a test rewrites df.out to
    // simulate a full disk.
    write_text(tools / "df.out",
               "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/disk3s1 999999999 1 104857600 1% /\n");
    // The seed disc's user data and the known hosts each SSH attempt trusts are kept for the tests.
    script("hdiutil", "for a; do last=$a; done\n"
                      "cp \"$last/user-data\" " + dir + "/seed.user-data\n"
                      "while [ $# -gt 2 ]; do [ \"$1\" = -o ] && out=$2; shift; done\n"
                      "echo iso > \"$out\"\n");
    // The known hosts file is copied during the call, so a test can read it even if the caller
    // deletes its own; each attempt that passes the option overwrites the copy.
    script("ssh", "for a; do case \"$a\" in UserKnownHostsFile=*) cp \"${a#UserKnownHostsFile=}\" " + dir +
                      "/ssh.known_hosts ;; esac; done\n"
                  "echo \"$(cat " + dir + "/ssh.err 2>/dev/null)\" >&2\n"
                  "exit $(cat " + dir + "/ssh.code 2>/dev/null || echo 0)\n");
  }

  void script(const std::string& name, const std::string& body) {
    const fs::path path = tools / name;
    // The logging line precedes the body, so a run scripted to fail is logged as well. "$*" joins
    // the arguments with spaces, so their boundaries are not kept.
    write_text(path, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + (tools / (name + ".log")).string() + "\n" + body);
    ::chmod(path.c_str(), 0755);
  }

  // A tool that never ran has no log file and gives an empty list; a run without arguments gives
  // one empty string.
  std::vector<std::string> tool_log(const std::string& name) {
    std::vector<std::string> lines;
    std::ifstream in(tools / (name + ".log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Serves the daemon's environment list.
  void environments(const nlohmann::json& profiles) {
    answer("GET /environments", 200, nlohmann::json{{"profiles", profiles}}.dump());
  }
  // A gzip tar archive made by the real tar from the entries under a fresh folder.
  fs::path make_archive(const std::string& name, const std::map<std::string, std::string>& files,
                        const std::vector<std::pair<std::string, std::string>>& links = {},
                        std::vector<std::string> extra_args = {}) {
    const fs::path src = root() / ("src-" + name);
    fs::create_directories(src);
    for (const auto& [path, content] : files) {
      // A trailing slash marks a folder entry, whose content is ignored.
      if (path.back() == '/') {
        fs::create_directories(src / path);
      } else {
        write_text(src / path, content);
      }
    }
    for (const auto& [link, target] : links) {
      fs::create_directories((src / link).parent_path());
      // The target is stored as given and need not exist, so links that dangle or lead out of the
      // tree can be packed. The link itself must not exist yet, so an archive name with links can
      // be used once per test.
      fs::create_symlink(target, src / link);
    }
    const fs::path archive = root() / (name + ".tar.gz");
    // Without --no-recursion, listing "vm/" would pack its files too, and each would appear again
    // under its own entry.
    std::vector<std::string> args = {"-czf", archive.string(), "-C", src.string(), "--no-recursion"};
    // Given extra_args replace the entry list entirely, so the caller must name the entries to
    // pack among them.
    if (extra_args.empty()) {
      for (const auto& [path, content] : files) args.push_back(path);
      for (const auto& [link, target] : links) args.push_back(link);
    } else {
      for (auto& arg : extra_args) args.push_back(std::move(arg));
    }
    auto run = run_tool("tar", args);
    // A tar failure marks the test failed but does not stop it; the path is returned either way.
    EXPECT_TRUE(run && run->status.success()) << (run ? run->err : run.error());
    return archive;
  }
  // The MAC address here drops leading zeros and uses lower case, yet it is the same address as
  // make_template's: d, e and f stand for 0D, 0E and 0F.
  fs::path good_archive() {
    return make_archive("good", {{"vm/", ""},
                                 {"vm/config.json", R"({"os":"linux","macAddress":"aa:bb:cc:d:e:f"})"},
                                 {"vm/disk.img", "disk"},
                                 {"vm/nvram.bin", "nvram"}});
  }

  fs::path template_dir() const { return home / ".lume" / "k2k-template-ubuntu-2604-arm64"; }
  fs::path staged_dir() const { return home / ".lume" / "k2k-template-ubuntu-2604-arm64-next"; }

  fs::path home;
  fs::path tools;
  // Off by default, so a test that needs the Apple silicon path sets this and calls apply().
  bool gate = false;
  bool lume_installed = true;
  std::uint16_t ssh_port = 22;
  platform::ManualClock clock{platform::ManualClock::Mode::advance_on_sleep};
  std::optional<packs::RuntimePackRelease> release;
  std::optional<fs::path> download_archive;
  nlohmann::json download_package = image_package();
  std::optional<std::uint64_t> download_sequence = 8;
  std::optional<std::uint64_t> partial_bytes;
  PackCalls pack_calls;
  std::optional<quelby::testing::ScopedEnv> home_env;
  // Declared after the clock and the answers its callbacks read, so it is destroyed before them
  // even if TearDown did not reset it.
  std::optional<ScopedLinuxImageSettings> scoped;
};

}  // namespace quelby::computers::test
