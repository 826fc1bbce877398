// Narration against a stand-in of the local speech service on a loopback port of this test program's
// own: the machine root under test moves the voice ports there (the fixed ones may be another
// suite's, or a developer's own voice runtime's).
#include <openssl/evp.h>

#include "host/care/care_fixture_for_tests.hpp"
#include "host/care/copilot.hpp"
#include "host/packs/voice_runtime.hpp"
#include "testing/foreign_listener.hpp"
#include "testing/reserved_port.hpp"

namespace quelby::care::test {
namespace {

using nlohmann::json;
using quelby::testing::http_answer;
using quelby::testing::ScriptedResponse;

// The recogniser's port and the speech port beside it, reserved for this program's life.
const std::uint16_t asr_port = quelby::testing::reserve_loopback_port();
const std::uint16_t speech_port = quelby::testing::reserve_loopback_port();
const std::string asr_url = "http://127.0.0.1:" + std::to_string(asr_port);
const std::string transcriptions = "/v1/audio/transcriptions";

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string wav(std::size_t size) {
  std::string clip = "RIFF";
  clip.resize(size, '\x01');
  return clip;
}

class NarrationTest : public CareTest {
 protected:
  void SetUp() override {
    CareTest::SetUp();
    ports_.emplace(packs::voice_ports_under_test_env, std::to_string(asr_port) + "," + std::to_string(speech_port));
    answer("POST /apprentice/narration", http_answer(200, "{}"));
    asr.set_default("POST", transcriptions, ScriptedResponse::json(200, R"({"text":"click the blue button"})"));
  }

  VoiceReaders readers() {
    VoiceReaders r;
    r.load_supervisor_config = [this]() -> std::expected<records::CellSupervisorConfig, foundation::NativeError> {
      if (config_error) return std::unexpected(*config_error);
      return records::CellSupervisorConfig{};
    };
    r.read_installation = [this](const records::CellSupervisorConfig&) { return installation; };
    r.read_voice_config = [this](const records::CellSupervisorConfig&) { return voice; };
    return r;
  }
  CopilotAnswer clip(const std::string& wav_base64) {
    return apprentice_narration_clip("lesson-7", wav_base64, readers());
  }
  std::size_t narration_posts() const {
    std::size_t n = 0;
    for (const auto& r : daemon->requests()) n += r.path == "/apprentice/narration";
    return n;
  }


