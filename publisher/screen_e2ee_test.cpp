#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <sys/stat.h>

#include "platform/error.hpp"
#include "publisher/test_support_for_tests.hpp"
#include "publisher/e2ee_crypto.hpp"
#include "publisher/frame_encryptor.hpp"
#include "publisher/h264_units.hpp"
#include "publisher/publisher_log.hpp"
#include "publisher/file_transport.hpp"
#include "publisher/room.hpp"
#include "publisher/screen_e2ee.hpp"
#include "publisher/test_viewer_for_tests.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::publisher {
namespace {

using testing::Authority;
using testing::ManualTimers;
using testing::Viewer;
using e2ee::Bytes;
using e2ee::Key32;
using json = nlohmann::json;

Bytes bytes(std::string_view text) { return e2ee::to_bytes(text); }

Bytes e2ee_hex(std::string_view text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Known answers from outside this code: RFC 8032 (Ed25519, test 1), RFC 7748 (X25519) and the
// frame key of a counted raw key as the openssl command line's HKDF computes it.
TEST(ScreenCrypto, KnownAnswers) {
  auto ed = e2ee::signing_key_from_seed(e2ee_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(ed);
  EXPECT_EQ(Bytes(ed->public_key.begin(), ed->public_key.end()),
            e2ee_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  auto sig = e2ee_hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(e2ee::verify(ed->public_key, {}, sig));
  sig[0] ^= 1;
  EXPECT_FALSE(e2ee::verify(ed->public_key, {}, sig));

  Key32 alice{};
  auto alice_bytes = e2ee_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  std::copy(alice_bytes.begin(), alice_bytes.end(), alice.begin());
  auto shared = e2ee::x25519_shared(alice, e2ee_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  ASSERT_TRUE(shared);
  EXPECT_EQ(Bytes(shared->begin(), shared->end()),
            e2ee_hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
  EXPECT_FALSE(e2ee::x25519_shared(alice, Bytes(32, 0)));  // all-zero secret

  Key32 raw{};
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i);
  auto media = e2ee::derive_media_key(raw);
  EXPECT_EQ(Bytes(media.begin(), media.end()), e2ee_hex("6d0dd7b3d6f4efde47ab9a9e15abde76"));

  // AES-128-GCM: test case 2 of the McGrew-Viega GCM paper.
  auto sealed = e2ee::gcm_seal(Bytes(16, 0), Bytes(12, 0), Bytes(16, 0), {});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, e2ee_hex("0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"));
}

TEST(ScreenCrypto, PaddingBuckets) {
  const std::pair<size_t, size_t> cases[] = {{0, 64}, {60, 64}, {61, 128}, {1020, 1024}, {1021, 2048}, {5000, 5120}};
  for (auto [payload, padded] : cases) {
    auto out = e2ee::pad_message(Bytes(payload, 7));
    EXPECT_EQ(out.size(), padded) << payload;
    EXPECT_EQ(e2ee::unpad_message(out)->size(), payload);
  }
  EXPECT_FALSE(e2ee::unpad_message(Bytes{0, 0, 0, 9, 1, 2}));
  EXPECT_FALSE(e2ee::unpad_message(Bytes{0, 0}));
}

TEST(ScreenCrypto, ReplayWindow) {
  e2ee::ReplayWindow window;
  const std::pair<std::uint64_t, bool> steps[] = {{1000, true}, {1000, false}, {937, true},  {936, false},
                                                  {1001, true}, {1001, false}, {1100, true}, {1037, true},
                                                  {1036, false}};
  for (auto [n, accepted] : steps) EXPECT_EQ(window.accept(n), accepted) << n;
}

TEST(ScreenCrypto, EscapingAgainstStartCodes) {
  const std::pair<Bytes, Bytes> cases[] = {
      {{0, 0, 1}, {0, 0, 3, 1}},
      {{0, 0, 0}, {0, 0, 3, 0}},
      {{0, 0, 0, 0}, {0, 0, 3, 0, 0}},
      {{0, 0, 4}, {0, 0, 4}},
      {{0, 0, 3, 0, 0, 2}, {0, 0, 3, 3, 0, 0, 3, 2}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(add_emulation_prevention(in), out);
}

TEST(ScreenCrypto, Base64urlAndSecurityCode) {
  EXPECT_EQ(e2ee::base64url(bytes("\xfb\xff")), "-_8");
  EXPECT_EQ(*e2ee::from_base64url("-_8"), bytes("\xfb\xff"));
  EXPECT_EQ(*e2ee::from_base64url("-_8="), bytes("\xfb\xff"));
  EXPECT_FALSE(e2ee::from_base64url("a+b/"));
  EXPECT_FALSE(e2ee::from_base64url("-_9"));  // stray bits
  Key32 key{};
  auto code = e2ee::security_code(key);
  ASSERT_EQ(code.size(), 19u);
  for (size_t i = 0; i < code.size(); ++i) EXPECT_TRUE(i % 5 == 4 ? code[i] == ' ' : std::isdigit(code[i])) << code;
}

// --- SPS rewrite -------------------------------------------------------------------------------

struct BitWriter {
  Bytes out;
  size_t n = 0;
  void bits(std::uint32_t v, unsigned count) {
    for (unsigned i = count; i-- > 0;) {
      if (n % 8 == 0) out.push_back(0);
      if ((v >> i) & 1) out.back() |= static_cast<std::uint8_t>(0x80 >> (n % 8));
      ++n;
    }
  }
  void ue(std::uint32_t v) {
    std::uint64_t b = std::uint64_t{v} + 1;
    unsigned d = 0;
    while (b >> d) ++d;
    bits(0, d - 1);
    bits(static_cast<std::uint32_t>(b), d);
  }
  void trailing() {
    bits(1, 1);
    while (n % 8) bits(0, 1);
  }
  // The rewrite copies the incoming trailing bits as they are (stop bit and the zeros that
  // aligned the incoming SPS), then pads its own last byte.
  void trailing_of(size_t incoming_bits) {
    bits(1, 1);
    bits(0, static_cast<unsigned>((8 - (incoming_bits + 1) % 8) % 8));
    while (n % 8) bits(0, 1);
  }
};

// A baseline SPS up to its VUI flag.
void sps_head(BitWriter& w, std::uint32_t sps_id, std::uint32_t ref_frames) {
  w.bits(66, 8);
  w.bits(0x001e, 16);
  w.ue(sps_id);
  w.ue(0);  // log2_max_frame_num_minus4
  w.ue(2);  // pic_order_cnt_type
  w.ue(ref_frames);
  w.bits(0, 1);
  w.ue(7);
  w.ue(4);
  w.bits(1, 1);  // frame_mbs_only
  w.bits(1, 1);  // direct_8x8
  w.bits(0, 1);  // cropping
}

void restriction(BitWriter& w, std::uint32_t reorder, std::uint32_t buffering) {
  w.bits(1, 1);
  w.ue(2);
  w.ue(1);
  w.ue(16);
  w.ue(16);
  w.ue(reorder);
  w.ue(buffering);
}

Bytes nal(std::uint8_t header, const BitWriter& w) {
  Bytes out{header};
  auto escaped = add_emulation_prevention(w.out);
  out.insert(out.end(), escaped.begin(), escaped.end());
  return out;
}

TEST(SpsRewrite, AddsOrFixesTheBitstreamRestriction) {
  BitWriter bare;
  sps_head(bare, 0, 1);
  bare.bits(0, 1);
  size_t bare_bits = bare.n;
  bare.trailing();
  BitWriter expected;
  sps_head(expected, 0, 1);
  expected.bits(1, 1);
  expected.bits(0, 8);
  expected.bits(1, 1);
  restriction(expected, 0, 1);
  expected.trailing_of(bare_bits);
  EXPECT_EQ(rewrite_sps_vui(nal(0x67, bare)), nal(0x67, expected));
  // Already declaring no reordering: unchanged byte for byte.
  EXPECT_EQ(rewrite_sps_vui(nal(0x67, expected)), nal(0x67, expected));

  // A VUI with timing and a restriction that allows reordering: only the last two fields change.
  auto with_vui = [](std::uint32_t reorder, std::uint32_t buffering, std::optional<size_t> incoming = {}) {
    BitWriter w;
    sps_head(w, 0, 2);
    w.bits(1, 1);
    w.bits(1, 1);
    w.bits(255, 8);
    w.bits(0x00010001, 32);  // aspect ratio extended
    w.bits(0, 1);
    w.bits(0, 1);
    w.bits(0, 1);
    w.bits(1, 1);
    w.bits(1, 32);
    w.bits(60, 32);
    w.bits(1, 1);  // timing
    w.bits(0, 1);
    w.bits(0, 1);
    w.bits(0, 1);  // no HRD, pic_struct 0
    w.bits(1, 1);  // bitstream_restriction_flag
    restriction(w, reorder, buffering);
    size_t bits_before_trailing = w.n;
    if (incoming) {
      w.trailing_of(*incoming);
    } else {
      w.trailing();
    }
    return std::pair{nal(0x67, w), bits_before_trailing};
  };
  auto [incoming, incoming_bits] = with_vui(2, 4);
  EXPECT_EQ(rewrite_sps_vui(incoming), with_vui(0, 2, incoming_bits).first);
  // No reordering declared already: unchanged.
  auto settled = with_vui(0, 1).first;
  EXPECT_EQ(rewrite_sps_vui(settled), settled);
  // Out of bounds or not an SPS: unchanged.
  BitWriter bad;
  sps_head(bad, 32, 1);
  bad.bits(0, 1);
  bad.trailing();
  EXPECT_EQ(rewrite_sps_vui(nal(0x67, bad)), nal(0x67, bad));
  EXPECT_EQ(rewrite_sps_vui(nal(0x68, bare)), nal(0x68, bare));
}

// The fields a head may carry before max_num_ref_frames, for the bounds the parser enforces.
struct HeadFields {
  std::uint32_t profile = 66;
  std::uint32_t chroma = 1;  // written only for the profiles that carry it
  bool chroma_fields = false;
  std::uint32_t log2_frame_num = 0;
  std::uint32_t poc_type = 2;
};

BitWriter head_with(const HeadFields& f) {
  BitWriter w;
  w.bits(f.profile, 8);
  w.bits(0x001e, 16);
  w.ue(0);
  if (f.chroma_fields) {
    w.ue(f.chroma);
    w.ue(0);
    w.ue(0);
    w.bits(0, 1);
    w.bits(0, 1);  // no scaling matrix
  }
  w.ue(f.log2_frame_num);
  w.ue(f.poc_type);
  w.ue(1);  // max_num_ref_frames
  w.bits(0, 1);
  w.ue(7);
  w.ue(4);
  w.bits(1, 1);
  w.bits(1, 1);
  w.bits(0, 1);
  w.bits(0, 1);  // no VUI
  w.trailing();
  return w;
}

TEST(SpsRewrite, HeadBoundsLeaveTheUnitUnchanged) {
  HeadFields high{.profile = 100, .chroma = 1, .chroma_fields = true};
  // Within the bounds a High-profile head is rewritten; past any bound it is passed on as it came.
  auto fine = nal(0x67, head_with(high));
  EXPECT_NE(rewrite_sps_vui(fine), fine);
  for (auto bad : {HeadFields{.profile = 100, .chroma = 4, .chroma_fields = true},
                   HeadFields{.poc_type = 3}, HeadFields{.log2_frame_num = 13}}) {
    auto unit = nal(0x67, head_with(bad));
    EXPECT_EQ(rewrite_sps_vui(unit), unit);
  }
  // Profile 135 carries no chroma fields: its head is read like a baseline one.
  auto profile_135 = nal(0x67, head_with(HeadFields{.profile = 135}));
  EXPECT_NE(rewrite_sps_vui(profile_135), profile_135);
}

TEST(SpsRewrite, HrdSchedulesAreCopiedFieldForField) {
  auto with_hrd = [](std::uint32_t reorder, std::uint32_t buffering, std::optional<size_t> incoming = {}) {
    BitWriter w;
    sps_head(w, 0, 2);
    w.bits(1, 1);      // VUI
    w.bits(0, 1);      // aspect ratio
    w.bits(0, 1);      // overscan
    w.bits(0, 1);      // video signal
    w.bits(0, 1);      // chroma location
    w.bits(0, 1);      // timing
    w.bits(1, 1);      // NAL HRD
    w.ue(1);           // two schedules
    w.bits(0x34, 8);   // bit_rate_scale, cpb_size_scale
    for (std::uint32_t i = 0; i < 2; ++i) {
      w.ue(1000 + i);
      w.ue(2000 + i);
      w.bits(i, 1);
    }
    w.bits(0xABCDE, 20);
    w.bits(0, 1);      // VCL HRD
    w.bits(1, 1);      // low_delay_hrd_flag
    w.bits(0, 1);      // pic_struct
    w.bits(1, 1);      // bitstream restriction
    restriction(w, reorder, buffering);
    size_t bits_before_trailing = w.n;
    if (incoming) {
      w.trailing_of(*incoming);
    } else {
      w.trailing();
    }
    return std::pair{nal(0x67, w), bits_before_trailing};
  };
  auto [incoming, incoming_bits] = with_hrd(2, 4);
  EXPECT_EQ(rewrite_sps_vui(incoming), with_hrd(0, 2, incoming_bits).first);
}

TEST(H264Normalise, DropsDelimitersAndFillerAndUsesFourByteStartCodes) {
  Bytes au = {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x0c, 0xff, 0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 0, 1, 0x41, 0x9a};
  EXPECT_EQ(normalize_h264(au), (Bytes{0, 0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 0, 1, 0x41, 0x9a}));
  EXPECT_EQ(normalize_h264(Bytes{0x65, 1, 2}), (Bytes{0, 0, 0, 1, 0x65, 1, 2}));
  EXPECT_TRUE(normalize_h264(Bytes{0, 0, 1, 0x09, 0x10}).empty());
}

// --- A viewer in test code ---------------------------------------------------------------------

class ScreenE2EETest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      if (line.size() > 20 && line.substr(20).starts_with("publisher-qoe ")) {
        events_.push_back(json::parse(line.substr(34))["event"]);
      }
    });
    auto identity = *e2ee::signing_key_from_seed(Bytes(32, 7));
    auto att = authority_.attest(room_, self_, identity.public_key);
    auto created = ScreenE2EE::create(identity, authority_.key.public_key, att, self_, room_);
    ASSERT_TRUE(created) << created.error();
    state_ = std::move(*created);
    ScreenE2EE::Hooks hooks;
    hooks.send = [this](const std::string& to, const std::string& payload, bool reliable)
        -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      sent_.push_back({to, payload, reliable});
      return {};
    };
    hooks.on_ready = [this](const std::string& id) {
      std::lock_guard lock(mutex_);
      ready_.push_back(id);
    };
    hooks.after = timers_.factory();
    hooks.now_unix = [this] { return now_; };
    state_->set_hooks(hooks);
  }
  void TearDown() override { set_log_sink(nullptr); }

  std::string grant_for(const Viewer& v, bool control = true, std::int64_t exp = 2000) {
    return authority_.grant({{"v", 1}, {"room", room_}, {"identity", v.identity}, {"epk", e2ee::base64url(v.epk)},
                             {"control", control}, {"clipboard", true}, {"files", false}, {"exp", exp}});
  }
  struct Sent {
    std::string to, payload;
    bool reliable;
  };
  std::vector<Sent> sent_to(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::vector<Sent> out;
    for (const auto& s : sent_) {
      if (s.to == id) out.push_back(s);
    }
    return out;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool key_viewer(Viewer& v, const std::string& grant) {
    state_->observe(v.identity, {{"quelby.screen_e2ee", grant}});
    auto sent = sent_to(v.identity);
    if (sent.empty()) return false;
    return v.take_accept(sent.back().payload, room_, self_, authority_.key.public_key);
  }

  Authority authority_;
  std::string room_ = "room-1";
  std::string self_ = "agent-publisher";
  std::int64_t now_ = 1000;
  ManualTimers timers_;
  std::unique_ptr<ScreenE2EE> state_;
  std::mutex mutex_;
  std::vector<Sent> sent_;
  std::vector<std::string> ready_;
  std::vector<std::string> events_;
};

TEST_F(ScreenE2EETest, ViewerKeysItselfAndExchangesSealedMessages) {
  Viewer v("viewer-1", 1);
  ASSERT_TRUE(key_viewer(v, grant_for(v)));
  EXPECT_EQ(events(), std::vector<std::string>{"e2ee_viewer_keyed"});
  EXPECT_EQ(ready_, std::vector<std::string>{"viewer-1"});
  EXPECT_EQ(state_->grant_attributes("viewer-1"),
            (std::map<std::string, std::string>{{"quelby.cid", "e2ee"}, {"quelby.control", "v1"},
                                                {"quelby.clipboard", "v1"}}));

  auto record = v.seal(R"({"kind":"list"})", self_);
  auto opened = state_->open("viewer-1", record);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), R"({"kind":"list"})");
  EXPECT_FALSE(state_->open("viewer-1", record));  // replayed
  EXPECT_FALSE(state_->open("viewer-2", record));  // another sender's name

