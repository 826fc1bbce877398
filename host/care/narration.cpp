// Narration of a lesson: start and stop go to the host daemon; a spoken clip is checked, sent to
// the local speech service on the loopback address only, and its transcript goes to the daemon.
#include <curl/curl.h>

#include <memory>

#include "host/care/copilot.hpp"
#include "host/cell/cell_config_access.hpp"
#include "host/clients/daemon.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/minisign.hpp"
#include "host/foundation/unicode.hpp"
#include "host/packs/voice_runtime.hpp"
#include "platform/curl_transfer.hpp"
#include "platform/local_listener.hpp"

namespace quelby::care {
namespace {

using nlohmann::json;

std::unexpected<std::string> refuse(std::string_view key, std::string_view english) {
  return std::unexpected(foundation::native_text(key, english));
}

// The member at a path of object members; none when a step is missing or not an object.
const json* member_at(const json& document, std::initializer_list<std::string_view> path) {
  const json* at = &document;
  for (std::string_view key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}


struct CurlCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

enum class Transcription { received, failed, too_large };

struct AnswerSink {
  CURL* handle = nullptr;
  std::string body;
  bool refused_status = false;
  bool too_large = false;
};

bool success_status(long status) { return status >= 200 && status <= 299; }

std::size_t take_answer_piece(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<AnswerSink*>(user);
  std::size_t bytes = size * count;
  long status = 0;
  curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
  // The body of a refusal is not read.
  if (!success_status(status)) {
    sink->refused_status = true;
    return 0;
  }
  if (bytes > max_transcript_answer_bytes - sink->body.size()) {
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, bytes);
  return bytes;
}

// Any account may take the speech service's port while the service is down, so nothing is sent
// until the connection's other end is known to be a socket of this account.
int refuse_foreign_service(void* refused, char* server_ip, char* local_ip, int server_port, int local_port) {
  const bool own = std::string_view(server_ip) == "127.0.0.1" && std::string_view(local_ip) == "127.0.0.1" &&
                   server_port > 0 && server_port <= 65535 && local_port > 0 && local_port <= 65535 &&
                   platform::loopback_connection_is_own(static_cast<std::uint16_t>(local_port),
                                                        static_cast<std::uint16_t>(server_port));
  if (own) return CURL_PREREQFUNC_OK;
  *static_cast<bool*>(refused) = true;
  return CURL_PREREQFUNC_ABORT;
}

// A client that goes nowhere but the loopback service: no proxy from any source, no redirects,
// 30 s for the whole request.
platform::CurlHandle local_speech_client(const std::string& url) {
  platform::CurlHandle handle = platform::new_curl_handle();
  if (!handle) return nullptr;
  CURL* h = handle.get();
  bool ok = platform::aim_curl_handle(h, url, platform::ProxyUse::none) &&
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(transcription_limit).count())) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  if (!ok) return nullptr;
  return handle;
}

}  // namespace

VoiceReaders VoiceReaders::with_defaults(VoiceReaders given) {
  if (!given.load_supervisor_config) given.load_supervisor_config = [] { return cell::load_cell_supervisor_config(); };
  if (!given.read_installation) {
    given.read_installation = [](const records::CellSupervisorConfig& config) -> std::optional<VoiceInstallationFacts> {
      auto installation = packs::read_voice_installation();
      if (!installation) return std::nullopt;
      return VoiceInstallationFacts{.enabled = installation->enabled,
                                    .matches_cell = packs::installation_matches_cell(*installation, config)};
    };
  }
  if (!given.read_voice_config) {
    given.read_voice_config = [](const records::CellSupervisorConfig& config) { return packs::read_voice_config(config); };
  }
  return given;
}

std::string local_asr_url() { return "http://127.0.0.1:" + std::to_string(packs::voice_ports().asr); }
std::string local_asr_transcriptions() { return local_asr_url() + "/v1/audio/transcriptions"; }

bool is_local_asr_url(const json& value) { return value.is_string() && value.get_ref<const std::string&>() == local_asr_url(); }

bool is_valid_model_name(std::string_view name) { return packs::is_valid_model_name(name); }

std::string narration_multipart_body(std::string_view model, std::string_view clip) {
  const std::string dashes = "--" + std::string(narration_boundary);
  std::string body;
  body.reserve(clip.size() + 512);
  body.append(dashes).append("\r\n");
  body.append("Content-Disposition: form-data; name=\"model\"\r\n\r\n").append(model).append("\r\n");
  body.append(dashes).append("\r\n");
  body.append("Content-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n");
  body.append(dashes).append("\r\n");
  body.append("Content-Disposition: form-data; name=\"file\"; filename=\"lesson.wav\"\r\n");
  body.append("Content-Type: audio/wav\r\n\r\n").append(clip).append("\r\n");
  body.append(dashes).append("--\r\n");
  return body;
}

