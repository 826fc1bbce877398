#include "publisher/room_client.hpp"

namespace quelby::publisher {

std::expected<std::unique_ptr<Room>, std::string> connect_livekit_room(const std::string&, const std::string&,
                                                                       const RoomConnectOptions&, RoomCallbacks) {
  return std::unexpected("room client not available in this build");
}

}  // namespace quelby::publisher
