// TLS for the loopback fakes: a certificate authority made in the test (OpenSSL), a server
// certificate for 127.0.0.1 signed by it, and a TLS front that terminates TLS on a loopback port
// and passes the plain bytes to a fake's own port (an HttpServer, say). A client that trusts the
// test authority talks HTTPS to the fake; every other client's verification fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/paused_fakes.hpp"

namespace quelby::testing {

struct TestCertificates {
  // PEM files in `folder`: ca.pem (the authority), server.pem and server-key.pem.
  std::filesystem::path ca_file;
  std::filesystem::path server_cert_file;
  std::filesystem::path server_key_file;
};

// A fresh authority and a server certificate for the IP address 127.0.0.1 and "localhost".
std::expected<TestCertificates, std::string> make_test_certificates(const std::filesystem::path& folder);

// A connected TCP socket to 127.0.0.1:<port>, or -1; the caller closes it.
int connect_loopback(std::uint16_t port);

// One accepted client of a TLS front once its handshake is made: its TLS session, its socket and
// the plain connection to the backend.
struct TlsRelay {
  void* ssl = nullptr;  // SSL
  int client_fd = -1;
  int backend_fd = -1;
};
// The handshake with `ctx` (an SSL_CTX) and the connection to 127.0.0.1:<backend_port>; nothing
// when either fails, `client_fd` closed.
std::optional<TlsRelay> open_tls_relay(void* ctx, int client_fd, std::uint16_t backend_port);
// Passes the plain bytes both ways until either side closes, and closes the relay (true), or until
// `halt` is set (false): the relay is left open as it was, for another call to go on with.
bool relay_tls(TlsRelay& relay, const std::atomic<bool>& halt);
void close_tls_relay(TlsRelay& relay);

// Serves one accepted client of a TLS front: the handshake with `ctx` (an SSL_CTX), then the
// plain bytes both ways to 127.0.0.1:<backend_port> until either side closes or `stopping` is set.
// Closes `client_fd`.
void serve_tls_client(void* ctx, int client_fd, std::uint16_t backend_port, const std::atomic<bool>& stopping);

// Pauses for a fork of the test's code (testing/paused_fakes.hpp): its threads end, and the
// connections it relays stay open and go on relaying once it resumes.
class TlsFront : public PausableFake {
 public:
  // Listens on `port` of 127.0.0.1, or on one the system picks when it is 0.
  static std::expected<std::unique_ptr<TlsFront>, std::string> start(const TestCertificates& certificates,
                                                                      std::uint16_t backend_port,
                                                                      std::uint16_t port = 0);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;
  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>"
  std::string base_url() const;
  void stop();
  void pause() override;
  void resume() override;

 private:
  TlsFront() = default;
  void accept_loop();
  void serve(int client_fd);
  void go_on(TlsRelay relay);

  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t backend_port_ = 0;
  std::atomic<bool> stopping_{false};
  // Set by stop() and pause(): every thread of the front ends.
  std::atomic<bool> halt_{false};
  bool paused_ = false;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  // The relays a pause left open, and clients that had sent nothing yet.
  std::vector<TlsRelay> kept_;
  std::vector<int> carried_;
};

}  // namespace quelby::testing