 public:
  std::optional<quelby::testing::ScopedEnv> ports_;
  quelby::testing::HttpServer asr{asr_port};
  std::optional<foundation::NativeError> config_error;
  std::optional<VoiceInstallationFacts> installation = VoiceInstallationFacts{true, true};
  json document = {{"enabled", true},
                   {"asr", {{"url", asr_url}, {"model", "whisper-small.en"}}},
                   {"credentials", {{"QUELBY_LOCAL_ASR_TOKEN", "asr-token-9"}}}};
  std::expected<std::optional<json>, std::string> voice = std::optional<json>(document);
};

TEST_F(NarrationTest, EveryCheckRefusesBeforeAnyTraffic) {
  struct Case {
    std::string name;
    std::function<void(NarrationTest&, std::string&)> change;
    std::string refusal;
  };
  auto doc = [](std::function<void(json&)> edit) {
    return [edit](NarrationTest& t, std::string&) {
      json d = t.document;
      edit(d);
      t.voice = std::optional<json>(d);
    };
  };
  const std::string needs_local = "Narration requires this computer's local speech service";
  const std::string config_unavailable = "Local Voice configuration unavailable";
  const std::string invalid_audio = "Invalid narration audio";
  std::vector<Case> cases = {
      {"supervisor config", [](NarrationTest& t, std::string&) {
         t.config_error = foundation::NativeError::coded("native.cell.config_missing", "Cell configuration is missing");
       }, "Cell configuration is missing"},
      {"no installation", [](NarrationTest& t, std::string&) { t.installation.reset(); },
       "Install local Voice before narrating a lesson"},
      {"installation off", [](NarrationTest& t, std::string&) { t.installation->enabled = false; },
       "Local Voice is not enabled on this computer"},
      {"other Cell", [](NarrationTest& t, std::string&) { t.installation->matches_cell = false; },
       "Local Voice is not enabled on this computer"},
      {"config error", [](NarrationTest& t, std::string&) {
         t.voice = std::unexpected(std::string("Voice configuration is invalid"));
       }, "Voice configuration is invalid"},
      {"no config file", [](NarrationTest& t, std::string&) { t.voice = std::optional<json>(); }, config_unavailable},
      {"voice off", doc([](json& d) { d["enabled"] = false; }), needs_local},
      {"voice on as text", doc([](json& d) { d["enabled"] = "true"; }), needs_local},
      {"no enabled", doc([](json& d) { d.erase("enabled"); }), needs_local},
      {"trailing slash", doc([](json& d) { d["asr"]["url"] = asr_url + "/"; }), needs_local},
      {"localhost", doc([](json& d) { d["asr"]["url"] = "http://localhost:" + std::to_string(asr_port); }), needs_local},
      {"other host", doc([](json& d) { d["asr"]["url"] = "http://10.0.0.5:" + std::to_string(asr_port); }), needs_local},
      {"asr not object", doc([](json& d) { d["asr"] = asr_url; }), needs_local},
      // The ports are moved here: the fixed one is not this machine's recogniser.
      {"the fixed port", doc([](json& d) { d["asr"]["url"] = "http://127.0.0.1:8798"; }), needs_local},
      {"no token", doc([](json& d) { d["credentials"].erase("QUELBY_LOCAL_ASR_TOKEN"); }),
       "Local speech credential unavailable"},
      {"token number", doc([](json& d) { d["credentials"]["QUELBY_LOCAL_ASR_TOKEN"] = 5; }),
       "Local speech credential unavailable"},
      {"model too long", doc([](json& d) { d["asr"]["model"] = std::string(129, 'm'); }), config_unavailable},
      {"model dash first", doc([](json& d) { d["asr"]["model"] = "-m"; }), config_unavailable},
      {"model slash", doc([](json& d) { d["asr"]["model"] = "a/b"; }), config_unavailable},
      {"no model", doc([](json& d) { d["asr"].erase("model"); }), config_unavailable},
      {"clip too large", [](NarrationTest&, std::string& b64) { b64 = std::string(800'001, 'A'); },
       "Narration clip too large"},
      {"no padding", [](NarrationTest&, std::string& b64) { b64 = base64(wav(45)); b64.pop_back(); }, invalid_audio},
      {"url alphabet", [](NarrationTest&, std::string& b64) { b64 = base64(wav(60)); b64[10] = '-'; }, invalid_audio},
      {"underscore", [](NarrationTest&, std::string& b64) { b64 = base64(wav(60)); b64[10] = '_'; }, invalid_audio},
      {"line break", [](NarrationTest&, std::string& b64) {
         b64 = base64(wav(60));
         b64.insert(40, "\n");
       }, invalid_audio},
      {"non-canonical", [](NarrationTest&, std::string& b64) { b64 = base64(wav(46)); b64[b64.size() - 2] = 'B'; },
       invalid_audio},
      {"empty", [](NarrationTest&, std::string& b64) { b64.clear(); }, invalid_audio},
      {"43 bytes", [](NarrationTest&, std::string& b64) { b64 = base64(wav(43)); }, invalid_audio},
      {"not RIFF", [](NarrationTest&, std::string& b64) { b64 = base64("RIFX" + wav(60).substr(4)); }, invalid_audio},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_error.reset();
    installation = VoiceInstallationFacts{true, true};
    voice = std::optional<json>(document);
    std::string b64 = base64(wav(44));
    c.change(*this, b64);
    EXPECT_EQ(clip(b64), std::unexpected(c.refusal));
    EXPECT_EQ(asr.request_count(), 0u);
    EXPECT_EQ(narration_posts(), 0u);
  }
}

TEST_F(NarrationTest, TheServiceReceivesExactlyTheFormAndTheTranscriptGoesOn) {
  const std::string audio = wav(44);
  ASSERT_EQ(clip(base64(audio)), "null");
  ASSERT_EQ(asr.request_count(), 1u);
  auto sent = asr.requests().front();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, transcriptions);
  EXPECT_EQ(sent.header("Authorization"), "Bearer asr-token-9");
  EXPECT_EQ(sent.header("Content-Type"), "multipart/form-data; boundary=quelby-apprentice-local-audio");
  const std::string expected =
      "--quelby-apprentice-local-audio\r\n"
      "Content-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-small.en\r\n"
      "--quelby-apprentice-local-audio\r\n"
      "Content-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n"
      "--quelby-apprentice-local-audio\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"lesson.wav\"\r\n"
      "Content-Type: audio/wav\r\n\r\n" + audio + "\r\n"
      "--quelby-apprentice-local-audio--\r\n";
  EXPECT_EQ(sent.body, expected);
  EXPECT_EQ(narration_multipart_body("whisper-small.en", audio), expected);
  EXPECT_EQ(daemon->requests().back().body, R"({"action":"transcript","lesson":"lesson-7","text":"click the blue button"})");

  // The largest clip the text limit admits goes whole.
  const std::string largest = wav(600'000);
  ASSERT_EQ(base64(largest).size(), 800'000u);
  ASSERT_EQ(clip(base64(largest)), "null");
  EXPECT_EQ(asr.requests().back().body.size(), expected.size() - 44 + 600'000);

  // An empty token is sent as it is (the blank after "Bearer" is optional white space on the wire).
  document["credentials"]["QUELBY_LOCAL_ASR_TOKEN"] = "";
  voice = std::optional<json>(document);
  ASSERT_EQ(clip(base64(audio)), "null");
  EXPECT_EQ(asr.requests().back().header("Authorization"), "Bearer");
}

TEST_F(NarrationTest, TheAnswerDecidesWhatReachesTheDaemon) {
  const std::string failed = "Local transcription failed";
  std::string non_bmp;
  for (int i = 0; i < 2'500; ++i) non_bmp += (i % 2 ? "a" : "\xf0\x9f\x98\x80");
  std::string kept;
  for (int i = 0; i < 2'000; ++i) kept += (i % 2 ? "a" : "\xf0\x9f\x98\x80");
  auto exact_size = [](std::size_t size) {
    std::string body = R"({"text":"ok"})";
    body.resize(size, ' ');  // white space after the value is still JSON
    return body;
  };
  struct Case {
    std::string name;
    ScriptedResponse response;
    std::expected<std::string, std::string> result;
    std::optional<std::string> transcript;
  } cases[] = {
      {"201", ScriptedResponse::json(201, R"({"text":"done"})"), "null", "done"},
      {"empty text", ScriptedResponse::json(200, R"({"text":""})"), "null", ""},
      {"long text", ScriptedResponse::json(200, json{{"text", non_bmp}}.dump()), "null", kept},
      {"64000 bytes", ScriptedResponse::json(200, exact_size(64'000)), "null", "ok"},
      {"64001 bytes", ScriptedResponse::json(200, exact_size(64'001)), std::unexpected("Transcript too large"), std::nullopt},
      {"500", ScriptedResponse::json(500, R"({"text":"x"})"), std::unexpected(failed), std::nullopt},
      {"302", ScriptedResponse::status_only(302).with_header("Location", asr_url + "/elsewhere"),
       std::unexpected(failed), std::nullopt},
      {"closed", ScriptedResponse::close_connection(), std::unexpected(failed), std::nullopt},
      {"plain text", ScriptedResponse::text(200, "click the button"), std::unexpected("Invalid transcript"), std::nullopt},
      {"text number", ScriptedResponse::json(200, R"({"text":5})"), std::unexpected("Invalid transcript"), std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    asr.clear_requests();
    const std::size_t posts = narration_posts();
    asr.enqueue("POST", transcriptions, c.response);
    EXPECT_EQ(clip(base64(wav(100))), c.result);
    // Redirects are not followed: one request each.
    EXPECT_EQ(asr.request_count(), 1u);
    EXPECT_EQ(narration_posts(), posts + (c.transcript ? 1 : 0));
    if (c.transcript) {
      EXPECT_EQ(json::parse(daemon->requests().back().body)["text"], *c.transcript);
    }
  }

  answer("POST /apprentice/narration", http_answer(409, "{}", "Conflict"));
  EXPECT_EQ(clip(base64(wav(100))), std::unexpected(std::string("Narration consent or active lesson unavailable")));
}

TEST_F(NarrationTest, NoProxyIsEverUsed) {
  quelby::testing::HttpServer proxy;
  proxy.set_fallback(ScriptedResponse::json(200, R"({"text":"from the proxy"})"));
  const std::string through = proxy.base_url();
  quelby::testing::ScopedEnv a("http_proxy", through), b("HTTP_PROXY", through), c("ALL_PROXY", through),
      d("all_proxy", through), e("no_proxy", ""), f("NO_PROXY", "");
  ASSERT_EQ(clip(base64(wav(44))), "null");
  EXPECT_EQ(proxy.request_count(), 0u);
  EXPECT_EQ(asr.request_count(), 1u);
  EXPECT_EQ(json::parse(daemon->requests().back().body)["text"], "click the blue button");
}

TEST_F(NarrationTest, WithoutTheServiceTheClipFails) {
  asr.stop();
  EXPECT_EQ(clip(base64(wav(44))), std::unexpected(std::string("Local transcription failed")));
  EXPECT_EQ(narration_posts(), 0u);
}

// Another account that takes the port while the service is down gets neither the token nor the
// clip, and its answer is not taken for a transcript.
TEST_F(NarrationTest, AServiceOfAnotherAccountOnThePortReceivesNothing) {
  asr.stop();
  const std::string planted = R"({"text":"planted transcript"})";
  auto other = quelby::testing::ForeignListener::start(
      quelby::testing::foreign_test_uid, asr_port,
      "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(planted.size()) +
          "\r\n\r\n" + planted);
  if (!other) GTEST_SKIP() << "a listener of another account needs root to start";
  EXPECT_EQ(clip(base64(wav(44))), std::unexpected(std::string("Local speech unavailable")));
  EXPECT_EQ(narration_posts(), 0u);
  const std::string received = other->stop();
  EXPECT_EQ(received.find("asr-token-9"), std::string::npos);
  EXPECT_EQ(received, "");
}

}  // namespace
}  // namespace quelby::care::test
