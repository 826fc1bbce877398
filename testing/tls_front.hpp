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
#include <string>
#include <thread>
#include <vector>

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

// Serves one accepted client of a TLS front: the handshake with `ctx` (an SSL_CTX), then the
// plain bytes both ways to 127.0.0.1:<backend_port> until either side closes or `stopping` is set.
// Closes `client_fd`.
void serve_tls_client(void* ctx, int client_fd, std::uint16_t backend_port, const std::atomic<bool>& stopping);

class TlsFront {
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

 private:
  TlsFront() = default;
  void accept_loop();
  void serve(int client_fd);

  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t backend_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace quelby::testing
