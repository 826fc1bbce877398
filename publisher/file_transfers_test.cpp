/*
 * Runs FileTransfers against a scripted desktop, a recording sink and a clock and disk size that
 * the tests set by hand. A test gives a viewer control, feeds JSON through handle() and file bytes
 * through receive(), then reads the newest status sent to that viewer. Work that would be spawned
 * runs inline and the background threads are off, so a status can be checked as soon as the call
 * returns, while stall checks and drag probes happen when a test calls them. Drops must be opened
 * before their streams, and a drag needs a held button before a probe announces it.
 */
#include "publisher/file_transfers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "publisher/publisher_log.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::publisher {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The desktop: records deliveries, answers drag probes as scripted.
class FakeDesktop final : public FileBackend {
 public:
  std::mutex mu;
  // Holds one list of paths per delivery attempt, refused attempts included, because deliver()
  // records before it looks at deliver_error.
  std::vector<std::vector<fs::path>> delivered;
  // When not empty, deliver() fails with this text as its reason, as a desktop that refuses the
  // drop would; clear it to let later drops through.
  std::string deliver_error;
  // What the next probe_drag() reports as being dragged. It stays until a test changes it, so
  // repeated probes see the same drag.
  std::vector<fs::path> dragging;
  int cancels = 0;
  void cancel_drag() override { ++cancels; }
  std::expected<std::string, std::string> deliver(const std::vector<fs::path>& paths, double, double) override {
    std::lock_guard lock(mu);
    delivered.push_back(paths);
    if (!deliver_error.empty()) return std::unexpected(deliver_error);
    return std::string("Notes");
  }
  std::string kind() override { return "helper"; }
  std::expected<std::vector<fs::path>, std::string> probe_drag() override { return dragging; }
};

// The read position sits behind a shared pointer because std::function copies its callable: copies
// of the source then go on from one common position instead of starting over. Once the data is
// used up n is 0, which a reader takes as the end of the stream.
ByteSource bytes_source(std::string data) {
  auto offset = std::make_shared<size_t>(0);
  return [data = std::move(data), offset](std::span<std::uint8_t> buffer) -> std::expected<size_t, std::string> {
    size_t n = std::min(buffer.size(), data.size() - *offset);
    std::memcpy(buffer.data(), data.data() + *offset, n);
    *offset += n;
    return n;
  };
}

