// Test support: a CellCoordinatorCall that really sends each request over HTTP to a loopback fake
// coordinator (testing::HttpServer), with a bearer token, as the coordinator client will.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "host/records/cell_hosting_calls.hpp"
#include "platform/curl_transfer.hpp"

namespace quelby::records::test_support {

// Write callback for libcurl, which may call it several times for one body, so it appends. It has
// to return the full byte count: any other number makes libcurl abort the transfer with a write
// error.
inline std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The address and token are moved into the returned function, so it does not depend on the
// caller's strings. Each call uses a new handle and shares nothing with the one before.
inline CellCoordinatorCall loopback_call(std::string base_url, std::string token = "owner-session") {
  return [base_url = std::move(base_url), token = std::move(token)](const CellCoordinatorRequest& request)
             -> std::expected<CellCoordinatorAnswer, foundation::NativeError> {
    platform::CurlHandle curl = platform::new_curl_handle();
    CellCoordinatorAnswer answer;
    answer.url = base_url + request.target;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    if (request.json_body) headers = curl_slist_append(headers, "Content-Type: application/json");
    // libcurl does not copy the list, so it has to live until the transfer is over. The owner
    // frees it on the error return as well.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);
    CURL* h = curl.get();
    (void)platform::aim_curl_handle(h, answer.url, platform::ProxyUse::environment);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // `CURLOPT_POSTFIELDS` keeps only the pointer, so this string must outlive
    // `curl_easy_perform`. A request without a JSON body is sent with length 0.
    const std::string body = request.json_body.value_or("");
    if (request.method != "GET") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
    CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK)
      return std::unexpected(foundation::NativeError::plain(std::string("error sending request for url (") +
                                                            answer.url + "): " + curl_easy_strerror(code)));
    // libcurl writes a `long` here, so the narrower `status` field cannot be passed directly.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    answer.status = static_cast<std::uint16_t>(status);
    return answer;
  };
}

}  // namespace quelby::records::test_support
