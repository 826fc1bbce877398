// Files both ways for the controlling viewer: files dropped onto the shared picture are staged
// in a private folder and then dropped into the captured window; files dragged on the desktop
// are announced to the viewer and streamed on request.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "platform/files.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "publisher/viewer_input.hpp"

namespace quelby::publisher {

inline constexpr size_t max_file_entries = 5'000;
// A drop without progress this long fails "stalled".
inline constexpr std::chrono::seconds file_drop_stall_limit{45};
// What a byte source answers when no byte came for too long: the drop then failed "stalled" too.
inline constexpr std::string_view byte_source_stalled = "the stream stalled";
inline constexpr std::int64_t max_file_bytes = 2'147'483'648;  // per file and per transfer
inline constexpr const char* files_topic = "quelby.files.v1";

// Reads up to the buffer's size; 0 at the end of the stream.
using ByteSource = std::function<std::expected<size_t, std::string>(std::span<std::uint8_t>)>;

struct FileItem {
  std::string path;
  std::int64_t size = 0;
  bool dir = false;
};

// The input that ends a drag on the desktop: Escape pressed and let go, then every held button
// released.
inline constexpr std::array<const char*, 3> drag_cancel_input = {
    R"({"kind":"key","action":"down","key":"Escape","code":"Escape"})",
    R"({"kind":"key","action":"up","key":"Escape","code":"Escape"})",
    R"({"kind":"release_all","reason":"remote_drag_left_view"})"};

// The viewer messages that file transfers handle.
bool is_file_kind(std::string_view kind);
// The path less one trailing "/", when it is a clean relative path.
std::optional<std::string> clean_rel_path(std::string_view path);
bool valid_transfer_id(std::string_view id);
// Bytes free to this user on the volume holding `path`; none when unknown.
std::optional<std::int64_t> free_bytes(const std::filesystem::path& path);

struct FileSink {
  std::function<std::optional<std::map<std::string, std::string>>(const std::string& identity)> attributes;
  std::function<std::expected<void, std::string>(const std::string& identity, const std::string& bytes)> send_to;
  std::function<std::expected<void, std::string>(const std::string& identity,
                                                 const std::map<std::string, std::string>& attributes,
                                                 const std::string& name, std::int64_t size, ByteSource source)>
      stream_to;
};

// The desktop side. A delivery refused by the desktop reports "no_drop_target" or "drop_refused".
class FileBackend {
 public:
  virtual ~FileBackend() = default;
  virtual void cancel_drag() = 0;
  virtual std::expected<std::string, std::string> deliver(const std::vector<std::filesystem::path>& paths, double nx,
                                                          double ny) = 0;
  virtual std::string kind() = 0;
  virtual std::expected<std::vector<std::filesystem::path>, std::string> probe_drag() = 0;
};

// The staging folder from --files-root, else the local application-data folder's
// quelby/desktop-files; made private, and refused when it is not the user's own private folder.
std::expected<std::filesystem::path, std::string> prepare_staging_folder(const std::filesystem::path& configured);

class FileTransfers : public std::enable_shared_from_this<FileTransfers> {
 public:
  using Clock = ControlLease::Clock;
  struct Options {
    std::function<Clock::time_point()> now;
    std::function<std::optional<std::int64_t>(const std::filesystem::path&)> free_space;
    // Runs fn on a task of its own (deliveries and fetches); a thread when not set.
    std::function<void(std::function<void()>)> spawn;
    // Starts the stall watch and the drag probe on their own threads.
    bool background = true;
  };

  static std::expected<std::shared_ptr<FileTransfers>, std::string> create(const std::filesystem::path& root,
                                                                          std::shared_ptr<ControlLease> lease,
                                                                          FileSink sink,
                                                                          std::shared_ptr<FileBackend> backend,
                                                                          Options options);
  ~FileTransfers();

  void handle(const std::string& identity, const std::string& payload);
  void observe_input(const std::string& identity, const std::string& kind, const std::string& payload);
  void receive(const std::string& identity, const std::map<std::string, std::string>& attributes, ByteSource source);
  void start_probe();
  void stop();
  nlohmann::json capabilities();
  bool permitted(const std::string& identity);
  // Whether a file stream of this viewer could be taken at all (it holds control and may send
  // files): asked at the stream's header, before the stream takes any of the room's slots.
  bool may_stream(const std::string& identity);

  // One round of the stall watch and of the drag probe (the background threads call these).
  void check_stalls();
  void probe_once();

 private:
  struct Drop;
  struct DragItem {
    FileItem item;
    // The very file shown, its birth included: a file made at its name later may get its number.
    platform::JudgedFile file;
  };
  struct Drag {
    std::string id, owner;
    std::vector<DragItem> items;
    std::map<std::string, std::filesystem::path> roots;
    std::int64_t total = 0;
  };

  FileTransfers(std::filesystem::path root, std::shared_ptr<ControlLease> lease, FileSink sink,
                std::shared_ptr<FileBackend> backend, Options options);
  void reply(const std::string& identity, const nlohmann::json& message);
  void refuse(const std::string& identity, const std::string& id, const std::string& reason);
  void begin(const std::string& identity, const nlohmann::json& message, const std::string& id);
  void cancel(const std::string& identity, const std::string& id, const std::string& reason);
  void maybe_deliver(const std::string& id);
  void deliver(std::shared_ptr<Drop> drop);
  void fetch(const std::string& identity, const std::string& id);
  void leave(const std::string& identity, const std::string& id);
  void announce(const std::string& owner, const std::vector<std::filesystem::path>& paths);
  bool holds_lease(const std::string& identity);
  void sweep();
  void run_async(std::function<void()> fn);

  std::filesystem::path root_;
  std::shared_ptr<ControlLease> lease_;
  FileSink sink_;
  std::shared_ptr<FileBackend> backend_;
  Options options_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Drop>> drops_;
  std::optional<Drag> drag_;
  std::set<std::int64_t> held_;
  std::string held_by_;
  std::string last_probe_;
  bool drag_seen_ = false;
  std::mutex deliver_once_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;
  std::vector<std::thread> background_;
};

}  // namespace quelby::publisher
