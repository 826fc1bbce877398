// The room client of the program.
#pragma once

#include "publisher/room.hpp"

namespace livekit {
class ParticipantInfo;
}

namespace quelby::publisher {

// A participant as the room describes it in its join and update messages.
RoomParticipant participant_of(const livekit::ParticipantInfo& info);

std::expected<std::unique_ptr<Room>, std::string> connect_livekit_room(const std::string& url, const std::string& token,
                                                                       const RoomConnectOptions& options, RoomCallbacks callbacks);

}  // namespace quelby::publisher