  auto to_viewer = state_->seal_to("viewer-1", bytes("hello"), 1);
  ASSERT_TRUE(to_viewer);
  EXPECT_EQ(*v.open(*to_viewer, self_), bytes("hello"));
  EXPECT_FALSE(state_->seal_to("viewer-9", bytes("x"), 0));

  // The same token again changes nothing; the accept is re-sent at 1, 3 and 7 s.
  state_->observe("viewer-1", {{"quelby.screen_e2ee", grant_for(v)}});
  EXPECT_EQ(sent_to("viewer-1").size(), 1u);
  timers_.advance(7000);
  EXPECT_EQ(sent_to("viewer-1").size(), 4u);
}

TEST_F(ScreenE2EETest, GrantsThatAreRefused) {
  Viewer v("viewer-1", 1);
  auto base = json{{"v", 1}, {"room", room_}, {"identity", "viewer-1"}, {"epk", e2ee::base64url(v.epk)},
                   {"control", true}, {"exp", now_}};
  EXPECT_TRUE(verify_grant(authority_.key.public_key, authority_.grant(base), room_, "viewer-1", now_));
  EXPECT_FALSE(verify_grant(authority_.key.public_key, authority_.grant(base), room_, "viewer-1", now_ + 1));
  for (auto [key, value] : {std::pair<std::string, json>{"room", "other"}, {"identity", "viewer-2"}, {"v", 2}}) {
    auto changed = base;
    changed[key] = value;
    EXPECT_FALSE(verify_grant(authority_.key.public_key, authority_.grant(changed), room_, "viewer-1", now_)) << key;
  }
  // Signed over the decoded JSON instead of the payload text.
  auto sig = *e2ee::sign(authority_.key, bytes(std::string(e2ee::grant_label) + base.dump()));
  EXPECT_FALSE(verify_grant(authority_.key.public_key, e2ee::base64url(bytes(base.dump())) + "." + e2ee::base64url(sig),
                            room_, "viewer-1", now_));

  state_->observe("viewer-1", {{"quelby.screen_e2ee", "garbage"}});
  state_->observe(self_, {{"quelby.screen_e2ee", grant_for(v)}});
  state_->observe("viewer-1", {{"quelby.screen_e2ee", ""}});
  auto short_key = base;
  short_key["epk"] = e2ee::base64url(Bytes(31, 9));
  state_->observe("viewer-1", {{"quelby.screen_e2ee", authority_.grant(short_key)}});
  EXPECT_EQ(events(), (std::vector<std::string>{"e2ee_grant_refused", "e2ee_handshake_failed"}));
  EXPECT_EQ(state_->grant_attributes("viewer-1"), (std::map<std::string, std::string>{{"quelby.cid", "e2ee"}}));
}

