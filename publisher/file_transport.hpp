// How files reach viewers and the desktop: byte streams in the room (sealed per viewer under
// screen encryption), and the desktop back end over panestream-helper.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "publisher/file_transfers.hpp"
#include "publisher/helper_replies.hpp"
#include "publisher/helper_wire.hpp"

namespace quelby::publisher {

class HelperSource;
class Room;
class ScreenE2EE;
class WebRtcDirectHub;

// A room client that carries byte streams implements this beside Room.
class RoomByteStreams {
 public:
  virtual ~RoomByteStreams() = default;
  using StreamHandler = std::function<void(const std::string& identity,
                                           const std::map<std::string, std::string>& attributes, ByteSource reader)>;
  // The next chunk; empty at the end.
  using ChunkSource = std::function<std::expected<std::vector<std::uint8_t>, std::string>()>;
  virtual std::expected<void, std::string> register_stream_handler(const std::string& topic,
                                                                   StreamHandler handler) = 0;
  // Whether a sender may open a stream on a topic. A room that knows it drops a refused sender's
  // streams at their header, before they take a slot or count against any sender's share.
  using StreamAdmission = std::function<bool(const std::string& identity)>;
  virtual void admit_streams(const std::string& topic, StreamAdmission admit) {
    (void)topic;
    (void)admit;
  }
  // One stream to one identity; each chunk is written and waited for (at most 45 s) before the next.
  virtual std::expected<void, std::string> stream_to(const std::string& topic, const std::string& destination,
                                                     const std::string& name, std::int64_t size,
                                                     const std::map<std::string, std::string>& attributes,
                                                     ChunkSource chunks) = 0;
};

inline constexpr size_t file_stream_chunk = 65'536;

// The sink of file transfers (and of the clipboard) toward viewers in the room.
struct RoomFileSinkParts {
  std::function<std::shared_ptr<Room>()> room;
  std::shared_ptr<ScreenE2EE> e2ee;  // may be empty
  // Viewers connected directly get their messages and streams over their own connection.
  std::shared_ptr<WebRtcDirectHub> direct;  // may be empty
};
FileSink room_file_sink(RoomFileSinkParts parts);

// File transfers for a run: the staging folder made ready, the room's file streams taken in
// (opened first under screen encryption) and the drag probe started. None when they stay off;
// why is logged.
std::shared_ptr<FileTransfers> start_file_transfers(const std::filesystem::path& staging,
                                                    std::shared_ptr<ControlLease> lease, RoomFileSinkParts sink,
                                                    std::shared_ptr<FileBackend> backend, Room& room);

// Hands a viewer's file stream to the file service, opened for that viewer under screen
// encryption; a stream nobody takes (no service, or it does not open) is read to its end.
void receive_file_stream(const std::shared_ptr<FileTransfers>& files, const std::shared_ptr<ScreenE2EE>& e2ee,
                         const std::string& identity, const std::map<std::string, std::string>& attributes,
                         ByteSource reader);

// The desktop back end over panestream-helper: drops into the captured window and reports drags.
class HelperFiles final : public FileBackend {
 public:
  // The helper holds this back end through its files hook, so only a weak reference goes back.
  explicit HelperFiles(std::weak_ptr<HelperSource> helper) : helper_(std::move(helper)) {}
  void cancel_drag() override;
  std::expected<std::string, std::string> deliver(const std::vector<std::filesystem::path>& paths, double nx,
                                                  double ny) override;
  std::string kind() override { return "helper"; }
  std::expected<std::vector<std::filesystem::path>, std::string> probe_drag() override;
  // A "file_drop_result" or "drag_probe_result" line; never blocks.
  void resolve(const HelperMsg& msg);
  std::expected<HelperMsg, std::string> call(nlohmann::json command, std::chrono::milliseconds limit);

 private:
  std::weak_ptr<HelperSource> helper_;
  std::atomic<std::uint64_t> seq_{0};
  HelperReplies replies_;
};

}  // namespace quelby::publisher