std::string transfers_read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Joins a FileTransfers to fakes whose state the tests change between calls. The lambdas given to
// it capture this fixture, so a change to clock_, free_ or without_files_ counts from the next
// time it asks.
class FileTransfersTest : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    staging_ = root() / "staging";
    make();
  }
  // Also stands in for a restart: a second call builds a new FileTransfers over the same staging
  // folder, lease and desktop, which is how the tests reach the sweep at start-up.
  void make() {
    FileSink sink;
    // A viewer without the files permission still gets a set of attributes, just without
    // quelby.files, so the refusal tested is for a missing permission and not for an unknown
    // viewer.
    sink.attributes = [this](const std::string& identity) -> std::optional<std::map<std::string, std::string>> {
      if (identity == "viewer-nofiles" || without_files_.contains(identity)) {
        return std::map<std::string, std::string>{{"quelby.control", "v1"}};
      }
      return std::map<std::string, std::string>{{"quelby.files", "v1"}};
    };
    // Parses the bytes back into JSON, so tests compare fields and not the order or spacing of the
    // text.
    sink.send_to = [this](const std::string& identity, const std::string& bytes) -> std::expected<void, std::string> {
      std::lock_guard lock(mu_);
      sent_.emplace_back(identity, json::parse(bytes));
      return {};
    };
    sink.stream_to = [this](const std::string& identity, const std::map<std::string, std::string>& attributes,
                            const std::string& name, std::int64_t size,
                            ByteSource source) -> std::expected<void, std::string> {
      std::string data;
      std::vector<std::uint8_t> buffer(1000);
      // Drains the source in pieces of up to 1000 bytes, stopping at a 0 or an error. The buffer
      // keeps its full size between reads, so just the first *n bytes of it are appended.
      for (auto n = source(buffer); n && *n > 0; n = source(buffer)) data.append(buffer.begin(), buffer.begin() + *n);
      std::lock_guard lock(mu_);
      streams_.push_back({identity, attributes.at("path"), name + " " + std::to_string(size) + " " + data});
      // Runs while mu_ is held, and mu_ is not recursive: a callback that called last() or sent a
      // message to a viewer would lock up.
      if (after_stream_) after_stream_();
      return {};
    };
    FileTransfers::Options options;
    options.now = [this] { return clock_; };
    options.free_space = [this](const fs::path&) { return free_; };
    // Runs deliveries and fetches on the caller's own thread, before handle() or receive()
    // returns. Code that held a non-recursive mutex while spawning would lock up here if the
    // spawned work took the same one.
    options.spawn = [](std::function<void()> fn) { fn(); };
    // With no threads of its own, time-outs and probes happen just at check_stalls() and
    // probe_once(), which keeps the order of the messages fixed.
    options.background = false;
    auto made = FileTransfers::create(staging_, lease_, sink, desktop_, options);
    ASSERT_TRUE(made) << made.error();
    files_ = *made;
  }
  void control(const std::string& identity) { lease_->allow(identity, "mouse", clock_); }
  void send(const std::string& identity, const json& message) { files_->handle(identity, message.dump()); }
  // Searches from the newest message back, so it gives the latest state and not the first. With
  // nothing sent it gives a JSON null, and asking that for a field yields null again, so a missing
  // message fails the comparison instead of crashing.
  json last(const std::string& identity) {
    std::lock_guard lock(mu_);
    for (auto it = sent_.rbegin(); it != sent_.rend(); ++it) {
      if (it->first == identity) return it->second;
    }
    return nullptr;
  }
  // Only nx can be varied, for tests of the position's range; ny stays in the middle.
  static json drop(const std::string& id, json items, double nx = 0.5) {
    return {{"kind", "file_drop_begin"}, {"id", id}, {"nx", nx}, {"ny", 0.5}, {"items", std::move(items)}};
  }
  void stream(const std::string& identity, const std::string& id, const std::string& path, const std::string& data) {
    files_->receive(identity, {{"id", id}, {"path", path}}, bytes_source(data));
  }

  fs::path staging_;
  ControlLease::Clock::time_point clock_ = ControlLease::Clock::now();
  // 1 TiB, so that free space refuses nothing unless a test lowers it.
  std::optional<std::int64_t> free_ = std::int64_t(1) << 40;
  std::shared_ptr<ControlLease> lease_ = std::make_shared<ControlLease>();
  std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
  std::shared_ptr<FileTransfers> files_;
  std::mutex mu_;
  std::vector<std::pair<std::string, json>> sent_;
  // One finished stream; text joins the name, the announced size and the bytes received, so a
  // single comparison covers the three.
  struct Streamed {
    std::string identity, path, text;
  };
  std::vector<Streamed> streams_;
  // Viewers whose grant lost the files permission; what happens after each stream (under `mu_`).
  std::set<std::string> without_files_;
  std::function<void()> after_stream_;
};