TEST_F(ScreenE2EETest, DepartureRotatesTheFrameKeyOnceAndTheLeaverNeverGetsIt) {
  Viewer stays("viewer-1", 1), leaves("viewer-2", 2), also("viewer-3", 3);
  ASSERT_TRUE(key_viewer(stays, grant_for(stays)));
  ASSERT_TRUE(key_viewer(leaves, grant_for(leaves)));
  ASSERT_TRUE(key_viewer(also, grant_for(also)));
  ScreenFrameEncryptor encryptor(state_->keys());
  Bytes au = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0, 0, 1, 2, 3, 4, 5};
  auto frame = encryptor.encrypt_frame(au);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->back(), 0);
  auto decrypted = stays.decrypt_frame(*frame);
  ASSERT_TRUE(decrypted);
  EXPECT_EQ(*decrypted, normalize_h264(au));

  timers_.advance(8000);  // accept re-sends
  state_->forget("viewer-2");
  timers_.advance(100);
  state_->forget("viewer-3");
  timers_.advance(400);  // one rotation, 500 ms after the first departure
  auto last = sent_to("viewer-1").back();
  ASSERT_TRUE(stays.take_group(bytes(last.payload), self_));
  EXPECT_TRUE(stays.raw_keys.count(1));
  EXPECT_EQ(state_->keys().current_key_index(), 0u);
  timers_.advance(1500);  // current 2.0 s after the first departure
  EXPECT_EQ(state_->keys().current_key_index(), 1u);
  auto ev = events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "e2ee_key_rotated"), 1);
  frame = encryptor.encrypt_frame(au);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->back(), 1);
  EXPECT_TRUE(stays.decrypt_frame(*frame));
  EXPECT_FALSE(leaves.raw_keys.count(1));
  EXPECT_FALSE(leaves.decrypt_frame(*frame));
}

