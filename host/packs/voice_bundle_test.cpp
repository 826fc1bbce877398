/*
 * Checks how an unpacked voice bundle is accepted or refused, along with the manifest parser,
 * service selection, model name rule and file digest it is tested beside. The fixture writes a
 * valid bundle below the test's root before each fixture test, so a test starts from something
 * that verifies and breaks one thing. Most cases pass a change to a helper that edits a copy of
 * the good manifest, writes it over the one on disk and runs the verifier. The expected texts then
 * tell which kind of check refused the bundle.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "host/packs/voice_runtime.hpp"
#include "host/packs/voice_for_tests.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::packs {
namespace {

using namespace test_support;
using ::testing::HasSubstr;

// These five texts are compared whole with the verifier's error, so a change of wording there must
// be made here too.
constexpr char kIncompatible[] = "The voice bundle is not compatible with this Host";
constexpr char kInvalidService[] = "The voice bundle names an invalid service";
constexpr char kUnsafe[] = "The voice bundle contains an unsafe file name";
constexpr char kIntegrity[] = "A voice bundle file failed its integrity check";
constexpr char kIncomplete[] = "The voice bundle is incomplete";

// Takes its argument by value, so the caller's digest stays as it was. Only a to z move: 'c' is 2
// past 'a' and becomes 'C', while digits pass through, leaving a digest of the same value in the
// other case.
std::string ascii_upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

class VoiceBundleTest : public quelby::testing::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    bundle_ = root() / "bundle";
    content_ = bundle_content("interpreter");
    write_bundle_folder(bundle_, content_);
  }
  // Each call starts from the untouched manifest in memory, so changes do not add up from case to
  // case. The file on disk does keep the last change, and a later direct call to the verifier in
  // the same test would read it.
  std::expected<void, std::string> verify_with(const std::function<void(json&)>& change) {
    json manifest = content_.manifest;
    change(manifest);
    spit(bundle_ / "voice-manifest.json", manifest.dump());
    return verify_voice_bundle(bundle_, kVoiceRelease);
  }
  fs::path bundle_;
  BundleContent content_;
};

TEST_F(VoiceBundleTest, AcceptsTheBundleAndIgnoresUnlistedFiles) {
  spit(bundle_ / "unlisted.txt", "anything");
  EXPECT_TRUE(verify_voice_bundle(bundle_, kVoiceRelease));
  // A release other than the one downloaded is another bundle.
  EXPECT_EQ(verify_voice_bundle(bundle_, "voice-2026.08.2").error(), kIncompatible);
}

TEST_F(VoiceBundleTest, RefusalsInOrder) {
  // The true digest, so that the upper-case entry below differs from it in letter case alone.
  const std::string asr_digest = content_.manifest["files"]["models/asr.nemo"];
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    // The inventory, service and artifact rules answer with one of the fixed texts; parse and
    // system errors carry wording of their own, of which only the telling part is matched.
    std::string error;  // exact, or a part of an uncoded text when `part`
    bool part = false;
  };
  // Neighbouring entries separate the stages. A digest of 63 characters is malformed and gives the
  // file name refusal, while 64 zeros are well formed and fail only against the file's bytes. The
  // upper-case digest also has a valid form, and its integrity refusal shows that the comparison
  // respects case.
  const std::vector<Case> cases = {
      {"schema 2", [](json& m) { m["schema"] = 2; }, kIncompatible},
      {"other platform", [](json& m) { m["platform"] = "linux-x86_64"; }, kIncompatible},
      {"no files", [](json& m) { m["files"] = json::object(); }, kIncompatible},
      {"schema with fraction", [](json& m) { m["schema"] = 1.5; }, "schema", true},
      {"schema as text", [](json& m) { m["schema"] = "1"; }, "invalid type", true},
      {"negative schema", [](json& m) { m["schema"] = -1; }, "schema", true},
      {"no release", [](json& m) { m.erase("release"); }, "missing field `release`", true},
      {"artifact without size", [](json& m) { m["artifacts"][0].erase("size"); }, "missing field `size`", true},
      {"service without alias", [](json& m) { m["services"]["asr"] = json::object(); }, "missing field `model_alias`",
       true},
      {"no services", [](json& m) { m.erase("services"); }, kInvalidService},
      {"speech alias too long", [](json& m) { m["services"]["speech"]["model_alias"] = std::string(129, 'a'); },
       kInvalidService},
      {"asr alias starts with dash", [](json& m) { m["services"]["asr"]["model_alias"] = "-x"; }, kInvalidService},
      {"leading dot component", [](json& m) { m["files"]["./models/x"] = std::string(64, 'a'); }, kUnsafe},
      {"climbing component", [](json& m) { m["files"]["models/../../x"] = std::string(64, 'a'); }, kUnsafe},
      {"root", [](json& m) { m["files"]["/etc/passwd"] = std::string(64, 'a'); }, kUnsafe},
      {"backslash root", [](json& m) { m["files"]["\\\\server\\share\\x"] = std::string(64, 'a'); }, kUnsafe},
      {"device prefix", [](json& m) { m["files"]["\\\\?\\C:\\x"] = std::string(64, 'a'); }, kUnsafe},
      {"drive", [](json& m) { m["files"]["C:x"] = std::string(64, 'a'); }, kUnsafe},
      {"short digest", [](json& m) { m["files"]["models/asr.nemo"] = std::string(63, 'a'); }, kUnsafe},
      {"upper-case digest", [&](json& m) { m["files"]["models/asr.nemo"] = ascii_upper(asr_digest); }, kIntegrity},
      {"wrong digest", [](json& m) { m["files"]["models/asr.nemo"] = std::string(64, '0'); }, kIntegrity},
      {"empty key names the folder", [](json& m) { m["files"][""] = std::string(64, '0'); }, kIntegrity},
      {"listed folder", [](json& m) { m["files"]["models"] = std::string(64, '0'); }, kIntegrity},
      {"absent file", [](json& m) { m["files"]["models/absent.bin"] = std::string(64, '0'); }, "os error 2", true},
      {"no interpreter", [](json& m) { m["files"].erase("python/python.exe"); }, kIncomplete},
      {"interpreter only with a doubled separator",
       [&](json& m) {
         // The copy must come before the erase: reading the erased key through operator[] would
         // put it back with a null value. Both spellings reach the same file on disk, yet the
         // bundle counts as incomplete, so the interpreter must be listed under its exact name.
         m["files"]["python//python.exe"] = m["files"]["python/python.exe"];
         m["files"].erase("python/python.exe");
       },
       kIncomplete},
      {"no artifacts", [](json& m) { m.erase("artifacts"); }, kIncomplete},
      {"two tts configs", [](json& m) { m["artifacts"].push_back(m["artifacts"][1]); }, kIncomplete},
      {"role missing", [](json& m) { m["artifacts"][2]["role"] = "other"; }, kIncomplete},
      {"artifact path not listed",
       [](json& m) {
         m["artifacts"].push_back({{"role", "extra"}, {"path", "models/x"}, {"sha256", ""}, {"size", 0}});
       },
       kIncomplete},
      {"65 artifacts",
       [](json& m) {
         // A copy, not a reference, because push_back may move the array's elements. An additional
         // role is accepted by itself, as AcceptedVariations shows, so the number of entries is
         // what gets refused here.
         json extra = m["artifacts"][0];
         extra["role"] = "extra";
         while (m["artifacts"].size() < 65) m["artifacts"].push_back(extra);
       },
       kIncomplete},
      {"artifact digest differs", [](json& m) { m["artifacts"][0]["sha256"] = std::string(64, '0'); }, kIntegrity},
      {"artifact size differs", [](json& m) { m["artifacts"][0]["size"] = 1; }, kIntegrity},
  };
  for (const auto& c : cases) {
    auto verified = verify_with(c.change);
    // Stops the test rather than going on, since error() may not be read from a result that holds
    // a value.
    ASSERT_FALSE(verified) << c.what;
    if (c.part) {
      EXPECT_THAT(verified.error(), HasSubstr(c.error)) << c.what;
    }
    else
      EXPECT_EQ(verified.error(), c.error) << c.what;
  }
}

TEST_F(VoiceBundleTest, AcceptedVariations) {
  // The language entries show that an odd, empty or overlong list does not refuse the bundle. The
  // path entries add a second spelling of a listed file with the same digest, and both spellings
  // are accepted.
  const std::vector<std::pair<const char*, std::function<void(json&)>>> cases = {
      {"doubled separator and inner dot", [](json& m) { m["files"]["models//./tts.json"] = m["files"]["models/tts.json"]; }},
      {"backslash separator", [](json& m) { m["files"]["models\\turn.onnx"] = m["files"]["models/turn.onnx"]; }},
      {"extra artifact role",
       [](json& m) {
         json extra = m["artifacts"][0];
         extra["role"] = "extra";
         m["artifacts"].push_back(extra);
       }},
      {"upper-case language", [](json& m) { m["services"]["asr_multilingual"]["languages"] = {"DE"}; }},
      {"no languages", [](json& m) { m["services"]["asr_multilingual"]["languages"] = json::array(); }},
      {"65 languages", [](json& m) { m["services"]["asr_multilingual"]["languages"] = std::vector<std::string>(65, "de"); }},
      {"unknown keys", [](json& m) { m["extra"] = {{"x", 1}}; m["services"]["asr"]["extra"] = true; }},
  };
  for (const auto& [what, change] : cases) EXPECT_TRUE(verify_with(change)) << what;
}

TEST_F(VoiceBundleTest, LinksAreNotFollowed) {
  // The bytes move unchanged, so the digest would still match through the link; the refusal comes
  // from the link itself.
  fs::rename(bundle_ / "models/asr.nemo", root() / "outside.nemo");
  fs::create_symlink(root() / "outside.nemo", bundle_ / "models/asr.nemo");
  EXPECT_EQ(verify_voice_bundle(bundle_, kVoiceRelease).error(), kIntegrity);
  // Removes the link and not its target, freeing the name for the directory link, which could not
  // be created over an existing entry.
  fs::remove(bundle_ / "models/asr.nemo");
  fs::create_directory_symlink(root(), bundle_ / "models/asr.nemo");
  EXPECT_EQ(verify_voice_bundle(bundle_, kVoiceRelease).error(), kIntegrity);
}

TEST_F(VoiceBundleTest, InventoryLimits) {
  json files = json::object();
  for (std::size_t i = 0; i < voice_manifest_max_files; ++i) files["f/" + std::to_string(i)] = std::string(64, '0');
  // 250 000 entries pass the compatibility check and then fail on the first file that is absent.
  auto at_limit = verify_with([&](json& m) { m["files"] = files; });
  EXPECT_THAT(at_limit.error(), HasSubstr("os error 2"));
  // "f/x" cannot collide with the numbered names, so it adds exactly one entry, and the refusal
  // moves from the missing file to the compatibility check. The limit itself is therefore still
  // allowed.
  files["f/x"] = std::string(64, '0');
  EXPECT_EQ(verify_with([&](json& m) { m["files"] = files; }).error(), kIncompatible);
}

TEST_F(VoiceBundleTest, ManifestReadingIsStrict) {
  const std::string text = content_.manifest.dump();
  // White space after the object is accepted, but any other trailing text is not.
  EXPECT_TRUE(parse_voice_manifest(text + " \n"));
  EXPECT_FALSE(parse_voice_manifest(text + "x"));
  EXPECT_THAT(parse_voice_manifest(R"({"schema":1,"schema":1,"release":"r","platform":"p","files":{}})").error(),
              HasSubstr("duplicate field `schema`"));
  // A repeated inventory key keeps its later digest.
  auto later = parse_voice_manifest(R"({"schema":1,"release":"r","platform":"p","files":{"a":"1","a":"2"}})");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->files.at("a"), "2");
  EXPECT_FALSE(read_voice_manifest(root() / "absent"));
}

TEST(VoiceServices, SelectsModels) {
  std::map<std::string, ManifestService> services = {
      {"asr", {"parakeet", {}}}, {"speech", {"kokoro", {}}}, {"asr_multilingual", {"canary", {"de", "fra"}}}};
  auto models = select_voice_services(services);
  ASSERT_TRUE(models);
  EXPECT_EQ(*models, (VoiceServiceModels{"parakeet", "kokoro", MultilingualModel{"canary", {"de", "fra"}}}));
  // A one-letter language drops the multilingual model and leaves the selection valid, whereas
  // removing the speech service below makes the whole selection fail.
  services["asr_multilingual"].languages = {"d"};
  EXPECT_FALSE(select_voice_services(services)->multilingual);
  services.erase("speech");
  EXPECT_FALSE(select_voice_services(services));
}

TEST(VoiceModelNames, Rules) {
  // Lengths 128 and 129 stand on either side of the limit. The second name uses all four permitted
  // marks, but "-a" and ".a" fail because the first character must be a letter or digit. The last
  // name fails on its first byte from 0x80 up.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", true}, {"parakeet-tdt_0.6b:v2", true}, {"9x", true}, {std::string(128, 'm'), true},
      {"", false}, {std::string(129, 'm'), false}, {"-a", false}, {".a", false}, {"a b", false},
      {"a/b", false}, {"caf\xc3\xa9", false}};
  for (const auto& [name, valid] : cases) EXPECT_EQ(is_valid_model_name(name), valid) << name;
}

TEST_F(VoiceBundleTest, FileDigest) {
  EXPECT_EQ(file_sha256_hex(bundle_ / "models/asr.nemo").value(), sha256_of("asr model bytes"));
  // Long enough that a digest taken from only the first block of the file would not match.
  std::string big(200000, 'z');
  spit(root() / "big", big);
  EXPECT_EQ(file_sha256_hex(root() / "big").value(), sha256_of(big));
  EXPECT_THAT(file_sha256_hex(root() / "absent").error(), HasSubstr("os error 2"));
}

}  // namespace
}  // namespace quelby::packs