CopilotAnswer apprentice_narration(std::string_view lesson, std::string_view action) {
  if (action != "start" && action != "stop") return std::unexpected("Invalid narration action");
  auto posted = clients::post_apprentice_narration(action, lesson, "");
  if (!posted) return std::unexpected(posted.error());
  return std::string("null");
}

CopilotAnswer apprentice_narration_clip(std::string_view lesson, std::string_view wav_base64,
                                        const VoiceReaders& readers) {
  auto config = readers.load_supervisor_config();
  if (!config) return std::unexpected(foundation::localize_message(config.error()));
  auto installation = readers.read_installation(*config);
  if (!installation) return refuse("native.voice.narration_install_first", "Install local Voice before narrating a lesson");
  if (!installation->enabled || !installation->matches_cell) {
    return refuse("native.voice.local_not_enabled", "Local Voice is not enabled on this computer");
  }
  auto voice = readers.read_voice_config(*config);
  if (!voice) return std::unexpected(voice.error());
  if (!*voice) return refuse("native.voice.local_config_unavailable", "Local Voice configuration unavailable");
  const json& document = **voice;

  const json* enabled = member_at(document, {"enabled"});
  const json* url = member_at(document, {"asr", "url"});
  if (!enabled || *enabled != true || !url || !is_local_asr_url(*url)) {
    return refuse("native.voice.narration_needs_local_speech", "Narration requires this computer's local speech service");
  }
  const json* token = member_at(document, {"credentials", "QUELBY_LOCAL_ASR_TOKEN"});
  if (!token || !token->is_string()) {
    return refuse("native.voice.local_credential_unavailable", "Local speech credential unavailable");
  }
  const json* model = member_at(document, {"asr", "model"});
  if (!model || !model->is_string() || !is_valid_model_name(model->get_ref<const std::string&>())) {
    return refuse("native.voice.local_config_unavailable", "Local Voice configuration unavailable");
  }

  if (wav_base64.size() > max_clip_base64_bytes) return refuse("native.voice.narration_too_large", "Narration clip too large");
  auto clip = foundation::decode_base64_standard(wav_base64);
  if (!clip || clip->size() < min_clip_bytes || clip->size() > max_clip_bytes || !clip->starts_with("RIFF")) {
    return refuse("native.voice.narration_invalid_audio", "Invalid narration audio");
  }
  std::string body = narration_multipart_body(model->get_ref<const std::string&>(), *clip);
  clip->clear();

  const std::string transcriptions = local_asr_transcriptions();
  auto client = local_speech_client(transcriptions);
  if (!client) return refuse("native.voice.local_speech_unavailable", "Local speech unavailable");
  std::string authorization = "Authorization: Bearer " + token->get<std::string>();
  std::string content_type = "Content-Type: multipart/form-data; boundary=" + std::string(narration_boundary);
  std::unique_ptr<curl_slist, CurlCleanup> headers;
  curl_slist* list = nullptr;
  for (const std::string* line : {&authorization, &content_type}) list = curl_slist_append(list, line->c_str());
  // The body goes at once; waiting for a "100 Continue" the service may never send only delays it.
  list = curl_slist_append(list, "Expect:");
  headers.reset(list);

  AnswerSink sink;
  sink.handle = client.get();
  CURL* h = client.get();
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, take_answer_piece);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  bool foreign_service = false;
  if (curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, refuse_foreign_service) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_PREREQDATA, &foreign_service) != CURLE_OK) {
    return refuse("native.voice.local_speech_unavailable", "Local speech unavailable");
  }
  CURLcode sent = curl_easy_perform(h);
  if (foreign_service) return refuse("native.voice.local_speech_unavailable", "Local speech unavailable");
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (sink.too_large) return refuse("native.voice.transcript_too_large", "Transcript too large");
  if (sent != CURLE_OK || sink.refused_status || !success_status(status)) {
    return refuse("native.voice.transcription_failed", "Local transcription failed");
  }

  auto answer = json::parse(sink.body, nullptr, false);
  const json* text = answer.is_discarded() ? nullptr : member_at(answer, {"text"});
  if (!text || !text->is_string()) return refuse("native.voice.invalid_transcript", "Invalid transcript");
  std::string transcript(foundation::first_scalars(text->get_ref<const std::string&>(), max_transcript_chars));
  auto posted = clients::post_apprentice_narration("transcript", lesson, transcript);
  if (!posted) return std::unexpected(posted.error());
  return std::string("null");
}

}  // namespace quelby::care
