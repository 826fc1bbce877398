// The DTLS connection a peer connection's transport shares between its encoder and decoder is let
// go, most often, on the media library's system clock thread (its timers hold references to it),
// and taking it down beside its own elements on another thread crashed GLib's signal code there.
// So a reference that can end a peer's DTLS elements (to the pipeline, webrtcbin, a data channel,
// a transceiver or a transport, each of which holds them) is let go either through
// let_go_on_the_clock_thread, which runs on that thread, or inside one of the peer owner's calls,
// which close() waits for before it lets the pipeline go there. This guard reads every source of
// the tree and fails on a reference of that kind, by the name it is held under, let go anywhere
// else, unless it is listed here with why it cannot end those elements.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// Whether the line lets go of a reference held under a name of the objects that hold a peer's DTLS
// elements: the last name of the call's argument.
bool lets_go_of_a_peer_object(const std::string& line) {
  static const std::regex release(R"re(\b(gst_object_unref|g_object_unref|g_clear_object)\s*\(([^;]*)\))re");
  static const std::regex held_name(
      R"re(^(\w*_)?(pipeline|webrtc|webrtcbin|bin|transport|transceiver|channel|sctp|dtls)s?(_\w*)?$)re",
      std::regex::icase);
  static const std::regex last_name(R"re((\w+)\W*$)re");
  const std::string code = quelby::testing::code_outside_texts(line);
  for (std::sregex_iterator it(code.begin(), code.end(), release), end; it != end; ++it) {
    const std::string argument = (*it)[2].str();
    std::smatch name;
    if (std::regex_search(argument, name, last_name) && std::regex_match(name[1].str(), held_name)) return true;
  }
  return false;
}

// Whether line `at` lies in a function (the nearest line above that starts a definition at the left
// margin) that counts itself as one of the peer owner's calls before it.
bool inside_an_owner_call(const std::vector<std::string>& lines, std::size_t at) {
  for (std::size_t n = at + 1; n-- > 0;) {
    const std::string code = quelby::testing::code_outside_texts(lines[n]);
    if (n < at && code.find("OwnerCall call(") != std::string::npos) return true;
    const bool at_margin = !code.empty() && code[0] != ' ' && code[0] != '}' && code[0] != '#';
    if (n < at && at_margin && code.find('(') != std::string::npos && code.ends_with("{")) return false;
  }
  return false;
}

std::vector<std::size_t> releases_off_the_clock(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    if (lets_go_of_a_peer_object(lines[n]) && !inside_an_owner_call(lines, n)) found.push_back(n + 1);
  }
  return found;
}

TEST(PeerObjectReleases, TheFormsAreFound) {
  quelby::testing::expect_samples_read(releases_off_the_clock, {
      {"the pipeline let go where the peer closes",
       "void WebRtcPeer::close() {\n"
       "  gst_element_set_state(state_->pipeline, GST_STATE_NULL);\n"
       "  gst_object_unref(state_->pipeline);\n"
       "}\n",
       {3}},
      {"a test's own reference to webrtcbin, cast",
       "  for (GstElement* bin : seen.bins) gst_object_unref(GST_OBJECT(bin));\n",
       {1}},
      {"a channel and a transport let go on a thread of their own",
       "  std::thread([channel, transport] {\n"
       "    g_object_unref(channel);\n"
       "    g_clear_object(&transport);\n"
       "  }).detach();\n",
       {2, 3}},
      {"a transceiver let go inside an owner's call",
       "void WebRtcPeer::stop_sender(int index) {\n"
       "  State::OwnerCall call(*state_);\n"
       "  if (!call) return;\n"
       "  gst_object_unref(transceiver);\n"
       "}\n",
       {}},
      {"the owner's call of another function counts for none after it",
       "void WebRtcPeer::earlier() {\n"
       "  State::OwnerCall call(*state_);\n"
       "}\n"
       "void WebRtcPeer::later() {\n"
       "  g_object_unref(sctp);\n"
       "}\n",
       {5}},
      {"other objects, and a name in a text or a comment",
       "  gst_object_unref(pad);\n"
       "  gst_object_unref(clock);\n"
       "  g_object_unref(agent);\n"
       "  fail(\"g_object_unref(channel) failed\");\n"
       "  // gst_object_unref(pipeline) goes on the clock's thread\n",
       {}},
  });
}

TEST(PeerObjectReleases, EveryReferenceThatCanEndAPeersDtlsElementsGoesOnTheClocksThreadOrInsideAnOwnersCall) {
  const quelby::testing::AllowedPlaces allowed = {
      {{"publisher/room_webrtc.cpp", "gst_object_unref(dtls)"},
       "the DTLS decoder made once to have the process's key and certificate made: never started, it has no "
       "connection"},
      // Its own indent, as the other transceivers' (each inside an owner's call) have not.
      {{"publisher/room_webrtc.cpp", "      gst_object_unref(transceiver);"},
       "a received track's transceiver, taken in webrtcbin's pad-added call while the pipeline plays: close() "
       "stops the pipeline's threads before it lets the pipeline go, and webrtcbin holds the transceiver"},
      {{"publisher/room_x11_test.cpp", "gst_object_unref(pipeline)"},
       "the test's own decoding pipeline: no webrtcbin, no DTLS"},
      {{"publisher/room_codecs_test.cpp", "gst_object_unref(pipeline)"},
       "the test's own decoding pipeline: no webrtcbin, no DTLS"},
  };
  const auto wanted = quelby::testing::cpp_sources_but("testing/peer_object_releases_guard_test.cpp");
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), wanted, allowed,
      [](const fs::path&, const std::vector<std::string>& lines) { return releases_off_the_clock(lines); }, 100,
      "let go of a reference that can end a peer connection's DTLS elements (its pipeline, webrtcbin, a data "
      "channel, a transceiver, a transport) through let_go_on_the_clock_thread, or inside one of the peer "
      "owner's calls (State::OwnerCall), which close() waits for; list a place that cannot end them here with why",
      quelby::testing::MatchIn::code);
}

}  // namespace