TEST_F(ScreenE2EETest, SixteenRotationsWrapTheIndex) {
  for (int i = 1; i <= 16; ++i) {
    Viewer v("viewer-" + std::to_string(i), static_cast<std::uint8_t>(i));
    ASSERT_TRUE(key_viewer(v, grant_for(v)));
    state_->forget(v.identity);
    timers_.advance(2000);
  }
  EXPECT_EQ(state_->keys().current_key_index(), 0u);
  auto group = json::parse(state_->keys().group_message());
  EXPECT_EQ(group["current"], 0);
  EXPECT_EQ(group["keys"].size(), 1u);
}

TEST_F(ScreenE2EETest, KeysEndAtTheGrantsExpiryAndARenewalReKeys) {
  Viewer v("viewer-1", 1);
  ASSERT_TRUE(key_viewer(v, grant_for(v, true, now_ + 10)));
  // A new token (renewal) re-keys the viewer: new keys, old records no longer open.
  auto old_record = v.seal("{}", self_);
  Viewer renewed("viewer-1", 1);
  ASSERT_TRUE(key_viewer(renewed, grant_for(renewed, false, now_ + 60)));
  EXPECT_FALSE(state_->open("viewer-1", old_record));
  EXPECT_EQ(state_->grant_attributes("viewer-1"), (std::map<std::string, std::string>{{"quelby.cid", "e2ee"}}));
  // The first grant's expiry timer belongs to a replaced peer and does nothing.
  timers_.advance(11'000);
  EXPECT_EQ(state_->keyed(), std::vector<std::string>{"viewer-1"});
  now_ += 61;
  timers_.advance(50'000);
  EXPECT_TRUE(state_->keyed().empty());
}

// The reliable channel opens each record once and in order, and a gap forgets the viewer at once;
// the lossy channel takes records in any order within its window; a stream's attributes count apart.
TEST_F(ScreenE2EETest, TheReliableChannelTakesOnlyTheNextRecord) {
  std::vector<std::string> tampered;
  auto hooks = ScreenE2EE::Hooks{};
  {
    // The fixture's hooks, with the tampering recorded.
    hooks.send = [this](const std::string& to, const std::string& payload, bool reliable)
        -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      sent_.push_back({to, payload, reliable});
      return {};
    };
    hooks.after = timers_.factory();
    hooks.now_unix = [this] { return now_; };
    hooks.on_dropped = [&](const std::string& id, const std::string& reason) {
      EXPECT_EQ(reason, "record_gap");
      tampered.push_back(id);
    };
  }
  state_->set_hooks(hooks);
  struct Case {
    std::vector<std::pair<std::uint8_t, std::uint64_t>> sent;  // channel, sequence, in the order they arrive
    std::vector<bool> opened;
    bool keyed_after;
  };
  const Case cases[] = {
      {{{0, 0}, {0, 1}, {0, 2}}, {true, true, true}, true},
      {{{0, 0}, {0, 0}, {0, 1}}, {true, false, true}, true},   // a replay is refused, the order goes on
      {{{0, 0}, {0, 2}, {0, 1}}, {true, false, false}, false},  // a gap forgets the viewer
      {{{0, 1}}, {false}, false},
      {{{1, 5}, {1, 3}, {1, 5}, {1, 4}}, {true, true, false, true}, true},
      {{{2, 1}, {2, 0}, {2, 1}, {0, 0}}, {true, true, false, true}, true},
  };
  for (const auto& c : cases) {
    tampered.clear();
    Viewer v("viewer-1", 1);
    // Each case keys the viewer afresh (a new token: a new peer with its counters from 0).
    ASSERT_TRUE(key_viewer(v, grant_for(v, true, 2000 + static_cast<std::int64_t>(&c - cases))));
    std::vector<bool> opened;
    for (auto [channel, seq] : c.sent) {
      auto record = *e2ee::seal_record(v.to_publisher, e2ee::kind_viewer_message, channel, seq, "viewer-1", self_, {},
                                       e2ee::pad_message(bytes("{}")));
      if (channel == e2ee::channel_stream_attributes) {
        opened.push_back(state_->open_stream("viewer-1", {{"sealed", e2ee::base64url(record)}}, nullptr).has_value());
      } else {
        opened.push_back(state_->open("viewer-1", record).has_value());
      }
    }
    EXPECT_EQ(opened, c.opened) << (&c - cases);
    EXPECT_EQ(!state_->keyed().empty(), c.keyed_after) << (&c - cases);
    EXPECT_EQ(tampered.size(), c.keyed_after ? 0u : 1u) << (&c - cases);
  }
  // A stream's attributes never open as a message, nor a message as a stream's attributes.
  Viewer v("viewer-1", 1);
  ASSERT_TRUE(key_viewer(v, grant_for(v, true, 1999)));
  EXPECT_FALSE(state_->open("viewer-1", v.seal_attributes("{}", self_)));
  EXPECT_FALSE(state_->open_stream("viewer-1", {{"sealed", e2ee::base64url(v.seal("{}", self_))}}, nullptr));
}

// The publisher's own drops of a viewer's messages key the viewer again, under the same grant,
// with a fresh accept: records under the old keys open no more, the new ones do. A viewer that
// keeps sending more than is taken in is keyed at most once a pause; a gap within the pause is the
// publisher's own and drops nothing, and the keying it waits for comes at the pause's end.
TEST_F(ScreenE2EETest, ThePublishersOwnDropsKeyTheViewerAgainAtMostOnceAPause) {
  Viewer v("viewer-1", 1);
  ASSERT_TRUE(key_viewer(v, grant_for(v)));
  auto accepts = [&] {
    std::vector<std::string> out;
    for (const auto& s : sent_to("viewer-1")) {
      if (s.payload.starts_with(R"({"type":"e2ee_accept")") && std::find(out.begin(), out.end(), s.payload) == out.end()) {
        out.push_back(s.payload);
      }
    }
    return out;
  };
  auto old_record = v.seal(R"({"kind":"old"})", self_);
  ASSERT_TRUE(state_->rekey("viewer-1", "publisher_dropped"));
  ASSERT_EQ(accepts().size(), 2u);
  EXPECT_FALSE(state_->open("viewer-1", old_record));
  ASSERT_TRUE(v.take_accept(accepts().back(), room_, self_, authority_.key.public_key));
  ASSERT_TRUE(state_->open("viewer-1", v.seal(R"({"kind":"new"})", self_)));
  // Another drop within the pause: no keying yet, and the gap it leaves drops nothing.
  ASSERT_TRUE(state_->rekey("viewer-1", "publisher_dropped"));
  EXPECT_EQ(accepts().size(), 2u);
  ++v.seq[e2ee::channel_reliable];
  EXPECT_FALSE(state_->open("viewer-1", v.seal(R"({"kind":"after the gap"})", self_)));
  EXPECT_EQ(state_->keyed(), std::vector<std::string>{"viewer-1"});
  timers_.advance(ScreenE2EE::rekey_pause.count());
  ASSERT_EQ(accepts().size(), 3u);
  ASSERT_TRUE(v.take_accept(accepts().back(), room_, self_, authority_.key.public_key));
  EXPECT_TRUE(state_->open("viewer-1", v.seal(R"({"kind":"newer"})", self_)));
  // Past the pause with no drop, the next drop keys at once; the grant and its control stay.
  timers_.advance(ScreenE2EE::rekey_pause.count());
  ASSERT_TRUE(state_->rekey("viewer-1", "publisher_dropped"));
  EXPECT_EQ(accepts().size(), 4u);
  EXPECT_EQ(state_->grant_attributes("viewer-1").count("quelby.control"), 1u);
  EXPECT_FALSE(state_->rekey("viewer-9", "publisher_dropped"));
  auto names = events();
  EXPECT_EQ(std::count(names.begin(), names.end(), "e2ee_viewer_rekeyed"), 3);
  EXPECT_EQ(std::count(names.begin(), names.end(), "e2ee_viewer_dropped"), 0);
}

// The keying at a pause's end runs on a timer, apart from the viewer's messages, so a renewal may
// take control away (and move the expiry) while it makes the new keys: the keys it installs carry
// the grant as it stands then, never the one it started from. Swept over the handshake's time.
TEST_F(ScreenE2EETest, AKeyingAtAPausesEndKeepsARenewalMadeWhileItRan) {
  Viewer v("viewer-1", 1);
  ASSERT_TRUE(key_viewer(v, grant_for(v)));
  auto grant = [&](bool control, std::int64_t exp) {
    ScreenGrant g;
    g.v = 1;
    g.room = room_;
    g.identity = v.identity;
    g.epk = e2ee::base64url(v.epk);
    g.control = control;
    g.clipboard = true;
    g.exp = exp;
    return g;
  };
  for (int round = 0; round < 400; ++round) {
    state_->update_permissions("viewer-1", grant(true, 2000 + round));
    timers_.advance(ScreenE2EE::rekey_pause.count());
    ASSERT_TRUE(state_->rekey("viewer-1", "publisher_dropped"));
    ASSERT_TRUE(state_->rekey("viewer-1", "publisher_dropped"));  // waits for the pause's end
    std::atomic<bool> go = false;
    std::thread renewal([&] {
      while (!go.load()) {
      }
      auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 200);
      while (std::chrono::steady_clock::now() < until) {
      }
      state_->update_permissions("viewer-1", grant(false, 5000 + round));
    });
    go = true;
    timers_.advance(ScreenE2EE::rekey_pause.count());
    renewal.join();
    ASSERT_EQ(state_->grant_attributes("viewer-1").count("quelby.control"), 0u) << "round " << round;
  }
}

