#include "host/clients/sign_in.hpp"
#include "platform/pause.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <thread>

#include "host/clients/url_text.hpp"
#include "host/foundation/messages.hpp"
#include "host/foundation/unicode.hpp"
#include "platform/error.hpp"
#include "platform/local_listener.hpp"
#include "platform/process.hpp"
#include "platform/socket_send.hpp"
#include "platform/deadline.hpp"

namespace quelby::clients {

namespace {

constexpr std::size_t callback_read_max = 8192;
constexpr const char* browser_opener = "/usr/bin/xdg-open";

std::atomic<std::uint64_t>& generation_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

std::string system_text(int err) { return platform::os_error_from_errno(err).text(); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return foundation::utf8_lossy(out);
}

// An answer to whoever called the local port: a caller that never reads it (any local account can
// call) holds the sign-in no longer than a read of its request may.
void write_all(int fd, std::string_view data) {
  // A failure is a browser that went away or would not take the answer; nothing more to tell it.
  (void)platform::send_all_within(fd, data, std::chrono::steady_clock::now() + callback_read_wait);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// ---- PKCE -------------------------------------------------------------------------------------

std::string base64url(const unsigned char* data, std::size_t size) {
  std::string out((size + 2) / 3 * 4 + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string pkce_challenge(std::string_view verifier) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return base64url(digest.data(), size);
}

PkcePair pkce_pair() {
  std::array<unsigned char, 32> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) std::abort();  // no randomness: nothing is safe
  // Two random UUIDs of version 4, variant 1.
  for (std::size_t half : {0u, 16u}) {
    raw[half + 6] = static_cast<unsigned char>((raw[half + 6] & 0x0f) | 0x40);
    raw[half + 8] = static_cast<unsigned char>((raw[half + 8] & 0x3f) | 0x80);
  }
  PkcePair pair;
  pair.verifier = base64url(raw.data(), raw.size());
  pair.challenge = pkce_challenge(pair.verifier);
  return pair;
}

// ---- the sign-in address ----------------------------------------------------------------------

std::expected<std::string, std::string> sign_in_url(std::string_view base, std::string_view provider,
                                                    std::string_view redirect, std::string_view challenge,
                                                    bool fresh, std::string_view state) {
  std::string p;
  for (char c : provider) p += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  p = std::string(foundation::trim_unicode_white_space(p));
  std::string_view path;
  if (p == "google")
    path = "/auth/google/login";
  else if (p == "apple")
    path = "/auth/apple/login";
  else if (p == "email")
    path = "/auth/email";
  else
    return std::unexpected("unsupported sign-in provider");
  std::string url = std::string(base) + std::string(path);
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::unexpected("bad coordinator url: " + parsed.error().message());
  url += parsed->has_query() ? "&" : "?";
  url += "redirect=" + form_encode(redirect);
  url += "&code_challenge=" + form_encode(challenge);
  url += "&code_challenge_method=S256&step_up=1";
  if (fresh) url += "&fresh=1";
  url += "&state=" + form_encode(state);
  return url;
}

std::expected<void, std::string> open_browser(std::string_view address) {
  // Only our own sign-in and console addresses are opened; nothing that could read as an option.
  if (!(address.starts_with("https://") || address.starts_with("http://")))
    return std::unexpected("open browser: the address is not a web address");
  platform::ProcessOptions options;
  options.program = browser_opener;
  options.args = {std::string(address)};
  options.stdout_target = platform::StdioTarget::null_device();
  options.stderr_target = platform::StdioTarget::null_device();
  auto process = platform::start_process(options);
  if (!process) return std::unexpected("open browser: " + process.error().text());
  // The opener returns once it handed the address on; reap it off the caller's thread.
  std::thread([child = std::move(*process)]() mutable { (void)child.wait(); }).detach();
  return {};
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::uint64_t begin_sign_in_attempt() { return generation_counter().fetch_add(1) + 1; }
std::uint64_t current_sign_in_generation() { return generation_counter().load(); }

// ---- the loopback listener --------------------------------------------------------------------

std::expected<LoopbackListener, std::string> LoopbackListener::open() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("bind loopback: " + system_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected("bind loopback: " + system_text(err));
  }
  // Without its port the listener is useless: the redirect address could not name it.
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(system_text(err));
  }
  std::array<unsigned char, 32> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) std::abort();  // no randomness: nothing is safe
  return LoopbackListener(fd, ntohs(address.sin_port), base64url(raw.data(), raw.size()));
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_), state_(std::move(other.state_)) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
    state_ = std::move(other.state_);
  }
  return *this;
}

LoopbackListener::~LoopbackListener() { close(); }

void LoopbackListener::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::string LoopbackListener::redirect_address() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/cb";
}

// ---- the callback -----------------------------------------------------------------------------

namespace {

// The first `name`=value pair of the request target's query, its value percent-decoded.
std::optional<std::string> query_parameter(std::string_view request, std::string_view name) {
  std::string_view target = first_line_second_word(request);
  if (target.empty()) return std::nullopt;
  auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  const std::string prefix = std::string(name) + "=";
  while (true) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.starts_with(prefix)) return percent_decode(pair.substr(prefix.size()));
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

// Compares in time that does not depend on where the texts differ.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

constexpr std::string_view callback_path = "/cb";

// What a request that is not the callback is told; the listener goes on waiting.
constexpr std::string_view not_the_callback =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
constexpr std::string_view not_the_owner =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";

}  // namespace

