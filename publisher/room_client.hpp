// The room client of the program.
#pragma once

#include "publisher/room.hpp"

namespace quelby::publisher {

std::expected<std::unique_ptr<Room>, std::string> connect_livekit_room(const std::string& url, const std::string& token,
                                                                       const RoomConnectOptions& options, RoomCallbacks callbacks);

}  // namespace quelby::publisher