// The room relays a viewer's grant in its attributes, and may replay an earlier one it relayed: a
// grant for the same viewer key that ends before the one held is an old one, and is refused, so a
// renewal that took control away cannot be undone by the room. A later grant (or one for a new
// viewer key, as at a rejoin) is taken.
TEST_F(ScreenE2EETest, AnEarlierGrantTheRoomReplaysIsRefused) {
  Viewer v("viewer-1", 1);
  const auto with_control = grant_for(v, true, 2000), without = grant_for(v, false, 3000);
  ASSERT_TRUE(key_viewer(v, with_control));
  state_->observe("viewer-1", {{"quelby.screen_e2ee", without}});
  ASSERT_EQ(state_->grant_attributes("viewer-1").count("quelby.control"), 0u);
  const auto accepts = sent_to("viewer-1").size();
  state_->observe("viewer-1", {{"quelby.screen_e2ee", with_control}});
  EXPECT_EQ(state_->grant_attributes("viewer-1").count("quelby.control"), 0u);
  EXPECT_EQ(sent_to("viewer-1").size(), accepts);
  Viewer rejoined("viewer-1", 2);
  ASSERT_TRUE(key_viewer(rejoined, grant_for(rejoined, true, 2000)));
  EXPECT_EQ(state_->grant_attributes("viewer-1").count("quelby.control"), 1u);
}

