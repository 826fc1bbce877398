// A data channel refuses a message while it is still opening (webrtcbin would crash on the send),
// and the room's channels may still be opening well after a join on a starved machine: the join
// waits for them only a while. A reliable message refused there was lost while its sender took the
// room for joined; the publisher's status and window list went that way. So every send on a data
// channel in the shipped code is listed here with what it does while the channel opens: the room
// session's reliable messages wait, in order and bounded, in its held path and go once the channel
// opens, and its stream packets are tried again within their write limit and go after what waited
// (both through the one send that sends what waited first); a lossy message is refused and its
// caller told. A new send on a channel fails this guard until it goes through one of those or
// is listed with why its channel is open before it sends.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// Whether the code sends on a data channel: the peer's send, or webrtcbin's own.
bool sends_on_a_channel(const std::string& code) {
  std::string bare;
  std::istringstream lines(code);
  for (std::string line; std::getline(lines, line);) bare += quelby::testing::code_outside_texts(line) + "\n";
  for (const char* send : {"->send_data(", ".send_data(", "gst_webrtc_data_channel_send_"})
    if (bare.find(send) != std::string::npos) return true;
  return false;
}

const std::map<std::string, std::string> channel_sends = {
    {"publisher/room_webrtc.cpp:send_data",
     "the peer's one send: it refuses a channel that is not open, which each caller below answers for"},
    {"publisher/room_client.cpp:RoomSession::send_on_channel",
     "the room session's one send of a message, called only by the held path and for lossy messages (checked "
     "below)"},
    {"publisher/direct_hub.cpp:send",
     "a direct viewer counts as one only once its channel opened (on_channel_open), and the send is refused with "
     "a clear error, to a caller that answers for it, when it is not open"},
};

// Who may call the room session's send, and with what.
const std::map<std::string, std::string> session_senders = {
    {"RoomSession::send_after_held",
     "the reliable channel's one send past the held path: what waited goes first, so that a message or a stream "
     "packet sent as the channel opens never overtakes it"},
    {"RoomSession::send_held", "sends what waited, in order, once the channel is open"},
    {"RoomSession::publish_data", "lossy messages only: refused at once while their channel opens, and told"},
};

TEST(OpeningChannelSends, TheFormsAreFound) {
  struct Sample {
    const char* code;
    bool sends;
  };
  for (const Sample& s : {Sample{"  return publisher_->send_data(reliable_label, view);", true},
                          Sample{"  if (peer) peer.send_data(label, view);", true},
                          Sample{"  gboolean sent = gst_webrtc_data_channel_send_data_full(channel, bytes, &error);", true},
                          Sample{"  gst_webrtc_data_channel_send_string(channel, text);", true},
                          Sample{"std::expected<void, std::string> WebRtcPeer::send_data(const std::string& label) {", false},
                          Sample{"  log_line(\"peer->send_data(x) refused\");", false},
                          Sample{"  // publisher_->send_data(label, view) would be refused here", false}}) {
    EXPECT_EQ(sends_on_a_channel(s.code), s.sends) << s.code;
  }
}

TEST(OpeningChannelSends, EverySendOnADataChannelAnswersForAChannelStillOpening) {
  const auto found = quelby::testing::shipped_functions_and_members_that(QUELBY_TREE, sends_on_a_channel);
  EXPECT_TRUE(quelby::testing::found_as_listed(
      found, channel_sends,
      " sends on a data channel and is not listed: send a room's reliable message through publish_data (whose "
      "held path waits for the channel to open), or list it with why its channel is open before it sends",
      " is listed but no longer sends on a data channel"));

  // Within the room session, its send is called only by the held path and for lossy messages.
  const fs::path session_source = fs::path(QUELBY_TREE) / "publisher" / "room_client.cpp";
  std::set<std::string> callers;
  for (const auto& function : quelby::testing::member_functions(session_source)) {
    if (function.name == "RoomSession::send_on_channel") continue;
    const std::string& code = function.code;
    for (auto at = code.find("send_on_channel("); at != std::string::npos; at = code.find("send_on_channel(", at + 1)) {
      callers.insert(function.name);
      if (function.name != "RoomSession::publish_data") continue;
      const auto arguments = quelby::testing::call_arguments(code, at + std::string("send_on_channel").size());
      std::string first = arguments.front();
      first.erase(0, first.find_first_not_of(' '));
      EXPECT_EQ(first, "lossy_label")
          << "RoomSession::publish_data sends on a channel other than the lossy one past the held path";
    }
  }
  EXPECT_TRUE(quelby::testing::found_as_listed(
      callers, session_senders,
      " calls the room session's send: a reliable message goes through send_reliable, which holds it while "
      "the channel opens, and anything else on the reliable channel through send_after_held, after what waited",
      " no longer calls the room session's send"));
}

}  // namespace
