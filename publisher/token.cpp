#include "publisher/token.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

#include "host/clients/url_text.hpp"
#include "platform/curl_transfer.hpp"
#include "platform/loopback.hpp"

namespace quelby::publisher {

namespace {

// More than any token answer; the rest of a longer body is not read.
constexpr size_t max_token_body = 1 << 20;
// What an error answer's text may show.
constexpr size_t max_error_text = 512;

struct Body {
  CURL* handle = nullptr;
  std::string bytes;
};

long answer_status(CURL* handle) {
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t n = size * count;
  if (answer_status(body->handle) == 200) {
    if (body->bytes.size() + n > max_token_body) return 0;  // ends the transfer
    body->bytes.append(data, n);
    return n;
  }
  // A refusal shows only its first bytes: the transfer ends once they are in, however long it is.
  body->bytes.append(data, std::min(n, max_error_text - std::min(max_error_text, body->bytes.size())));
  return body->bytes.size() < max_error_text ? n : 0;
}

std::string trim_token_text(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

std::expected<std::string, std::string> read_string(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::unexpected(std::string("decode token response: \"") + key + "\" is not a string");
  return it->get<std::string>();
}

}  // namespace

std::string token_url(const std::string& coord, const std::string& agent) {
  std::string base = coord;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/fleet/agents/" + clients::encode_path_segment(agent) + "/livekit-publish-token";
}

std::expected<TokenResponse, std::string> fetch_token(const std::string& coord, const std::string& agent,
                                                      const std::string& cred, const TokenRequestOptions& options) {
  std::string url = token_url(coord, agent);
  // Read by the parser that connects, so the host judged is the host the credential reaches.
  auto parsed = platform::url_host(url);
  if (!parsed) return std::unexpected("bad coordinator URL");
  bool plain = parsed->scheme == "http";
  if (parsed->scheme != "https" && !plain) return std::unexpected("coordinator URL must use https");
  if (plain && !platform::is_loopback_host(parsed->host)) {
    return std::unexpected("coordinator URL must use https (plain http only to a loopback host)");
  }

  platform::CurlHandle handle = platform::new_curl_handle();
  if (!handle) return std::unexpected("http client unavailable");
  CURL* h = handle.get();
  Body body;
  body.handle = h;
  std::string bearer = cred;
  if (!platform::aim_curl_handle(h, url, platform::ProxyUse::environment_except_loopback))
    return std::unexpected("http client unavailable");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, plain ? "http" : "https");
  // A redirect may only keep or raise the protection of the first hop.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // The bearer goes to the first origin only; a redirect elsewhere is followed without it.
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
  curl_easy_setopt(h, CURLOPT_XOAUTH2_BEARER, bearer.c_str());
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.limit.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);

  CURLcode code = curl_easy_perform(h);
  const long status = answer_status(h);
  if (code == CURLE_WRITE_ERROR && status != 200) code = CURLE_OK;  // the refusal's first bytes are in
  if (code != CURLE_OK) {
    // curl's own text names the step; the address (whose origin alone is safe) is left out.
    if (code == CURLE_WRITE_ERROR) return std::unexpected("token endpoint answer too large");
    return std::unexpected(std::string("token request failed: ") + curl_easy_strerror(code));
  }
  if (status != 200) {
    std::string shown = body.bytes.substr(0, std::min(body.bytes.size(), max_error_text));
    return std::unexpected("token endpoint " + std::to_string(status) + ": " + trim_token_text(shown));
  }
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(body.bytes);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected("decode token response: not valid JSON");
  }
  if (!document.is_object()) return std::unexpected("decode token response: not a JSON object");
  TokenResponse answer;
  for (auto [field, key] : {std::pair{&answer.url, "url"}, {&answer.room, "room"}, {&answer.token, "token"},
                            {&answer.identity, "identity"}}) {
    auto value = read_string(document, key);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  if (answer.token.empty() || answer.url.empty()) return std::unexpected("token endpoint returned empty token/url");
  return answer;
}

}  // namespace quelby::publisher