// A grant past its time on the wall clock opens nothing more, whether or not its expiry timer has
// fired (the wall clock ran ahead of the timers, or the machine slept), and the viewer is forgotten.
TEST_F(ScreenE2EETest, AnExpiredGrantOpensNothingBeforeItsTimerFires) {
  Viewer v("viewer-1", 1);
  ASSERT_TRUE(key_viewer(v, grant_for(v, true, now_ + 10)));
  EXPECT_TRUE(state_->open("viewer-1", v.seal(R"({"kind":"list"})", self_)));
  now_ += 11;  // no timer advanced
  EXPECT_FALSE(state_->open("viewer-1", v.seal(R"({"kind":"list"})", self_)));
  EXPECT_TRUE(state_->keyed().empty());
}

// A grant that ran out on the wall clock before its expiry timer fired (the machine slept, or the
// wall clock ran ahead) is not keyed again when the publisher sheds the viewer's messages: no new
// accept (which carries the frame key) goes out, and the viewer is forgotten.
TEST_F(ScreenE2EETest, AGrantPastItsTimeIsNotKeyedAgainForThePublishersOwnDrops) {
  Viewer v("viewer-1", 1);
  ASSERT_TRUE(key_viewer(v, grant_for(v, true, now_ + 10)));
  const auto sent_before = sent_to("viewer-1").size();
  now_ += 11;  // no timer advanced
  EXPECT_FALSE(state_->rekey("viewer-1", "publisher_dropped"));
  EXPECT_EQ(sent_to("viewer-1").size(), sent_before);
  EXPECT_TRUE(state_->keyed().empty());
  auto names = events();
  EXPECT_EQ(std::count(names.begin(), names.end(), "e2ee_viewer_rekeyed"), 0);
}

