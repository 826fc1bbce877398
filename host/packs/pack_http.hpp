// The HTTP client of the pack downloads, on libcurl: one connection pool shared by all attempts of
// a download, the head of an answer handed over before its body, and the body handed over chunk by
// chunk as it arrives, so an archive of gigabytes is never held in memory.
//
// Redirects are followed with libcurl's own rules; the bearer credential is only ever sent to the
// origin it was given for (libcurl compares scheme, host and port), never to a redirect target.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/foundation/error_text.hpp"

namespace quelby::packs {

struct PackHttpSettings {
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Longest time without receiving any byte.
  std::optional<std::chrono::milliseconds> stall_timeout;
  // Limit of the whole exchange; none when absent.
  std::optional<std::chrono::milliseconds> overall_timeout;
};

struct PackHttpHead {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a header, names compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct PackHttpFailure {
  // True when the answer's head had arrived and its body could not be read to the end.
  bool in_body = false;
  foundation::HttpClientError error;
};

class PackHttpClient {
 public:
  // Returns false to end the transfer there (no failure is reported for that).
  using HeadHandler = std::function<bool(const PackHttpHead&)>;
  using ChunkHandler = std::function<bool(std::string_view)>;

  static std::expected<std::shared_ptr<PackHttpClient>, std::string> build(PackHttpSettings settings);
  ~PackHttpClient();
  PackHttpClient(const PackHttpClient&) = delete;
  PackHttpClient& operator=(const PackHttpClient&) = delete;

  // GET with the extra header lines ("Name: value"); the bearer travels only to the URL's origin.
  // A stop requested on `stop` ends the transfer within about a second, also while no byte comes,
  // and fails it as abandoned.
  std::expected<void, PackHttpFailure> get(const std::string& url, const std::vector<std::string>& headers,
                                           const std::optional<std::string>& bearer, const HeadHandler& on_head,
                                           const ChunkHandler& on_chunk, std::stop_token stop = {});

  // The same, keeping a body of at most `cap` bytes.
  struct Answer {
    PackHttpHead head;
    std::string body;
  };
  std::expected<Answer, PackHttpFailure> get_text(const std::string& url, const std::optional<std::string>& bearer,
                                                  std::size_t cap, std::stop_token stop = {});

 private:
  explicit PackHttpClient(PackHttpSettings settings, void* handle);
  PackHttpSettings settings_;
  std::mutex mutex_;  // one exchange at a time on the shared handle
  void* handle_ = nullptr;
};

// "<code> <reason phrase>", or "<code> <unknown status code>" for a code without a standard phrase.
std::string status_with_reason(std::uint16_t status);

}  // namespace quelby::packs
