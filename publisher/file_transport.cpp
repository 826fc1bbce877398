#include "publisher/file_transport.hpp"

#include <nlohmann/json.hpp>

#include "publisher/direct_hub.hpp"
#include "publisher/helper_source.hpp"
#include "publisher/publisher_log.hpp"
#include "publisher/room.hpp"
#include "publisher/screen_e2ee.hpp"

namespace quelby::publisher {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto deliver_limit = 25s;
constexpr auto probe_limit = 600ms;

// Reads until the buffer is full or the source ends.
std::expected<size_t, std::string> read_full(const ByteSource& source, std::span<std::uint8_t> buffer) {
  size_t filled = 0;
  while (filled < buffer.size()) {
    auto n = source(buffer.subspan(filled));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

}  // namespace

FileSink room_file_sink(RoomFileSinkParts parts) {
  FileSink sink;
  sink.attributes = [parts](const std::string& identity) -> std::optional<std::map<std::string, std::string>> {
    if (parts.e2ee) return parts.e2ee->grant_attributes(identity);
    auto room = parts.room();
    auto participant = room ? room->participant(identity) : std::nullopt;
    if (!participant) return std::nullopt;
    return participant->attributes;
  };
  sink.send_to = [parts](const std::string& identity, const std::string& bytes) -> std::expected<void, std::string> {
    std::string payload = bytes;
    if (parts.e2ee) {
      auto sealed = parts.e2ee->seal_to(identity, e2ee::to_bytes(bytes), 0);
      if (!sealed) return std::unexpected("viewer holds no screen keys");
      payload.assign(sealed->begin(), sealed->end());
    }
    if (parts.direct && parts.direct->has(identity)) {
      return parts.direct->send(identity, direct_sealed, e2ee::to_bytes(payload), false);
    }
    auto room = parts.room();
    if (!room) return std::unexpected("not connected");
    return room->publish_data(payload, true, identity);
  };
  sink.stream_to = [parts](const std::string& identity, const std::map<std::string, std::string>& attributes,
                           const std::string& name, std::int64_t size,
                           ByteSource source) -> std::expected<void, std::string> {
    auto room = parts.room();
    RoomByteStreams* streams = parts.direct && parts.direct->has(identity) ? parts.direct.get()
                                                                           : dynamic_cast<RoomByteStreams*>(room.get());
    if (!streams) return std::unexpected("this room carries no byte streams");
    if (!parts.e2ee) {
      auto chunks = [source]() -> std::expected<std::vector<std::uint8_t>, std::string> {
        std::vector<std::uint8_t> chunk(file_stream_chunk);
        auto n = source(chunk);
        if (!n) return std::unexpected(n.error());
        chunk.resize(*n);
        return chunk;
      };
      return streams->stream_to(files_topic, identity, name, size, attributes, chunks);
    }
    auto sealed = parts.e2ee->seal_stream(identity, attributes, static_cast<std::uint64_t>(size));
    if (!sealed) return std::unexpected("viewer holds no screen keys");
    auto ended = std::make_shared<bool>(false);
    auto chunks = [source, seal = sealed->seal_chunk, ended]() -> std::expected<std::vector<std::uint8_t>, std::string> {
      if (*ended) return std::vector<std::uint8_t>{};
      std::vector<std::uint8_t> chunk(file_stream_chunk);
      auto n = read_full(source, chunk);
      if (!n) return std::unexpected(n.error());
      if (*n < file_stream_chunk) *ended = true;
      if (*n == 0) return std::vector<std::uint8_t>{};
      chunk.resize(*n);
      auto record = seal(chunk);
      if (!record) return std::unexpected(record.error());
      return std::vector<std::uint8_t>(record->begin(), record->end());
    };
    return streams->stream_to(files_topic, identity, "file", static_cast<std::int64_t>(sealed->sealed_size),
                              sealed->attributes, chunks);
  };
  return sink;
}

std::shared_ptr<FileTransfers> start_file_transfers(const std::filesystem::path& staging,
                                                    std::shared_ptr<ControlLease> lease, RoomFileSinkParts sink,
                                                    std::shared_ptr<FileBackend> backend, Room& room) {
  auto e2ee = sink.e2ee;
  auto transfers = FileTransfers::create(staging, std::move(lease), room_file_sink(std::move(sink)), std::move(backend), {});
  if (!transfers) {
    log_line("files: staging unavailable: " + transfers.error());
    return nullptr;
  }
  std::shared_ptr<FileTransfers> files = *transfers;
  std::expected<void, std::string> registered = std::unexpected("this room carries no byte streams");
  if (auto* streams = dynamic_cast<RoomByteStreams*>(&room)) {
    registered = streams->register_stream_handler(
        // The room keeps this handler and file transfers reach the room: only a weak reference here.
        files_topic, [weak_files = std::weak_ptr(files), e2ee](const std::string& identity,
                                                                const std::map<std::string, std::string>& attributes,
                                                                ByteSource reader) {
          receive_file_stream(weak_files.lock(), e2ee, identity, attributes, std::move(reader));
        });
    if (registered) {
      streams->admit_streams(files_topic, [weak_files = std::weak_ptr(files)](const std::string& identity) {
        auto transfers = weak_files.lock();
        return transfers && transfers->may_stream(identity);
      });
    }
  }
  if (!registered) {
    log_line("files: " + registered.error());
    files->stop();
    return nullptr;
  }
  files->start_probe();
  return files;
}

void receive_file_stream(const std::shared_ptr<FileTransfers>& files, const std::shared_ptr<ScreenE2EE>& e2ee,
                         const std::string& identity, const std::map<std::string, std::string>& attributes,
                         ByteSource reader) {
  if (files && !e2ee) return files->receive(identity, attributes, std::move(reader));
  auto opened = files ? e2ee->open_stream(identity, attributes, reader) : std::nullopt;
  if (opened) return files->receive(identity, opened->attributes, opened->read);
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (auto n = reader(buffer); n && *n > 0; n = reader(buffer)) {
  }
}

std::expected<HelperMsg, std::string> HelperFiles::call(json command, std::chrono::milliseconds limit) {
  auto helper = helper_.lock();
  if (!helper) return std::unexpected("helper closed");
  if (helper->files_version() <= 0) return std::unexpected("helper has no files.v1 support");
  auto id = "f" + std::to_string(++seq_);
  auto slot = replies_.expect(id);
  command["request_id"] = id;
  if (auto sent = helper->send(command); !sent) {
    replies_.forget(id);
    return std::unexpected(sent.error());
  }
  auto answer = replies_.wait(id, slot, limit);
  if (!answer) return std::unexpected("helper did not answer");
  return *answer;
}

void HelperFiles::resolve(const HelperMsg& msg) { replies_.resolve(msg); }

std::expected<std::string, std::string> HelperFiles::deliver(const std::vector<std::filesystem::path>& paths,
                                                             double nx, double ny) {
  auto helper = helper_.lock();
  if (!helper) return std::unexpected("helper closed");
  json list = json::array();
  for (const auto& path : paths) list.push_back(path.string());
  auto answer = call({{"cmd", "file_drop"}, {"paths", list}, {"nx", nx}, {"ny", ny},
                      {"window", helper->current_window()}, {"display", helper->display_id()}},
                     deliver_limit);
  if (!answer) return std::unexpected(answer.error());
  if (answer->ok) {
    auto target = json::parse(answer->target, nullptr, false);
    return target.is_string() ? target.get<std::string>() : std::string();
  }
  if (answer->reason == "drop_refused" || answer->reason == "no_drop_target") return std::unexpected(answer->reason);
  return std::unexpected("helper file_drop: " + answer->reason);
}

std::expected<std::vector<std::filesystem::path>, std::string> HelperFiles::probe_drag() {
  auto answer = call({{"cmd", "drag_probe"}}, probe_limit);
  if (!answer) return std::unexpected(answer.error());
  return std::vector<std::filesystem::path>(answer->paths.begin(), answer->paths.end());
}

void HelperFiles::cancel_drag() {
  auto helper = helper_.lock();
  if (!helper) return;
  for (const char* payload : drag_cancel_input) helper->handle_data(payload);
}

}  // namespace quelby::publisher
