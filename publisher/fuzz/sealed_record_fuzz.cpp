// Fuzz target for the sealed records a relay hands the publisher under screen encryption. The
// input is a run of messages, each after a two-byte length; the first byte of a message says what
// it is:
//   0  bytes opened as a viewer's message record
//   1  bytes opened as a viewer's sealed stream attributes
//   2  channel, 8-byte sequence number, payload: a record the keyed viewer really sealed, opened
//   3  a stream the keyed viewer announced (its attributes sealed afresh), the rest as its body
// Whatever the order, a reliable record opens only as the next of its channel, and after a gap the
// viewer holds no keys until it is keyed again.
// Standalone driver: see host/foundation/fuzz/fuzz_driver.hpp; seeds in seeds/sealed_record.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/foundation/fuzz/fuzz_driver.hpp"
#include "publisher/e2ee_crypto.hpp"
#include "publisher/publisher_log.hpp"
#include "publisher/screen_e2ee.hpp"
#include "publisher/test_viewer_for_tests.hpp"

namespace {

using namespace quelby::publisher;
using quelby::fuzz::fail;
using quelby::fuzz::take_framed;

constexpr const char* room = "room-1";
constexpr const char* self = "agent-publisher";
constexpr std::int64_t now = 1000;

struct Bench {
  testing::Authority authority;
  std::unique_ptr<ScreenE2EE> state;
  std::vector<std::string> accepts;
  testing::Viewer viewer{"viewer-1", 1};
  std::string grant;
  bool dropped = false;

  Bench() {
    auto identity = *e2ee::signing_key_from_seed(e2ee::Bytes(32, 7));
    state = std::move(*ScreenE2EE::create(identity, authority.key.public_key,
                                          authority.attest(room, self, identity.public_key), self, room));
    ScreenE2EE::Hooks hooks;
    hooks.send = [this](const std::string&, const std::string& payload, bool) -> std::expected<void, std::string> {
      if (payload.starts_with(R"({"type":"e2ee_accept")")) accepts.push_back(payload);
      return {};
    };
    // Timers never run: the fuzz run has no clock of its own.
    hooks.after = [](std::chrono::milliseconds, std::function<void()>) { return std::function<void()>([] {}); };
    hooks.now_unix = [] { return now; };
    hooks.on_dropped = [this](const std::string&, const std::string&) { dropped = true; };
    state->set_hooks(hooks);
    grant = authority.grant({{"v", 1}, {"room", room}, {"identity", viewer.identity},
                             {"epk", e2ee::base64url(viewer.epk)}, {"control", true}, {"clipboard", false},
                             {"files", true}, {"exp", now + 3600}});
  }
  void key() {
    accepts.clear();
    state->observe(viewer.identity, {{"quelby.screen_e2ee", grant}});
    if (accepts.empty() || !viewer.take_accept(accepts.back(), room, self, authority.key.public_key)) {
      fail("the viewer could not be keyed", grant);
    }
    dropped = false;
  }
};

e2ee::Bytes bytes_of(std::string_view text) { return e2ee::Bytes(text.begin(), text.end()); }

std::uint64_t read_u64(std::string_view text) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < 8; ++i) n = (n << 8) | (i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
  return n;
}

void run_one(std::string_view input) {
  // Each keying and drop is an event line: a fuzz run would print nothing else.
  set_log_sink([](std::string_view) {});
  Bench bench;
  bench.key();
  std::uint64_t next_reliable = 0;
  while (!input.empty()) {
    std::string_view message = take_framed(input);
    if (message.empty()) continue;
    const char op = message[0];
    message.remove_prefix(1);
    if (bench.state->keyed().empty() != bench.dropped) fail("keys went without a drop, or a drop kept them", message);
    if (bench.dropped) {
      bench.key();
      next_reliable = 0;
    }
    switch (op % 4) {
      case 0:
        (void)e2ee::record_header(bytes_of(message));
        (void)bench.state->open("viewer-1", bytes_of(message));
        break;
      case 1:
        (void)bench.state->open_stream("viewer-1", {{"sealed", e2ee::base64url(bytes_of(message))}}, nullptr);
        break;
      case 2: {
        if (message.size() < 9) break;
        const auto channel = static_cast<std::uint8_t>(static_cast<std::uint8_t>(message[0]) % 3);
        const std::uint64_t seq = read_u64(message.substr(1, 8));
        auto record = *e2ee::seal_record(bench.viewer.to_publisher, e2ee::kind_viewer_message, channel, seq, "viewer-1",
                                         self, {}, e2ee::pad_message(bytes_of(message.substr(9))));
        auto opened = bench.state->open("viewer-1", record);
        if (channel == e2ee::channel_stream_attributes && opened) fail("stream attributes opened as a message", message);
        if (channel != e2ee::channel_reliable) break;
        if (opened && seq != next_reliable) fail("a reliable record opened out of its turn", message);
        if (opened) ++next_reliable;
        if (seq > next_reliable && !bench.dropped) fail("a gap kept the viewer", message);
        break;
      }
      default: {
        auto attributes = bench.viewer.seal_attributes(R"({"id":"f","path":"a.bin"})", self);
        auto body = std::make_shared<std::string>(message);
        auto offset = std::make_shared<std::size_t>(0);
        auto source = [body, offset](std::span<std::uint8_t> out) -> std::expected<std::size_t, std::string> {
          std::size_t n = std::min(out.size(), body->size() - *offset);
          std::memcpy(out.data(), body->data() + *offset, n);
          *offset += n;
          return n;
        };
        auto stream = bench.state->open_stream("viewer-1", {{"sealed", e2ee::base64url(attributes)}}, source);
        if (!stream) fail("a stream the viewer announced did not open", message);
        std::uint8_t buffer[4096];
        for (int reads = 0; reads < 1024; ++reads) {
          auto n = stream->read(buffer);
          if (!n || *n == 0) break;
        }
      }
    }
  }
  bench.state->stop_timers();
}

}  // namespace

QUELBY_FUZZ_TARGET(run_one)