// The machine slept past a grant's time: its expiry timer, counting on the monotonic clock, is
// still most of the grant away. A viewer that only watches (and so sends nothing to be refused) is
// forgotten soon after the wake-up all the same, and a frame key made after that never reaches it.
TEST_F(ScreenE2EETest, AGrantThatRanOutWhileTheMachineSleptEndsSoonAfterForAWatcherToo) {
  Viewer watcher("viewer-1", 1), other("viewer-2", 2);
  ASSERT_TRUE(key_viewer(watcher, grant_for(watcher, false, now_ + 3600)));
  ASSERT_TRUE(key_viewer(other, grant_for(other, false, now_ + 7200)));
  timers_.advance(8000);  // accept re-sends
  now_ += 3601;           // slept: no timer advanced
  timers_.advance(60'000);
  EXPECT_EQ(state_->keyed(), std::vector<std::string>{"viewer-2"});
  const auto watcher_had = sent_to("viewer-1").size();
  state_->forget("viewer-2");
  timers_.advance(2000);  // a rotation
  EXPECT_EQ(sent_to("viewer-1").size(), watcher_had);
  // Where the wall clock stays behind, the timer still ends the grant when its time is up.
  Viewer late("viewer-3", 3);
  ASSERT_TRUE(key_viewer(late, grant_for(late, false, now_ + 100)));
  now_ -= 3600;  // set back
  timers_.advance(101'000);
  EXPECT_TRUE(state_->keyed().empty());
}

// A room that records the byte streams sent through it.
class StreamRecordingRoom final : public Room, public RoomByteStreams {
 public:
  struct Stream {
    std::string destination, name;
    std::int64_t size = 0;
    std::map<std::string, std::string> attributes;
    std::vector<std::vector<std::uint8_t>> chunks;
  };
  std::vector<Stream> streams;
  std::vector<RoomParticipant> remote_participants() override { return {}; }
  std::optional<RoomParticipant> participant(const std::string&) override { return std::nullopt; }
  std::expected<std::shared_ptr<VideoTrack>, std::string> publish_video_track(const TrackOptions&) override {
    return std::unexpected("no video here");
  }
  void unpublish_track(const std::string&) override {}
  std::expected<void, std::string> publish_data(const std::string&, bool, const std::string&) override { return {}; }
  void disconnect() override {}
  std::expected<void, std::string> register_stream_handler(const std::string&, StreamHandler) override { return {}; }
  std::expected<void, std::string> stream_to(const std::string&, const std::string& destination,
                                             const std::string& name, std::int64_t size,
                                             const std::map<std::string, std::string>& attributes,
                                             ChunkSource chunks) override {
    Stream stream{destination, name, size, attributes, {}};
    for (;;) {
      auto chunk = chunks();
      if (!chunk) return std::unexpected(chunk.error());
      if (chunk->empty()) break;
      stream.chunks.push_back(std::move(*chunk));
    }
    streams.push_back(std::move(stream));
    return {};
  }
};

TEST_F(ScreenE2EETest, FileStreamsToAViewerAreSealedInFullChunks) {
  Viewer v("viewer-1", 1);
  ASSERT_TRUE(key_viewer(v, grant_for(v)));
  auto room = std::make_shared<StreamRecordingRoom>();
  std::shared_ptr<ScreenE2EE> state(state_.get(), [](ScreenE2EE*) {});
  auto sink = room_file_sink({[room] { return std::shared_ptr<Room>(room); }, state, nullptr});
  std::string data(100'000, 'x');
  auto offset = std::make_shared<size_t>(0);
  // The source hands out odd-sized reads; chunks are still full.
  ByteSource source = [&data, offset](std::span<std::uint8_t> buffer) -> std::expected<size_t, std::string> {
    size_t n = std::min<size_t>({buffer.size(), data.size() - *offset, 10'000});
    std::memcpy(buffer.data(), data.data() + *offset, n);
    *offset += n;
    return n;
  };
  ASSERT_TRUE(sink.stream_to("viewer-1", {{"id", "rd-1"}, {"path", "big.bin"}}, "big.bin", 100'000, source));
  ASSERT_EQ(room->streams.size(), 1u);
  const auto& stream = room->streams[0];
  EXPECT_EQ(stream.name, "file");
  EXPECT_EQ(stream.size, 100'092);
  EXPECT_EQ(stream.attributes.size(), 1u);
  EXPECT_TRUE(stream.attributes.count("sealed"));
  ASSERT_EQ(stream.chunks.size(), 2u);
  EXPECT_EQ(stream.chunks[0].size(), 65'536u + 46);
  EXPECT_EQ(stream.chunks[0].size() + stream.chunks[1].size(), 100'092u);
  EXPECT_FALSE(sink.stream_to("viewer-9", {{"id", "rd-1"}, {"path", "a"}}, "a", 1, source));
  EXPECT_FALSE(sink.send_to("viewer-9", "{}"));
}

TEST_F(ScreenE2EETest, SealedStreamsBothWays) {
  Viewer v("viewer-1", 1);
  ASSERT_TRUE(key_viewer(v, grant_for(v)));
  const std::pair<std::uint64_t, std::uint64_t> sizes[] = {{0, 0}, {65536, 65582}, {65537, 65629}};
  for (auto [n, sealed] : sizes) {
    auto out = state_->seal_stream("viewer-1", {{"id", "s1"}, {"path", "a.txt"}}, n);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->sealed_size, sealed);
  }
  auto out = state_->seal_stream("viewer-1", {{"id", "s2"}, {"path", "b.txt"}}, 3);
  auto chunk = out->seal_chunk(bytes("abc"));
  ASSERT_TRUE(chunk);
  Bytes record(chunk->begin() + 4, chunk->end());
  // The chunks are bound to the stream's attributes record, the fourth one sealed for the viewer.
  auto announced = *e2ee::from_base64url(out->attributes.at("sealed"));
  EXPECT_EQ(e2ee::record_header(announced)->channel, e2ee::channel_stream_attributes);
  EXPECT_EQ(e2ee::record_header(announced)->seq, 3u);
  EXPECT_EQ(*e2ee::open_record(v.to_viewer, record, self_, "viewer-1", e2ee::stream_context("s2", "b.txt", 3)),
            bytes("abc"));
  EXPECT_FALSE(e2ee::open_record(v.to_viewer, record, self_, "viewer-1", e2ee::stream_context("s2", "b.txt", 2)));
  EXPECT_FALSE(state_->seal_stream("viewer-9", {{"id", "x"}}, 1));

  // From the viewer: attributes sealed apart, chunks of kind V in order, bound to the attributes
  // record of their stream (case i's is the viewer's i-th).
  auto frame_chunk = [&](std::uint64_t seq, std::string_view data, std::uint64_t attributes_seq) {
    auto rec = *e2ee::seal_record(v.to_publisher, e2ee::kind_viewer_chunk, 0, seq, "viewer-1", self_,
                                  e2ee::stream_context("up", "c.bin", attributes_seq), bytes(data));
    Bytes framed = {0, 0, static_cast<std::uint8_t>(rec.size() >> 8), static_cast<std::uint8_t>(rec.size())};
    framed.insert(framed.end(), rec.begin(), rec.end());
    return framed;
  };
  auto concat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  Bytes short_length = {0, 0, 0, 41};
  short_length.resize(45);
  auto truncated = frame_chunk(0, "xyz", 3);
  truncated.pop_back();
  struct Case {
    Bytes wire;
    std::string data;
    std::string error;
  };
  const Case cases[] = {
      {concat({frame_chunk(0, "hello ", 0), frame_chunk(1, "world", 0)}), "hello world", ""},
      {concat({frame_chunk(0, "a", 1), frame_chunk(2, "b", 1)}), "a", "sealed record out of order"},
      // Spliced: the chunks of another stream of the same id and path.
      {concat({frame_chunk(0, "other", 1)}), "", "sealed record failed to open"},
      {short_length, "", "bad sealed record length"},
      {truncated, "", "truncated sealed record"},
      {Bytes{0, 0}, "", "truncated sealed record"},
  };
  for (const auto& c : cases) {
    size_t at = 0;
    auto source = [&](std::span<std::uint8_t> buf) -> std::expected<size_t, std::string> {
      size_t n = std::min(buf.size(), c.wire.size() - at);
      std::copy(c.wire.begin() + static_cast<std::ptrdiff_t>(at), c.wire.begin() + static_cast<std::ptrdiff_t>(at + n),
                buf.begin());
      at += n;
      return n;
    };
    auto in = state_->open_stream(
        "viewer-1", {{"sealed", e2ee::base64url(v.seal_attributes(R"({"id":"up","path":"c.bin"})", self_))}}, source);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->attributes.at("path"), "c.bin");
    std::string got, error;
    for (;;) {
      std::uint8_t buf[4];
      auto n = in->read(buf);
      if (!n) {
        error = n.error();
        // The error stays.
        EXPECT_FALSE(in->read(buf));
        break;
      }
      if (*n == 0) break;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_EQ(got, c.data);
    EXPECT_EQ(error, c.error);
  }
  EXPECT_FALSE(state_->open_stream("viewer-1", {{"path", "x"}}, nullptr));
}

TEST(ScreenFrames, AccessUnitsWithoutASliceAreNeverSentClear) {
  auto keys = e2ee::ScreenKeys::create();
  ASSERT_TRUE(keys);
  ScreenFrameEncryptor encryptor(**keys);
  auto result = encryptor.encrypt_frame(Bytes{0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x06, 5});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "e2ee: access unit has no slice to encrypt");
  result = encryptor.encrypt_frame(Bytes{0, 0, 1, 0x09, 0xf0});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "e2ee: empty access unit");
  result = encryptor.encrypt_frame(Bytes{0, 0, 1, 0x65, 0x88});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "e2ee: access unit has no slice to encrypt");
}

// --- Identity key and start-up -----------------------------------------------------------------

class ScreenIdentityTest : public quelby::testing::MachineRootTest {};

using testing::environment_of;
EnvironmentReader env_of(std::map<std::string, std::string> values) { return environment_of(std::move(values)); }

// A key whose folder cannot be flushed once its name is in is not taken as stored.
TEST_F(ScreenIdentityTest, AKeyWhoseFolderCannotBeFlushedIsNotTakenAsMade) {
  auto path = root() / "cfg" / "quelby" / "screen-identity-v1.key";
  std::filesystem::create_directories(path.parent_path());
  ::chmod(path.parent_path().c_str(), 0700);
  const auto steps = quelby::testing::count_file_steps("quelby$", [&] { ASSERT_TRUE(load_screen_identity(path)); });
  const int sync = quelby::testing::first_step_of_kind(steps, quelby::testing::FileStepKind::sync);
  ASSERT_GT(sync, 0);
  std::filesystem::remove(path);
  std::expected<e2ee::SigningKey, std::string> made;
  {
    quelby::testing::FileFaultScope fault({.nth = sync, .text = "quelby$", .error = EIO});
    made = load_screen_identity(path);
    EXPECT_EQ(quelby::testing::file_faults_fired(), 1);
  }
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "publish screen identity: " + quelby::platform::os_error_from_errno(EIO).text());
}

TEST_F(ScreenIdentityTest, KeyFileIsMadeOncePrivatelyAndReused) {
  auto path = root() / "cfg" / "quelby" / "screen-identity-v1.key";
  std::filesystem::create_directories(root() / "cfg");
  auto first = screen_identity(env_of({{"K2K_SCREEN_IDENTITY_FILE", path.string()}}));
  ASSERT_TRUE(first) << first.error();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto second = load_screen_identity(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->public_key, first->public_key);
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "screen-identity-v1.key");
  }
  ::chmod(path.c_str(), 0644);
  auto open_to_others = load_screen_identity(path);
  ASSERT_FALSE(open_to_others);
  EXPECT_EQ(open_to_others.error(), "screen identity " + path.string() + " is not private to this user");
  ::chmod(path.c_str(), 0600);
  { std::ofstream(path) << "not-a-seed"; }
  auto unreadable = load_screen_identity(path);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "screen identity " + path.string() + " is unreadable");
  auto seeded = screen_identity(env_of({{"K2K_SCREEN_IDENTITY_SEED", e2ee::base64url(Bytes(32, 7))}}));
  ASSERT_TRUE(seeded);
  EXPECT_EQ(seeded->public_key, e2ee::signing_key_from_seed(Bytes(32, 7))->public_key);
  auto bad_seed = screen_identity(env_of({{"K2K_SCREEN_IDENTITY_SEED", "short"}}));
  ASSERT_FALSE(bad_seed);
  EXPECT_EQ(bad_seed.error(), "K2K_SCREEN_IDENTITY_SEED is not a base64url Ed25519 seed");
}

std::string jwt(const json& claims) {
  return "eyJhbGciOiJIUzI1NiJ9." + e2ee::base64url(bytes(claims.dump())) + ".c2ln";
}

TEST_F(ScreenIdentityTest, StartUpFailures) {
  Authority authority;
  auto seed = e2ee::base64url(Bytes(32, 7));
  auto env = env_of({{"K2K_SCREEN_IDENTITY_SEED", seed}});
  auto ik = e2ee::signing_key_from_seed(Bytes(32, 7))->public_key;
  auto token = jwt({{"sub", "pub-1"}, {"video", {{"room", "r"}}}});
  auto good_att = e2ee::base64url(authority.attest("r", "pub-1", ik));
  struct Case {
    std::string token, authority, attestation, error;
  };
  const Case cases[] = {
      {token, authority.public_text(), good_att, ""},
      {"a.b", authority.public_text(), good_att, "publish token is not a JWT"},
      {"a.!!.c", authority.public_text(), good_att, "publish token is not a JWT"},
      {jwt({{"sub", "pub-1"}}), authority.public_text(), good_att, "publish token names no identity or room"},
      {token, "not base64!", good_att, "screen authority key is not base64url"},
      {token, authority.public_text(), "@@", "screen attestation is not base64url"},
      {token, "AAAA", good_att, "no screen authority key"},
      {token, authority.public_text(), e2ee::base64url(authority.attest("r", "other", ik)),
       "the screen attestation doesn't match this publisher"},
  };
  for (const auto& c : cases) {
    auto started = start_screen_e2ee(c.token, c.authority, c.attestation, env);
    EXPECT_EQ(started ? std::string() : started.error(), c.error);
  }
}

}  // namespace
}  // namespace quelby::publisher

