/*
 * Tests how an offered Cell runtime is judged, from the signed minimum sequence through the
 * package metadata to the final decision. The floor tests sign bodies with a key made for the
 * test, then expect either a sequence or an error that names the failing stage. The package test
 * changes one field at a time in metadata that otherwise matches. The channel answer test carries
 * one state through several answers, so its steps rely on their order. The decision tests pass
 * JSON built by the support header through the record reader into decide_offer, and compare both
 * the kind and the reason.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "host/cell/cell_runtime.hpp"
#include "host/cell/cell_runtime_for_tests.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/minisign_tool.hpp"

namespace quelby::cell {
namespace {

using ::testing::StartsWith;
using records::kCellRuntimePack;
using records::SignedFloor;
using testing::base64_standard;
using testing::MinisignTool;

// Holds two packs with different values, so a result of 7 shows that the lookup went by pack name
// and didn't take the other entry's 9. Signatures cover this exact text.
constexpr const char* kFloorBody =
    R"({"kind":"host-cell-runtime-floor","min_sequence":{"k2k-host-runtime-cell-windows":7,"other":9}})";

TEST(CellRuntimeFloor, TrustsABodySignedWithThePackKey) {
  MinisignTool tool;
  std::string signature = tool.sign(kFloorBody);
  std::string key = tool.public_key();
  EXPECT_EQ(trusted_floor_sequence(SignedFloor{kFloorBody, signature}, kCellRuntimePack, key).value(), 7u);
  // The key's base64 line alone, the signature as standard base64 and with white space around it.
  std::string key_line = key.substr(key.find('\n') + 1);
  EXPECT_EQ(trusted_floor_sequence(SignedFloor{kFloorBody, base64_standard(signature)}, kCellRuntimePack, key_line).value(), 7u);
  EXPECT_EQ(trusted_floor_sequence(SignedFloor{kFloorBody, "\n  " + signature + "\t\n"}, kCellRuntimePack, key).value(), 7u);
  // A pack the body doesn't name gives 0 and not an error: a valid floor that sets no minimum for
  // it.
  EXPECT_EQ(trusted_floor_sequence(SignedFloor{kFloorBody, signature}, "another-pack", key).value(), 0u);

  MinisignTool other;
  // The error prefix tells which stage refused the input. An added space or swapped keys leave the
  // JSON meaning the same but break the signature, so verification must run on the raw body and
  // never on reserialized JSON. A signature from another key fails at the same stage, while the
  // undecodable ones fail earlier, in the envelope, its text or the signature inside it.
  const std::pair<SignedFloor, const char*> ignored[] = {
      {{std::string(kFloorBody) + " ", signature}, "signature verification failed: "},
      {{R"({"min_sequence":{"k2k-host-runtime-cell-windows":7,"other":9},"kind":"host-cell-runtime-floor"})",
        signature},
       "signature verification failed: "},
      {{kFloorBody, other.sign(kFloorBody)}, "signature verification failed: "},
      {{kFloorBody, tool.sign(kFloorBody, true)}, "signature verification failed: "},
      {{kFloorBody, "not a signature"}, "decode runtime-pack signature envelope: "},
      {{kFloorBody, base64_standard("\xff\xfe")}, "decode runtime-pack signature envelope text: "},
      {{kFloorBody, base64_standard("not minisign text")}, "decode runtime-pack signature: "},
      {{kFloorBody, "untrusted comment: x\nAAAA\n"}, "decode runtime-pack signature envelope: "},
  };
  for (const auto& [floor, message] : ignored) {
    auto sequence = trusted_floor_sequence(floor, kCellRuntimePack, key);
    // ASSERT stops the test here, because error() may only be read on a failed result.
    ASSERT_FALSE(sequence) << floor.body << " / " << floor.signature;
    EXPECT_THAT(sequence.error(), StartsWith(message)) << floor.signature;
  }
  // The body and signature are the good pair from above, so only the key can cause this failure.
  // It is well-formed base64 but decodes to just two bytes.
  auto bad_key = trusted_floor_sequence(SignedFloor{kFloorBody, signature}, kCellRuntimePack, "RWQ=");
  ASSERT_FALSE(bad_key);
  EXPECT_THAT(bad_key.error(), StartsWith("load runtime-pack public key: "));
}

// Each body is signed exactly as written, so verification passes and the error comes from the
// content.
TEST(CellRuntimeFloor, JudgesTheVerifiedBody) {
  MinisignTool tool;
  std::string key = tool.public_key();
  // The kind is compared exactly: a trailing space is as wrong as a missing member. A sequence
  // must be a non-negative JSON integer, so "7" as a string, -1 and 7.5 are all refused rather
  // than converted. The last row lacks its closing brace and fails in the parser even though its
  // signature is good.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"kind":"host-cell-runtime-floor ","min_sequence":{}})", "Cell runtime floor has the wrong kind"},
      {R"({"min_sequence":{}})", "Cell runtime floor has the wrong kind"},
      {R"({"kind":"host-cell-runtime-floor","min_sequence":[]})", "Cell runtime floor has no min_sequence"},
      {R"({"kind":"host-cell-runtime-floor","min_sequence":{"k2k-host-runtime-cell-windows":"7"}})",
       "Cell runtime floor sequence is invalid"},
      {R"({"kind":"host-cell-runtime-floor","min_sequence":{"k2k-host-runtime-cell-windows":-1}})",
       "Cell runtime floor sequence is invalid"},
      {R"({"kind":"host-cell-runtime-floor","min_sequence":{"k2k-host-runtime-cell-windows":7.5}})",
       "Cell runtime floor sequence is invalid"},
      {R"({"kind":"host-cell-runtime-floor")", "parse Cell runtime floor: "},
  };
  for (const auto& [body, message] : cases) {
    auto sequence = trusted_floor_sequence(SignedFloor{body, tool.sign(body)}, kCellRuntimePack, key);
    ASSERT_FALSE(sequence) << body;
    EXPECT_THAT(sequence.error(), StartsWith(message)) << body;
  }
  // An empty min_sequence object is valid and yields 0, unlike the array above, which is an error.
  // The unknown member "note" is tolerated.
  std::string no_entry = R"({"kind":"host-cell-runtime-floor","min_sequence":{},"note":1})";
  EXPECT_EQ(trusted_floor_sequence(SignedFloor{no_entry, tool.sign(no_entry)}, kCellRuntimePack, key).value(), 0u);
}

// The limit of 16384 bytes is inclusive and applies to the body and the signature separately.
TEST(CellRuntimeFloor, BodyAndSignatureAreBoundedBeforeVerifying) {
  MinisignTool tool;
  std::string key = tool.public_key();
  std::string head = R"({"kind":"host-cell-runtime-floor","min_sequence":{"k2k-host-runtime-cell-windows":3},"pad":")";
  // The closing quote and brace take two bytes, hence the minus 2: head, padding and those two add
  // up to exactly 16384.
  std::string largest = head + std::string(16384 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(largest.size(), 16384u);
  std::string signature = tool.sign(largest);
  EXPECT_EQ(trusted_floor_sequence(SignedFloor{largest, signature}, kCellRuntimePack, key).value(), 3u);
  // Spaces after the signature are ignored when it is decoded, so it can be filled up to the limit
  // and still verify.
  std::string padded_signature = signature + std::string(16384 - signature.size(), ' ');
  EXPECT_EQ(trusted_floor_sequence(SignedFloor{largest, padded_signature}, kCellRuntimePack, key).value(), 3u);

  // One more space makes 16385 bytes. It would be trimmed away, but the length is counted with
  // white space included, so the size check refuses it.
  auto too_long_signature = trusted_floor_sequence(SignedFloor{largest, padded_signature + " "}, kCellRuntimePack, key);
  ASSERT_FALSE(too_long_signature);
  EXPECT_EQ(too_long_signature.error(), "Cell runtime floor is too large");
  // One more padding character gives a body of 16385 bytes. It is signed correctly, so only its
  // size can be the reason for the refusal.
  std::string longer = head + std::string(16384 - head.size() - 1, 'x') + "\"}";
  auto too_long_body = trusted_floor_sequence(SignedFloor{longer, tool.sign(longer)}, kCellRuntimePack, key);
  ASSERT_FALSE(too_long_body);
  EXPECT_EQ(too_long_body.error(), "Cell runtime floor is too large");
}

// ---- the catalog's package metadata against the offered release -------------------------------------

TEST(CellPackage, QualifiesAgainstTheOfferedRelease) {
  // The helper sets levels 14 and 6; they are replaced by 4 and 2 to agree with the metadata
  // below.
  records::CellReleaseIdentity identity = test_support::release_identity("cell-2026.07.22", 'a', 12);
  identity.release_level = 4;
  identity.min_release_level = 2;
  // Agrees with the identity in each field they share. It has no archive_bytes, unlike the package
  // from make_release, and still qualifies in the first row.
  const nlohmann::json base = {{"release", "cell-2026.07.22"},    {"archive", "cell.zip"},
                               {"archive_sha256", std::string(64, 'a')}, {"manifest_sha256", std::string(64, 'b')},
                               {"python_sha256", std::string(64, 'c')}, {"coordinator_revision", std::string(40, 'a')},
                               {"coordinator_schema_version", "2026-07-22.2"}, {"code_signing", "minisign"},
                               {"team_id", ""},                        {"platform", "windows-x86_64"},
                               {"sequence", 12},                       {"pack_contract", 1},
                               {"release_level", 4},                   {"min_release_level", 2}};
  using Change = std::function<void(nlohmann::json&)>;
  // The flag is the expected verdict. An archive may sit in a subfolder, but the path must be
  // relative and plain: "a/../cell.zip" is refused although it would resolve to an acceptable
  // name, and so are a leading slash or backslash, a drive prefix and a leading dot. A missing or
  // null sequence counts as a mismatch, not as a default.
  const std::tuple<const char*, Change, bool> cases[] = {
      {"bare archive name", [](auto&) {}, true},
      {"nested archive", [](auto& p) { p["archive"] = "packs/cell.zip"; }, true},
      {"no platform", [](auto& p) { p.erase("platform"); }, false},
      {"no sequence", [](auto& p) { p.erase("sequence"); }, false},
      {"null sequence", [](auto& p) { p["sequence"] = nullptr; }, false},
      {"pack contract 2", [](auto& p) { p["pack_contract"] = 2; }, false},
      {"other release level", [](auto& p) { p["release_level"] = 5; }, false},
      {"team", [](auto& p) { p["team_id"] = "TEAM"; }, false},
      {"signing", [](auto& p) { p["code_signing"] = "authenticode"; }, false},
      {"other release", [](auto& p) { p["release"] = "cell-2026.07.23"; }, false},
      {"parent step", [](auto& p) { p["archive"] = "a/../cell.zip"; }, false},
      {"rooted", [](auto& p) { p["archive"] = "/cell.zip"; }, false},
      {"rooted backslash", [](auto& p) { p["archive"] = "\\cell.zip"; }, false},
      {"drive", [](auto& p) { p["archive"] = "C:cell.zip"; }, false},
      {"dot first", [](auto& p) { p["archive"] = "./cell.zip"; }, false},
      {"empty archive", [](auto& p) { p["archive"] = ""; }, false},
  };
  for (const auto& [name, change, qualified] : cases) {
    // A fresh copy for each row keeps one change from leaking into the next.
    auto value = base;
    change(value);
    auto read = records::cell_package_manifest_from_value(value);
    // Reading has to succeed even for the rows that must not qualify. Missing or odd values are
    // left for package_manifest_matches to judge.
    ASSERT_TRUE(read) << name << ": " << read.error();
    EXPECT_EQ(package_manifest_matches(*read, identity, true), qualified) << name;
  }
  // The same unchanged package passes in the first row with true as the last argument, so here
  // that flag alone turns the verdict.
  EXPECT_FALSE(package_manifest_matches(*records::cell_package_manifest_from_value(base), identity, false));
}

// ---- recording the channel's answer and deciding on its offer -----------------------------------------

TEST(ChannelAnswer, RecordsModeReasonPolicyAndOnlyARisingVerifiedFloor) {
  MinisignTool tool;
  records::TargetState state;
  state.floor_sequence = 9;
  state.update_policy = nlohmann::json{{"mode", "anytime"}};
  // Without an answer the reason and the check time are still recorded, but the stored policy and
  // the floor of 9 stay as they were.
  apply_channel_answer(std::nullopt, state, kCellRuntimePack, tool.public_key_line());
  EXPECT_EQ(state.last_mode, "");
  EXPECT_EQ(state.last_reason, "channel_unavailable");
  EXPECT_TRUE(state.update_policy);
  EXPECT_EQ(state.floor_sequence, 9u);
  EXPECT_GT(state.checked_at, 0u);

  records::ChannelAnswer answer;
  answer.mode = std::string(40, 'm');
  std::string reason;
  // Each round adds one two-byte UTF-8 character, 200 bytes in all. The stored reason is cut to
  // 128 bytes, which is 64 whole characters, and the 40-character mode is cut to 32.
  for (int i = 0; i < 100; ++i) reason += "\xc3\xa9";
  answer.reason = reason;
  const std::string seven = R"({"kind":"host-cell-runtime-floor","min_sequence":{"k2k-host-runtime-cell-windows":7}})";
  // This floor verifies, but 7 is below the stored 9, so it must not lower it.
  answer.floor = SignedFloor{seven, tool.sign(seven)};
  apply_channel_answer(answer, state, kCellRuntimePack, tool.public_key_line());
  EXPECT_EQ(state.last_mode, std::string(32, 'm'));
  EXPECT_EQ(state.last_reason.size(), 128u);
  // An answer that carries no policy clears the stored one, whereas a missing answer kept it.
  EXPECT_FALSE(state.update_policy);
  EXPECT_EQ(state.floor_sequence, 9u);
  const std::string twelve = R"({"kind":"host-cell-runtime-floor","min_sequence":{"k2k-host-runtime-cell-windows":12}})";
  // Signed by a different key. Since 12 is above 9, only the failed verification can hold the
  // floor back; the same body signed with the right key then raises it to 12.
  answer.floor = SignedFloor{twelve, MinisignTool().sign(twelve)};
  apply_channel_answer(answer, state, kCellRuntimePack, tool.public_key_line());
  EXPECT_EQ(state.floor_sequence, 9u);
  answer.floor = SignedFloor{twelve, tool.sign(twelve)};
  apply_channel_answer(answer, state, kCellRuntimePack, tool.public_key_line());
  EXPECT_EQ(state.floor_sequence, 12u);
}

class OfferDecisionTest : public quelby::testing::MachineRootTest {
 protected:
  // Goes through the JSON reader, so the table can edit answers as plain JSON. The check is taken
  // by value, which lets the origin be filled in here without touching the caller's copy.
  OfferDecision decide(const nlohmann::json& answer_value, OfferCheck check) {
    auto answer = records::channel_answer_from_value(answer_value);
    EXPECT_TRUE(answer) << answer.error();
    check.download_origin = origin_;
    return decide_offer(*answer, check);
  }
  // Release name and revision differ from the offered cell-2.0 with its b's, so this runtime
  // doesn't count as current unless a test overwrites both. The schema version is the same as the
  // offer's.
  records::InstalledRuntime running(std::uint64_t sequence, std::uint64_t level, std::uint64_t min_level) {
    records::InstalledRuntime r;
    r.release = "cell-1.0";
    r.coordinator_revision = std::string(40, 'a');
    r.coordinator_schema_version = "2026-07-22.2";
    r.sequence = sequence;
    r.release_level = level;
    r.min_release_level = min_level;
    return r;
  }
  MinisignTool tool_;
  // Used to build the catalog URL and also passed as the download origin, so the two match unless
  // a row edits the URL.
  std::string origin_ = "http://127.0.0.1:9";
  // Must stay below tool_ and origin_: members are initialized in declaration order, and this
  // initializer signs with one and reads the other.
  test_support::ReleaseFixture release_ = test_support::make_release(
      test_support::release_identity("cell-2.0", 'b', 20), "py", "", origin_, tool_);
};

TEST_F(OfferDecisionTest, DecisionTable) {
  using Kind = OfferDecision::Kind;
  const nlohmann::json offered = test_support::offer_answer(release_);
  // Edits a copy, so each row starts from the same valid offer and differs from it only by its own
  // change.
  auto with = [&](auto change) {
    nlohmann::json copy = offered;
    change(copy);
    return copy;
  };
  struct Case {
    const char* label;
    nlohmann::json answer;
    OfferCheck check;
    Kind kind;
    const char* reason;
  };
  OfferCheck plain;
  // The last switch was at 1000. At 2799 only 1799 have passed and the offer is held back; at 2800
  // the full 1800 have passed and it is allowed, so the window ends exactly at 1800.
  OfferCheck rate;
  rate.rate_limited = true;
  rate.last_switch_at = 1000;
  rate.now = 2799;
  OfferCheck rate_over = rate;
  rate_over.now = 2800;
  // The running sequence 30 is above the offered 20 while the levels are equal, so only the
  // direction of the sequence counts. Pinned mode accepts the step down; follow mode, with the
  // same runtime, refuses it.
  OfferCheck pinned_lower;
  pinned_lower.mode = "pinned";
  pinned_lower.running = running(30, 14, 6);
  OfferCheck follow_lower = pinned_lower;
  follow_lower.mode = "follow";
  // The sequence rises from 10 to 20, but the running level 5 is below the offer's minimum of 6.
  // That calls for attention instead of a quiet skip.
  OfferCheck crossing;
  crossing.running = running(10, 5, 1);
  // Here too the sequence rises, but the offered level 14 is below the running runtime's minimum
  // of 15, as well as its level of 20.
  OfferCheck guard;
  guard.running = running(10, 20, 15);
  // One above the offered sequence of 20, the smallest floor that shuts it out.
  OfferCheck floor;
  floor.floor_sequence = 21;
  // Rejection goes by release name.
  OfferCheck rejected;
  rejected.rejected = {"cell-2.0"};
  // Two paths lead to host_update_required: the channel says so while sending no offer, or the
  // offer carries another well-formed schema version. A schema version with a blank in it is
  // malformed and only skipped.
  const std::vector<Case> cases = {
      {"empty mode", with([](auto& a) { a["mode"] = ""; }), plain, Kind::skip, "paused"},
      {"no offer", with([](auto& a) { a.erase("offer"); }), plain, Kind::skip, "no_offer"},
      {"host update", with([](auto& a) { a.erase("offer"); a["reason"] = "host_update_required"; }), plain,
       Kind::attention, "host_update_required"},
      {"schema", with([](auto& a) { a["offer"]["coordinator_schema_version"] = "2026-08-01.1"; }), plain,
       Kind::attention, "host_update_required"},
      {"blank schema", with([](auto& a) { a["offer"]["coordinator_schema_version"] = "2026 08"; }), plain, Kind::skip,
       "offer_malformed"},
      {"other pack", with([](auto& a) { a["offer"]["artifact"] = "k2k-host-runtime-cell-linux"; }), plain, Kind::skip,
       "wrong_platform"},
      {"below floor", offered, floor, Kind::skip, "below_floor"},
      {"floor crossing", offered, crossing, Kind::attention, "floor_crossing"},
      {"level guard", offered, guard, Kind::skip, "level_guard"},
      {"pinned may go lower", offered, pinned_lower, Kind::candidate, ""},
      {"follow may not", offered, follow_lower, Kind::skip, "not_monotonic"},
      {"rejected", offered, rejected, Kind::skip, "previously_rejected"},
      {"rate limited", offered, rate, Kind::skip, "rate_limited"},
      {"rate limit over", offered, rate_over, Kind::candidate, ""},
      {"catalog contract", with([](auto& a) {
         // Only the copy inside the catalog changes; the offer itself still says 1. The two must
         // agree, even though the offer alone would pass.
         a["offer"]["catalog"]["platforms"]["windows-x86_64"]["package"]["pack_contract"] = 2;
       }),
       plain, Kind::skip, "catalog_mismatch"},
      {"catalog origin", with([](auto& a) {
         // Digest and signature are untouched, so the foreign origin alone makes the catalog
         // unacceptable.
         a["offer"]["catalog"]["platforms"]["windows-x86_64"]["url"] = "http://elsewhere.example/x?y";
       }),
       plain, Kind::skip, "catalog_mismatch"},
  };
  for (const Case& c : cases) {
    OfferCheck check = c.check;
    // Rows that name no mode are judged as follow, so only the pinned row departs from it.
    if (check.mode.empty()) check.mode = "follow";
    OfferDecision decision = decide(c.answer, check);
    EXPECT_EQ(decision.kind, c.kind) << c.label;
    EXPECT_EQ(decision.reason, c.reason) << c.label;
  }
  // Matches the offer in release and revision but has sequence 99 and a floor of 1000, both above
  // the offered 20. The answer is still "current", so that test must come before the floor and
  // sequence checks; otherwise the installed release would be reported as below_floor.
  OfferCheck current;
  current.running = running(99, 14, 6);
  current.running->release = "cell-2.0";
  current.running->coordinator_revision = std::string(40, 'b');
  current.floor_sequence = 1000;
  EXPECT_EQ(decide(offered, current).reason, "current");
  // The same reason that apply_channel_answer records when there is no answer.
  EXPECT_EQ(decide_offer(std::nullopt, plain).reason, "channel_unavailable");
  auto accepted = decide(offered, plain);
  ASSERT_EQ(accepted.kind, Kind::candidate);
  EXPECT_EQ(accepted.identity, release_.identity);
  // The decision carries the catalog as text. Parsing it first makes the comparison independent of
  // spacing and key order.
  EXPECT_EQ(nlohmann::json::parse(accepted.catalog), release_.catalog);
}

}  // namespace
}  // namespace quelby::cell
