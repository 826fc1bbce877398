// The owner signs in in the default browser: the sign-in page gets a PKCE challenge (S256), an
// unguessable state and a redirect to a one-shot listener on 127.0.0.1. Any local account can
// find that port and call it first, so the callback is only a connection from the owner's own
// account (told by the kernel's TCP table) carrying a "/cb" request with the state the sign-in
// sent; anything else is answered, ignored, and the listener goes on waiting. The callback is
// shown a small result page and hands its code to the sign-in command. A newer attempt supersedes
// an older one; after 600 s the wait gives up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quelby::clients {

struct PkcePair {
  std::string verifier;
  std::string challenge;
};

PkcePair pkce_pair();
// The S256 challenge of a verifier: unpadded URL-safe Base64 of its SHA-256 digest.
std::string pkce_challenge(std::string_view verifier);
std::string base64url(const unsigned char* data, std::size_t size);

// The sign-in address; `state` (the listener's) is the last pair, and the coordinator hands it back
// on the redirect as OAuth servers do.
std::expected<std::string, std::string> sign_in_url(std::string_view base, std::string_view provider,
                                                    std::string_view redirect, std::string_view challenge,
                                                    bool fresh, std::string_view state);

// Hands an https (or loopback http) address to the desktop's default handler.
std::expected<void, std::string> open_browser(std::string_view address);

std::string html_escape(std::string_view text);

// The attempt counter: each attempt takes the value after its own increment.
std::uint64_t begin_sign_in_attempt();
std::uint64_t current_sign_in_generation();

inline constexpr std::chrono::seconds sign_in_wait_limit{600};
inline constexpr std::chrono::milliseconds sign_in_poll_pause{150};
// How long an accepted connection may take to send its request before it is given up (the
// listener then goes on waiting, so a browser's idle pre-connection cannot end the sign-in).
inline constexpr std::chrono::seconds callback_read_wait{10};

// A listening socket on 127.0.0.1 with a port the system picks, and the unguessable state its
// callback must carry; closed when destroyed.
class LoopbackListener {
 public:
  static std::expected<LoopbackListener, std::string> open();
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener();
  std::uint16_t port() const { return port_; }
  // 43 characters of URL-safe Base64 from 32 random bytes, new for each listener.
  const std::string& state() const { return state_; }
  // "http://127.0.0.1:<port>/cb"
  std::string redirect_address() const;
  int native_handle() const { return fd_; }
  void close();

 private:
  LoopbackListener(int fd, std::uint16_t port, std::string state) : fd_(fd), port_(port), state_(std::move(state)) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string state_;
};

// Blocks until the callback (the owner's "/cb" request with the listener's state) arrived, a newer
// attempt started or the wait limit passed. The listener is closed on every path.
std::expected<std::string, std::string> await_sign_in_callback(
    LoopbackListener listener, std::uint64_t generation,
    std::chrono::steady_clock::duration limit = sign_in_wait_limit);

// The code of a callback request's first line, percent-decoded; none without one.
std::optional<std::string> callback_code(std::string_view request);
// Whether a request's first line asks for "/cb" with `state` as its (first) state parameter.
bool is_callback_for(std::string_view request, std::string_view state);
// The result page in the interface language.
std::string sign_in_result_page(bool signed_in);

}  // namespace quelby::clients
