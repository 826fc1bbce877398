// Joining the room as the publisher, shared by both capture sources: the connect options, the
// error texts and the "room_connected" lines.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "publisher/file_transfers.hpp"
#include "publisher/options.hpp"
#include "publisher/room.hpp"
#include "publisher/run_publisher.hpp"
#include "publisher/viewer_input.hpp"

namespace quelby::publisher {

std::expected<std::unique_ptr<Room>, std::string> connect_publisher_room(const PublisherOptions& options,
                                                                        const std::string& url,
                                                                        const std::string& token,
                                                                        const PublisherDependencies& deps,
                                                                        RoomCallbacks callbacks);

// The transport line and the "room_connected" event.
void announce_room_connected(const PublisherOptions& options, const std::string& codec);

}  // namespace quelby::publisher