TEST_F(FileTransfersTest, DropRoundTripIntoTheDesktop) {
  control("viewer-1");
  send("viewer-1", drop("drop-0001", {{{"path", "a.txt"}, {"size", 5}},
                                      {{"path", "dir/"}, {"dir", true}},
                                      {{"path", "dir/b.txt"}, {"size", 3}}}));
  EXPECT_EQ(last("viewer-1")["state"], "accepted");
  // A stream from another viewer, or for a path not in the drop, is read and ignored.
  stream("viewer-2", "drop-0001", "a.txt", "xxxxx");
  stream("viewer-1", "drop-0001", "c.txt", "zz");
  stream("viewer-1", "drop-0001", "a.txt", "hello");
  // Five of the eight bytes are in. Delivery waits for the last missing file, so the state must
  // not move yet.
  EXPECT_EQ(last("viewer-1")["state"], "accepted");
  stream("viewer-1", "drop-0001", "dir/b.txt", "abc");
  auto done = last("viewer-1");
  EXPECT_EQ(done, (json{{"type", "file_drop_status"}, {"id", "drop-0001"}, {"state", "delivered"}, {"target", "Notes"}}));
  ASSERT_EQ(desktop_->delivered.size(), 1u);
  // Two paths for three items: dir/b.txt travels inside dir, and only top-level entries are handed
  // to the desktop.
  ASSERT_EQ(desktop_->delivered[0].size(), 2u);
  EXPECT_EQ(desktop_->delivered[0][0].filename(), "a.txt");
  // The stream from viewer-2 had the right id, path and length, so had its bytes been staged, this
  // would read "xxxxx".
  EXPECT_EQ(transfers_read_file(desktop_->delivered[0][0]), "hello");
  EXPECT_EQ(transfers_read_file(desktop_->delivered[0][1] / "b.txt"), "abc");
  struct stat info {};
  ASSERT_EQ(::stat(desktop_->delivered[0][0].parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The same id cannot come again within the hour.
  send("viewer-1", drop("drop-0001", {{{"path", "x"}, {"size", 1}}}));
  EXPECT_EQ(last("viewer-1")["reason"], "duplicate");
}

TEST_F(FileTransfersTest, RefusedDrops) {
  control("viewer-1");
  json many = json::array();
  // One entry over max_file_entries. They are folders of size 0, so neither the byte limits nor a
  // repeated path can be the cause of the refusal.
  for (int i = 0; i < 5001; ++i) many.push_back({{"path", "f" + std::to_string(i)}, {"size", 0}, {"dir", true}});
  // The numbers sit just past the limits: 2147483649 is one byte over the limit for a file, and
  // two files of 1073741825 bytes each pass alone but add up to 2147483650, two over the limit for
  // a transfer. The path cases include a file that is also the parent of another entry, and "a/"
  // beside "a", which are one path once the slash is dropped.
  struct Case {
    json message;
    std::string reason;
  } cases[] = {
      {drop("drop-many-1", many), "invalid_drop"},
      {drop("drop-nx-0001", {{{"path", "a"}, {"size", 1}}}, 1.01), "invalid_drop"},
      {drop("drop-fold-01", {{{"path", "a"}, {"size", 1}}, {{"path", "a/b"}, {"size", 1}}}), "invalid_path"},
      {drop("drop-twice-1", {{{"path", "a/"}, {"dir", true}}, {{"path", "a"}, {"size", 1}}}), "invalid_path"},
      {drop("drop-dots-01", {{{"path", "a/../b"}, {"size", 1}}}), "invalid_path"},
      {drop("drop-empty-1", {{{"path", "a//b"}, {"size", 1}}}), "invalid_path"},
      {drop("drop-slash-1", {{{"path", "a\\b"}, {"size", 1}}}), "invalid_path"},
      {drop("drop-root-01", {{{"path", "/etc/passwd"}, {"size", 1}}}), "invalid_path"},
      {drop("drop-huge-01", {{{"path", "a"}, {"size", 2147483649}}}), "invalid_path"},
      {drop("drop-total-1", {{{"path", "a"}, {"size", 1073741825}}, {{"path", "b"}, {"size", 1073741825}}}),
       "too_large"},
  };
  // A refusal must leave no open drop behind, or the next case would be told "busy" instead of its
  // own reason.
  for (const auto& c : cases) {
    send("viewer-1", c.message);
    EXPECT_EQ(last("viewer-1")["reason"], c.reason) << c.message["id"];
  }
  // One byte would fit into 1000, yet the drop is refused, since part of the disk is kept in
  // reserve.
  free_ = 1000;
  send("viewer-1", drop("drop-space-1", {{{"path", "a"}, {"size", 1}}}));
  EXPECT_EQ(last("viewer-1")["reason"], "no_space");
  free_ = std::int64_t(1) << 40;
  send("viewer-nofiles", drop("drop-perm-01", {{{"path", "a"}, {"size", 1}}}));
  EXPECT_EQ(last("viewer-nofiles")["reason"], "not_permitted");
  // Both values lie exactly on their limits, nx at 1.0 and the size at 2147483648, and both limits
  // are inclusive. The drop stays open, which makes the next one busy.
  send("viewer-1", drop("drop-edge-01", {{{"path", "a"}, {"size", 2147483648}}}, 1.0));
  EXPECT_EQ(last("viewer-1")["state"], "accepted");
  // One drop at a time, whoever sends it.
  send("viewer-2", drop("drop-busy-01", {{{"path", "a"}, {"size", 1}}}));
  // viewer-2 was not given control in this test and is still told "busy".
  EXPECT_EQ(last("viewer-2")["reason"], "busy");
}

// A cancelled drop whose staging folder cannot be removed now (a file in it held for a moment) is
// said in the log, never passed over in silence, and the sweep of stale drops at the next start
// takes it.
TEST_F(FileTransfersTest, ACancelledDropThatCannotBeRemovedIsSaidAndSweptLater) {
  std::vector<std::string> logged;
  std::mutex log_mu;
  set_log_sink([&](std::string_view line) {
    std::lock_guard lock(log_mu);
    logged.emplace_back(line);
  });
  control("viewer-1");
  // Two files, of which one is sent, keep the drop open with something already in its folder when
  // the cancel comes.
  send("viewer-1", drop("drop-held-01", {{{"path", "a"}, {"size", 3}}, {{"path", "b"}, {"size", 2}}}));
  stream("viewer-1", "drop-held-01", "a", "abc");
  fs::path dir;
  // The folder's name is not told to the viewer at this point, so the test finds it by its prefix.
  for (const auto& entry : fs::directory_iterator(staging_))
    if (entry.path().filename().string().starts_with("drop-")) dir = entry.path();
  ASSERT_FALSE(dir.empty());
  {
    quelby::testing::FileFaultScope fault({.nth = 1, .text = dir.string() + "/", .error = EIO, .removals = true});
    send("viewer-1", {{"kind", "file_drop_cancel"}, {"id", "drop-held-01"}});
    // Proves that the fault struck; without this, the folder's survival below could have another
    // cause.
    EXPECT_GE(quelby::testing::file_faults_fired(), 1);
  }
  // The sink refers to logged and log_mu, which are locals of this test, so it must be taken out
  // before they go.
  set_log_sink(nullptr);
  // The viewer gets its final state although the clean-up failed.
  EXPECT_EQ(last("viewer-1")["state"], "failed");
  ASSERT_TRUE(fs::exists(dir));
  bool said = false;
  for (const auto& line : logged) said = said || (line.find("files: remove " + dir.string()) != std::string::npos &&
                                                  line.find("Input/output error") != std::string::npos);
  EXPECT_TRUE(said);
  // The sweep goes by the folder's modification time, so it is set back two days to make the drop
  // stale without waiting.
  fs::last_write_time(dir, fs::file_time_type::clock::now() - std::chrono::hours(48));
  // Ends the first instance before the second starts, so the sweep in make() is the new start's
  // work.
  files_.reset();
  make();
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(FileTransfersTest, FailedDrops) {
  control("viewer-1");
  auto fail_reason = [&](const std::string& id) {
    auto status = last("viewer-1");
    EXPECT_EQ(status["id"], id);
    EXPECT_EQ(status["state"], "failed");
    return status.value("reason", "");
  };
  // Counts the drop folders by prefix, so other entries in the staging folder do not disturb the
  // result.
  auto staged = [&] {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(staging_)) n += entry.path().filename().string().starts_with("drop-");
    return n;
  };
  send("viewer-1", drop("drop-big-001", {{{"path", "a"}, {"size", 3}}}));
  // Four bytes for an announced three: the extra byte fails the drop at once, and its folder is
  // removed.
  stream("viewer-1", "drop-big-001", "a", "abcd");
  EXPECT_EQ(fail_reason("drop-big-001"), "size_mismatch");
  EXPECT_EQ(staged(), 0u);

  send("viewer-1", drop("drop-cancel1", {{{"path", "a"}, {"size", 3}}}));
  send("viewer-1", {{"kind", "file_drop_cancel"}, {"id", "drop-cancel1"}});
  EXPECT_EQ(fail_reason("drop-cancel1"), "cancelled");

  send("viewer-1", drop("drop-stall-1", {{{"path", "a"}, {"size", 3}}}));
  // Exactly file_drop_stall_limit is still allowed; the drop fails once more than 45 seconds pass
  // without progress, here at 46.
  clock_ += 45s;
  files_->check_stalls();
  EXPECT_EQ(last("viewer-1")["state"], "accepted");
  clock_ += 1s;
  files_->check_stalls();
  EXPECT_EQ(fail_reason("drop-stall-1"), "stalled");

  // A stream that went idle (the room frees its slot before the drop's own limit) is a stall too.
  send("viewer-1", drop("drop-stall-2", {{{"path", "a"}, {"size", 3}}}));
  // clock_ does not move here, so the stall watch cannot be the cause: the source's own error text
  // is what is turned into "stalled".
  files_->receive("viewer-1", {{"id", "drop-stall-2"}, {"path", "a"}},
                  [](std::span<std::uint8_t>) -> std::expected<size_t, std::string> {
                    return std::unexpected(std::string(byte_source_stalled));
                  });
  EXPECT_EQ(fail_reason("drop-stall-2"), "stalled");

  control("viewer-1");
  send("viewer-1", drop("drop-lost-01", {{{"path", "a"}, {"size", 3}}}));
  // No stream or message from viewer-1 follows the loss of control, so it is the periodic check
  // that has to notice it.
  lease_->release("viewer-1");
  control("viewer-2");
  files_->check_stalls();
  EXPECT_EQ(fail_reason("drop-lost-01"), "control_lost");
  EXPECT_EQ(staged(), 0u);

  lease_->release("viewer-2");
  control("viewer-1");
  // When the desktop refuses a complete drop, the files stay and the viewer is told where, unlike
  // the failures above, whose folders are removed.
  desktop_->deliver_error = "no_drop_target";
  send("viewer-1", drop("drop-kept-01", {{{"path", "a"}, {"size", 3}}}));
  stream("viewer-1", "drop-kept-01", "a", "abc");
  auto status = last("viewer-1");
  EXPECT_EQ(status["reason"], "no_drop_target");
  ASSERT_TRUE(status.contains("kept_at"));
  EXPECT_EQ(transfers_read_file(fs::path(status["kept_at"].get<std::string>()) / "a"), "abc");

  // Folders only: delivered at once.
  desktop_->deliver_error.clear();
  // No stream will come to set off the delivery, so opening the drop has to do it.
  send("viewer-1", drop("drop-dirs-01", {{{"path", "d"}, {"dir", true}}}));
  EXPECT_EQ(last("viewer-1")["state"], "delivered");
}

TEST_F(FileTransfersTest, DragOutAnnouncesOnceAndFetchesOnlyWhatWasShown) {
  auto desk = root() / "desk";
  fs::create_directories(desk / "folder" / "inner");
  std::ofstream(desk / "one.txt") << "first";
  std::ofstream(desk / "folder" / "inner" / "two.txt") << "second";
  std::ofstream(root() / "secret.txt") << "not yours";
  // The link leads out of the dragged folder. It is missing from the expected items below, so a
  // drag cannot carry out a file that was not itself dragged.
  fs::create_symlink(root() / "secret.txt", desk / "folder" / "link.txt");
  desktop_->dragging = {desk / "one.txt", desk / "folder"};
  control("viewer-1");

  files_->probe_once();
  EXPECT_EQ(last("viewer-1"), nullptr);  // no button held
  files_->observe_input("viewer-1", "mouse", R"({"kind":"mouse","action":"down","button":0})");
  files_->probe_once();
  auto drag = last("viewer-1");
  ASSERT_EQ(drag["type"], "remote_file_drag");
  // The items come in path order, not in the order dragged, with a folder before its contents.
  // Folders have size 0, so the total is 6 + 5 = 11.
  EXPECT_EQ(drag["items"], (json{{{"path", "folder"}, {"size", 0}, {"dir", true}},
                                 {{"path", "folder/inner"}, {"size", 0}, {"dir", true}},
                                 {{"path", "folder/inner/two.txt"}, {"size", 6}},
                                 {{"path", "one.txt"}, {"size", 5}}}));
  EXPECT_EQ(drag["total_bytes"], 11);
  // The same drag under the same press is not announced twice; letting go and pressing again makes
  // it a new one.
  files_->probe_once();
  EXPECT_EQ(sent_.size(), 1u);
  files_->observe_input("viewer-1", "mouse", R"({"kind":"mouse","action":"up","button":0})");
  files_->observe_input("viewer-1", "mouse", R"({"kind":"mouse","action":"down","button":0})");
  files_->probe_once();
  EXPECT_EQ(sent_.size(), 2u);
  // The fetch has to name the drag announced last, so its id is read again.
  drag = last("viewer-1");

  // A file replaced after the announcement is not sent.
  std::ofstream(desk / "one.tmp") << "other";
  // "other" is as long as "first", so size alone would not show the change; the rename puts a
  // different file at the shown name.
  fs::rename(desk / "one.tmp", desk / "one.txt");
  send("viewer-1", {{"kind", "remote_file_fetch"}, {"id", drag["id"]}});
  // A replaced file is left out without failing the fetch: the state is "done" and the count
  // covers just what was sent.
  EXPECT_EQ(last("viewer-1"), (json{{"type", "remote_file_fetch_status"}, {"id", drag["id"]}, {"state", "done"},
                                    {"files", 1}}));
  ASSERT_EQ(streams_.size(), 1u);
  EXPECT_EQ(streams_[0].path, "folder/inner/two.txt");
  EXPECT_EQ(streams_[0].text, "two.txt 6 second");

  // Knowing the id is not enough, as the drag belongs to the viewer it was announced to.
  send("viewer-2", {{"kind", "remote_file_fetch"}, {"id", drag["id"]}});
  EXPECT_EQ(last("viewer-2")["reason"], "no_drag");
  send("viewer-1", {{"kind", "remote_file_drag_leave"}, {"id", drag["id"]}});
  EXPECT_EQ(desktop_->cancels, 1);

  // A folder of more than 5,000 entries is refused.
  auto big = root() / "big";
  fs::create_directories(big);
  for (int i = 0; i < 5001; ++i) std::ofstream(big / ("f" + std::to_string(i)));
  desktop_->dragging = {big};
  // release_all lets go of the held button as a mouse "up" would, so the next press can start a
  // new announcement.
  files_->observe_input("viewer-1", "release_all", "{}");
  files_->observe_input("viewer-1", "mouse", R"({"kind":"mouse","action":"down","button":0})");
  files_->probe_once();
  // The refusal goes to the viewer as a message of its own, so the user learns why no files are
  // offered.
  EXPECT_EQ(last("viewer-1")["refused"], "too_many");
}

// A shown file removed and made anew at its name, of the same size, is no file the viewer was shown,
// though the file system gave the new one the number the shown one freed (ext4 does at once).
TEST_F(FileTransfersTest, AFileMadeAnewAtAShownNameIsNotSent) {
  auto desk = root() / "desk";
  fs::create_directories(desk);
  const auto shown = desk / "one.txt";
  std::ofstream(shown) << "first";
  desktop_->dragging = {shown};
  control("viewer-1");
  files_->observe_input("viewer-1", "mouse", R"({"kind":"mouse","action":"down","button":0})");
  files_->probe_once();
  auto drag = last("viewer-1");
  ASSERT_EQ(drag["type"], "remote_file_drag");
  struct stat before {};
  ASSERT_EQ(::lstat(shown.c_str(), &before), 0);
  bool repeated = false;
  // Removes and remakes the file until the new one has the shown one's device and inode number.
  // Only then do number and size both match, leaving the file's birth to tell the two apart.
  for (int round = 0; round < 1000 && !repeated; ++round) {
    fs::remove(shown);
    std::ofstream(shown) << "other";
    struct stat now {};
    repeated = ::lstat(shown.c_str(), &now) == 0 && now.st_dev == before.st_dev && now.st_ino == before.st_ino;
  }
  // Without a repeated number the fetch would be refused for the number alone and the test would
  // prove nothing about the birth, so it is skipped.
  if (!repeated) GTEST_SKIP() << "this file system gave the freed number to no new file";
  send("viewer-1", {{"kind", "remote_file_fetch"}, {"id", drag["id"]}});
  EXPECT_EQ(last("viewer-1"), (json{{"type", "remote_file_fetch_status"}, {"id", drag["id"]}, {"state", "done"},
                                    {"files", 0}}));
  EXPECT_TRUE(streams_.empty());
}

// Delivered drops stay in staging (the application they were dropped into reads them from there),
// so drop after drop takes the disk's space: but never its last 512 MiB, whatever the drops' sizes.
TEST_F(FileTransfersTest, DropsAfterDropsNeverTakeTheLastOfTheDisk) {
  constexpr std::int64_t reserve = 536'870'912;
  // Ten bytes can be used above the reserve. The first drop takes 6 and leaves 4; then 6 more are
  // refused, while 4 fit exactly, as the reserve itself stays whole.
  free_ = reserve + 10;
  control("viewer-1");
  send("viewer-1", drop("drop-0001", json::array({{{"path", "a.txt"}, {"size", 6}}})));
  stream("viewer-1", "drop-0001", "a.txt", "abcdef");
  EXPECT_EQ(last("viewer-1")["state"], "delivered");
  EXPECT_EQ(transfers_read_file(desktop_->delivered.at(0).at(0)), "abcdef");
  free_ = *free_ - 6;  // the staged file stays and takes its bytes
  send("viewer-1", drop("drop-0002", json::array({{{"path", "b.txt"}, {"size", 6}}})));
  EXPECT_EQ(last("viewer-1")["reason"], "no_space");
  send("viewer-1", drop("drop-0003", json::array({{{"path", "c.txt"}, {"size", 4}}})));
  EXPECT_EQ(last("viewer-1")["state"], "accepted");
  // One drop at a time, so two cannot pass the check together.
  send("viewer-1", drop("drop-0004", json::array({{{"path", "d.txt"}, {"size", 1}}})));
  EXPECT_EQ(last("viewer-1")["reason"], "busy");
}

// A grant that loses the files permission while a fetch of several files runs (a direct viewer's
// renewal) stops the fetch before the next file.
TEST_F(FileTransfersTest, AFetchStopsWhenTheFilesPermissionGoes) {
  auto desk = root() / "desk";
  fs::create_directories(desk);
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) std::ofstream(desk / name) << name;
  desktop_->dragging = {desk / "a.txt", desk / "b.txt", desk / "c.txt"};
  control("viewer-1");
  files_->observe_input("viewer-1", "mouse", R"({"kind":"mouse","action":"down","button":0})");
  files_->probe_once();
  auto drag = last("viewer-1");
  ASSERT_EQ(drag["type"], "remote_file_drag");
  // Takes the permission away right after a.txt is sent. The set is changed directly, without
  // taking mu_, which the sink already holds.
  after_stream_ = [this] { without_files_.insert("viewer-1"); };
  send("viewer-1", {{"kind", "remote_file_fetch"}, {"id", drag["id"]}});
  // The fetch ends as "failed" with a reason, not as "done" with one file, so the viewer can tell
  // a cut-off transfer from a finished one.
  EXPECT_EQ(last("viewer-1"), (json{{"type", "remote_file_fetch_status"}, {"id", drag["id"]}, {"state", "failed"},
                                    {"reason", "not_permitted"}}));
  std::lock_guard lock(mu_);
  EXPECT_EQ(streams_.size(), 1u);
}

TEST_F(FileTransfersTest, StagingFolderMustBeTheUsersOwnAndSweepKeepsOtherEntries) {
  auto link = root() / "link-staging";
  fs::create_symlink(staging_, link);
  // The link's target is this test's own good staging folder, so the refusal is for the link
  // itself.
  EXPECT_FALSE(prepare_staging_folder(link));
  auto foreign = root() / "foreign";
  fs::create_directories(foreign);
  // Giving a folder to another user needs root rights, and the test stops here without them. Root
  // could still write to the folder, so the refusal has to come from comparing the owner, not from
  // trying access.
  ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
  EXPECT_FALSE(prepare_staging_folder(foreign));

  // Old drop folders go at start-up; other entries of the folder stay.
  auto old_drop = staging_ / "drop-old";
  auto fresh_drop = staging_ / "drop-new";
  auto own = staging_ / "holiday-photos";
  for (const auto& dir : {old_drop, fresh_drop, own}) fs::create_directories(dir);
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(25);
  fs::last_write_time(old_drop, old);
  // As old as old_drop but without the "drop-" prefix: age alone must not get an entry deleted.
  fs::last_write_time(own, old);
  // Opens the folder to others on purpose; the next start must bring it back to 0700 instead of
  // leaving it as found.
  ASSERT_EQ(::chmod(staging_.c_str(), 0755), 0);
  make();
  EXPECT_FALSE(fs::exists(old_drop));
  EXPECT_TRUE(fs::exists(fresh_drop));
  EXPECT_TRUE(fs::exists(own));
  struct stat info {};
  ASSERT_EQ(::stat(staging_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace quelby::publisher