std::optional<std::string> callback_code(std::string_view request) { return query_parameter(request, "code"); }

bool is_callback_for(std::string_view request, std::string_view state) {
  std::string_view target = first_line_second_word(request);
  if (target.substr(0, target.find('?')) != callback_path) return false;
  auto sent = query_parameter(request, "state");
  return !state.empty() && sent && same_secret(*sent, state);
}

std::string sign_in_result_page(bool signed_in) {
  std::string heading = signed_in ? foundation::native_text("native.sign_in.done_heading", "You\u2019re signed in to Quelby Host")
                                  : foundation::native_text("native.sign_in.failed_heading", "Sign-in didn\u2019t finish");
  std::string text = signed_in
                         ? foundation::native_text("native.sign_in.done_text",
                                                   "Quelby Host has your sign-in, so you can close this tab.")
                         : foundation::native_text("native.sign_in.failed_text",
                                                   "Quelby Host didn\u2019t get a sign-in result. Close this tab and "
                                                   "sign in again from Quelby Host.");
  std::string language = foundation::read_ui_language().value_or(foundation::current_ui_language());
  std::string page = "<!doctype html><html lang=\"" + html_escape(language) +
                     "\" dir=auto><head><meta charset=utf-8><title>Quelby Host</title>"
                     "<meta name=viewport content=\"width=device-width,initial-scale=1\"></head>"
                     "<body style=\"font-family:-apple-system,system-ui,sans-serif;padding:3rem 1.5rem;"
                     "text-align:center;color:#1d1d1f\"><h2>" +
                     html_escape(heading) + "</h2><p>" + html_escape(text) +
                     "</p><script>history.replaceState(null,\"\",\"/\");window.close()</script></body></html>";
  return page;
}

std::expected<std::string, std::string> await_sign_in_callback(LoopbackListener listener, std::uint64_t generation,
                                                               std::chrono::steady_clock::duration limit) {
  int fd = listener.native_handle();
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const auto deadline = platform::deadline_after(limit);
  // Looked at between connections too, so that a stream of requests that are not the callback
  // cannot keep the wait past its limit or past a newer attempt.
  auto ended = [&]() -> std::optional<std::string> {
    if (generation_counter().load() != generation) return "signin_superseded: a newer sign-in replaced this one";
    if (std::chrono::steady_clock::now() > deadline) return "signin_timeout: sign-in didn't finish within 10 minutes";
    return std::nullopt;
  };
  for (;;) {
    if (auto why = ended()) return std::unexpected(*why);
    Fd connection{::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)};
    if (connection.fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) {
        quelby::platform::pause_for(sign_in_poll_pause);
        continue;
      }
      return std::unexpected("accept: " + system_text(err));
    }
    // Any local account can reach the port; only the owner's own browser is heard.
    if (!platform::loopback_client_is_own(connection.fd)) {
      write_all(connection.fd, not_the_owner);
      continue;
    }
    // Blocking from here on, but an answer the browser does not take is not waited on without end;
    // the reads below have their own deadline.
    int conn_flags = ::fcntl(connection.fd, F_GETFL);
    ::fcntl(connection.fd, F_SETFL, conn_flags & ~O_NONBLOCK);
    timeval wait{static_cast<time_t>(callback_read_wait.count()), 0};
    ::setsockopt(connection.fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    // The request line may come in pieces (the network splits what a browser sends as it likes): it
    // is read until it is whole, the cap, the end or one wait for the whole, so a first piece is
    // never answered as a stray request while the one-time code is still on its way.
    std::string request;
    const auto read_deadline = std::chrono::steady_clock::now() + callback_read_wait;
    bool silent = false;
    while (request.size() < callback_read_max && request.find("\r\n") == std::string::npos) {
      char piece[callback_read_max];
      const ssize_t n = platform::recv_within(connection.fd, piece, callback_read_max - request.size(), read_deadline);
      if (n < 0) {
        silent = request.empty();
        break;
      }
      if (n == 0) break;
      request.append(piece, static_cast<std::size_t>(n));
    }
    if (silent) continue;           // nothing came: give it up, keep listening
    if (request.empty()) continue;  // closed without a request (a probe or a pre-connection)
    const std::string text = foundation::utf8_lossy(request);
    // A favicon, a stray page or a guess without this sign-in's state is not the callback.
    if (!is_callback_for(text, listener.state())) {
      write_all(connection.fd, not_the_callback);
      continue;
    }
    std::optional<std::string> code = callback_code(text);
    std::string page = sign_in_result_page(code.has_value());
    std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
        "Referrer-Policy: no-referrer\r\nContent-Length: " +
        std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
    write_all(connection.fd, answer);
    listener.close();
    if (!code) return std::unexpected("no authorization result in the callback");
    return *code;
  }
}

}  // namespace quelby::clients