namespace quelby::publisher {
namespace {

TEST(ScreenFrames, AKeySliceStillNamesItsParameterSetAfterEncryption) {
  struct Case {
    e2ee::Bytes nal;
    std::optional<std::uint32_t> pps;
  };
  // first_mb 0 (1), slice_type 7 (0001000), pps id 0 (1) / 1 (010) / 3 (00100); a P slice; a
  // field cut short; an escaped zero run.
  const Case cases[] = {
      {{0x65, 0x88, 0x84, 0x21}, 0u},
      {{0x65, 0x88, 0x40}, 1u},
      {{0x65, 0x88, 0x20}, 3u},
      {{0x41, 0x9a, 0x20}, std::nullopt},
      {{0x65, 0x88}, std::nullopt},
      {{0x65, 0x80, 0x00, 0x00, 0x03, 0x00, 0x80}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(idr_slice_pps_id(c.nal), c.pps) << c.nal.size();

  auto keys = e2ee::ScreenKeys::create();
  ASSERT_TRUE(keys);
  ScreenFrameEncryptor encryptor(**keys);
  // The system's random IVs: every one drawn is checked, and a frame none keeps is refused.
  e2ee::Bytes au = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0x55, 0x66, 0x77};
  for (int i = 0; i < 64; ++i) {
    auto frame = encryptor.encrypt_frame(au);
    ASSERT_TRUE(frame);
    auto prefix = clear_prefix_length(*frame);
    ASSERT_TRUE(prefix);
    EXPECT_EQ(idr_slice_pps_id(std::span(*frame).subspan(*prefix - 2)), 0u);
  }
}

}  // namespace
}  // namespace quelby::publisher
