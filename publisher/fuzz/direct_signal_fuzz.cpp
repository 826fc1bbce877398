// Fuzz target for the direct viewers' signalling and frames. The input is the launcher's side of
// the signalling (offers and revocations, one JSON line each) served by the real line loop against a
// hub that reads the grant and the offer as the direct hub does; every line is also taken as a frame
// of a viewer's data channel (type byte, body): stream headers and chunks that carry files, and
// grant renewals.
// Standalone driver: see host/foundation/fuzz/fuzz_driver.hpp; seeds in seeds/direct_signal.
#include <unistd.h>

#include <array>
#include <mutex>

#include "host/foundation/fuzz/fuzz_driver.hpp"
#include "publisher/direct_hub.hpp"
#include "publisher/direct_signaling.hpp"
#include "publisher/screen_e2ee.hpp"

namespace {

using namespace quelby::publisher;

// Reads what the direct hub reads before it makes a peer: the grant (checked against a fixed
// authority, so it fails its signature) and the offer's fingerprint.
class ReadingHub final : public DirectHub {
 public:
  std::expected<std::string, DirectFailure> offer(const std::string& grant, const std::string& offer,
                                                  const std::vector<std::string>& ice) override {
    static constexpr std::array<std::uint8_t, 32> authority{1, 2, 3};
    const std::string identity = grant_identity(grant);
    (void)verify_grant(authority, grant, "room", identity, 1767225600);
    const std::string fingerprint = sdp_fingerprint(offer);
    if (normalize_fingerprint(fingerprint) != fingerprint) std::abort();
    for (const auto& server : ice) (void)server.starts_with("stun:");
    if (fingerprint.empty()) return std::unexpected(DirectFailure{"direct offer refused: fingerprint", "fingerprint"});
    return "v=0\r\n";
  }
  void revoke(const std::string&) override {}
  std::vector<std::string> identities() override { return {"viewer-1-a", "viewer-2-b"}; }
  bool send_on(const std::string&, int, const std::string&) override { return true; }
  void set_on_viewers(std::function<void(int)>) override {}
};

void take_frame(std::string_view line) {
  if (line.empty()) return;
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
  auto body = bytes.subspan(1);
  switch (bytes[0]) {
    case direct_stream_header:
      (void)read_direct_stream_header(body);
      break;
    case direct_stream_chunk:
      if (auto chunk = read_direct_stream_chunk(body); chunk && chunk->data.size() > body.size()) std::abort();
      break;
    default:
      if (auto grant = renewal_grant(std::string(line.substr(1)))) (void)grant_identity(*grant);
  }
}

void run_one(std::string_view input) {
  for (std::string_view rest = input; !rest.empty();) {
    auto end = rest.find('\n');
    take_frame(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  int fd = quelby::fuzz::input_descriptor(input);
  if (fd < 0) std::abort();
  ReadingHub hub;
  serve_direct_signaling(hub, "publisher-1", fd, [](const std::string& line) {
    if (line.empty() || line.back() != '\n') std::abort();
  });
  ::close(fd);
}

}  // namespace

QUELBY_FUZZ_TARGET(run_one)
