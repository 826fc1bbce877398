// A peer connection's close waits for the callbacks of the peer still under way (its pipeline's
// stop waits for the threads they run on, and past its bound the close waits for them itself). A
// close made while its caller holds a lock one of those callbacks takes waits for a callback that
// waits for it: the room's leave closed its receiving peer under the room's own lock, which a data
// callback takes for a stream's header, and held for good. This guard reads the sources that own
// peer connections and fails on a peer's close made while a lock of the caller's is held, unless it
// is listed here with why no callback of that peer takes the lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// The lines of a file that close a peer (a receiver named for one: a peer, a subscriber, a publisher,
// a `pc`) while a lock taken in an enclosing block, and not unlocked since, is held.
std::vector<std::size_t> peer_closes_under_a_lock(const fs::path&, const std::vector<std::string>& lines) {
  static const std::regex lock_taken(R"re(\bstd::(lock_guard|unique_lock|scoped_lock)\b(<[^>]*>)?\s+(\w+)\s*[({])re");
  static const std::regex peer_close(R"re(\b\w*(peer|subscriber|publisher|pc|receiving)\w*\s*(->|\.)\s*close\s*\(\s*\))re",
                                     std::regex::icase);
  struct Held {
    std::string name;
    int depth;
    bool locked;
  };
  std::vector<Held> held;
  std::vector<std::size_t> found;
  int depth = 0;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string code = quelby::testing::code_outside_texts(lines[n]);
    // Locks taken on this line hold from the block they are declared in.
    std::vector<std::pair<std::size_t, std::string>> taken;
    for (std::sregex_iterator it(code.begin(), code.end(), lock_taken), end; it != end; ++it)
      taken.emplace_back(static_cast<std::size_t>(it->position(0)), (*it)[3].str());
    std::size_t next_taken = 0;
    for (std::size_t i = 0; i < code.size(); ++i) {
      while (next_taken < taken.size() && taken[next_taken].first == i) {
        held.push_back({taken[next_taken].second, depth, true});
        ++next_taken;
      }
      if (code[i] == '{') ++depth;
      if (code[i] == '}') {
        --depth;
        std::erase_if(held, [&](const Held& h) { return h.depth > depth; });
      }
    }
    for (Held& h : held) {
      if (code.find(h.name + ".unlock()") != std::string::npos) h.locked = false;
      if (code.find(h.name + ".lock()") != std::string::npos) h.locked = true;
    }
    const bool under_a_lock = std::ranges::any_of(held, [](const Held& h) { return h.locked; });
    if (under_a_lock && std::regex_search(code, peer_close)) found.push_back(n + 1);
  }
  return found;
}

// The product's sources that use peer connections, and the fake room's, whose peers are the same.
bool owns_peer_connections(const fs::path& relative) {
  const std::string text = relative.generic_string();
  return quelby::testing::is_shipped_product_source(relative) || text.starts_with("testing/room_server/");
}

const quelby::testing::AllowedPlaces allowed = {
    {{"testing/room_server/loopback_room_server.cpp", "if (peer) peer->close();"},
     "a viewer's peer closed under its `negotiating` lock, so no offer runs on a peer going down: the viewer's "
     "peer has one callback (a candidate told over the viewer's socket), which takes no lock of the room's"},
};

TEST(PeerCloseUnderLock, TheFormsAreFound) {
  quelby::testing::expect_samples_read(
      [](const std::vector<std::string>& lines) { return peer_closes_under_a_lock({}, lines); },
      {
          {"a close under a lock of the caller's, and one after its block",
           "void stop() {\n"
           "  {\n"
           "    std::lock_guard lock(mutex_);\n"
           "    if (subscriber_) subscriber_->close();\n"
           "  }\n"
           "  publisher_->close();\n"
           "}\n",
           {4}},
          {"a close after the lock was let go, and again once it is taken back",
           "void run() {\n"
           "  std::unique_lock lock(queue->mutex);\n"
           "  lock.unlock();\n"
           "  peer->close();\n"
           "  lock.lock();\n"
           "  pc.close();\n"
           "}\n",
           {6}},
          {"a lock taken and let go on one line, a scoped lock, a closed file",
           "void f() {\n"
           "  { std::lock_guard<std::mutex> held(m); }\n"
           "  peer->close();\n"
           "  std::scoped_lock both(a, b);\n"
           "  file.close();\n"
           "  // peer->close() under the lock\n"
           "  log(\"peer->close()\");\n"
           "}\n",
           {}},
      });
}

TEST(PeerCloseUnderLock, NoPeerIsClosedUnderALockOfItsCaller) {
  quelby::testing::expect_every_source_place_listed(
      fs::path(QUELBY_TREE), owns_peer_connections, allowed, peer_closes_under_a_lock, 100,
      "a peer connection closed while a lock of the caller's is held: the close waits for the peer's callbacks "
      "under way, and one that takes that lock waits for the close; take what to close under the lock and close "
      "it after, or list the place with why no callback of that peer takes the lock",
      quelby::testing::MatchIn::code);
}

}  // namespace QUELBY_FILE_SCOPE
