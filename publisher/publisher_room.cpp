#include "publisher/publisher_room.hpp"

#include <nlohmann/json.hpp>

#include "publisher/publisher_log.hpp"

namespace quelby::publisher {

namespace {
constexpr int retransmit_packets = 4096;
}  // namespace

std::expected<std::unique_ptr<Room>, std::string> connect_publisher_room(const PublisherOptions& options,
                                                                        const std::string& url,
                                                                        const std::string& token,
                                                                        const PublisherDependencies& deps,
                                                                        RoomCallbacks callbacks) {
  RoomConnectOptions connect;
  connect.retransmit_packets = retransmit_packets;
  connect.pacer_rate_bps = options.pacer_rate_bps();
  if (!deps.connect_room) return std::unexpected("connect to room: no room client");
  auto connected = deps.connect_room(url, token, connect, std::move(callbacks));
  if (!connected) return std::unexpected("connect to room: " + connected.error());
  return connected;
}

void announce_room_connected(const PublisherOptions& options, const std::string& codec) {
  log_line("publisher transport: pacer=" + options.pacer + " bitrate=" + std::to_string(options.pacer_rate_bps()) +
           " retransmit_packets=" + std::to_string(retransmit_packets));
  publisher_event("room_connected", {{"source", options.source},
                                     {"codec", codec},
                                     {"pacer", options.pacer},
                                     {"pacer_bitrate_bps", options.pacer_rate_bps()},
                                     {"retransmit_packets", retransmit_packets}});
}

}  // namespace quelby::publisher
