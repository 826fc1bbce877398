/*
 * Ends TLS on the loopback address and passes the plain bytes to and from a backend port on the
 * same machine, with a throwaway authority and server certificate to do it with. An acceptor
 * thread gives every client a worker thread, which makes the handshake, connects to the backend
 * and then copies both ways until a side closes or halt_ is raised. A halted worker leaves its
 * connection open in kept_, or in carried_ when no handshake had begun, both under mutex_. After a
 * pause, resume() starts workers on those connections again, while stop() closes them for good.
 */
#include "testing/tls_front.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace quelby::testing {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

std::string openssl_error(const char* what) {
  char buffer[256];
  ERR_error_string_n(ERR_get_error(), buffer, sizeof buffer);
  return std::string(what) + ": " + buffer;
}

KeyPtr new_front_key() { return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// The context gives OpenSSL the certificate itself, which the value "hash" needs to digest its
// public key. X509_add_ext stores a copy, so the extension is freed here either way.
bool add_front_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Without an issuer the certificate is an authority signed by its own key; with one it is a server
// certificate. The public key must be set before the extensions, and the signature comes last
// because it covers all the rest.
CertPtr new_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  CertPtr cert(X509_new(), X509_free);
  // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago until a day from now, so a slightly late clock does not refuse it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  if (issuer) {
    add_front_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_front_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_front_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  } else {
    add_front_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_front_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_front_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return CertPtr(nullptr, X509_free);
  return cert;
}

// Writes the certificate if there is one, otherwise the key, which goes out unencrypted since no
// cipher is given.
bool write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) return false;
  bool ok = cert ? PEM_write_X509(file, cert) == 1 : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(file);
  return ok;
}

}  // namespace

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The authority's key is never written and is freed on return, so nothing more can be signed under
// ca.pem afterwards.
std::expected<TestCertificates, std::string> make_test_certificates(const std::filesystem::path& folder) {
  auto ca_key = new_front_key();
  auto server_key = new_front_key();
  if (!ca_key || !server_key) return std::unexpected(openssl_error("key generation"));
  auto ca = new_cert(ca_key.get(), "Quelby Test Authority", nullptr, ca_key.get(), 1);
  if (!ca) return std::unexpected(openssl_error("authority certificate"));
  auto server = new_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2);
  if (!server) return std::unexpected(openssl_error("server certificate"));
  TestCertificates files{folder / "ca.pem", folder / "server.pem", folder / "server-key.pem"};
  if (!write_pem(files.ca_file, ca.get(), nullptr) || !write_pem(files.server_cert_file, server.get(), nullptr) ||
      !write_pem(files.server_key_file, nullptr, server_key.get()))
    return std::unexpected("cannot write the test certificates to " + folder.string());
  return files;
}

std::expected<std::unique_ptr<TlsFront>, std::string> TlsFront::start(const TestCertificates& certificates,
                                                                      std::uint16_t backend_port,
                                                                      std::uint16_t port) {
  std::unique_ptr<TlsFront> front(new TlsFront());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return std::unexpected(openssl_error("TLS context"));
  // Stored at once, so that an early return below frees it through the destructor.
  front->ctx_ = ctx;
  if (SSL_CTX_use_certificate_file(ctx, certificates.server_cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, certificates.server_key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    return std::unexpected(openssl_error("server certificate"));
  front->backend_port_ = backend_port;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // A fixed port is taken again at once after a restart, past the last run's closing connections.
  const int reuse = 1;
  if (port != 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    // Saved first, since close() may overwrite errno before the message is built.
    const int cause = errno;
    ::close(fd);
    return std::unexpected("cannot listen on 127.0.0.1" + (port != 0 ? ":" + std::to_string(port) : std::string()) +
                           ": " + std::strerror(cause));
  }
  // With port 0 the kernel picks a free port, and only this call tells which one it was.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  front->listen_fd_ = fd;
  front->port_ = ntohs(address.sin_port);
  // Started once the descriptor, ports and context are set, since the thread reads them without a
  // lock. The raw pointer stays good when the unique_ptr moves to the caller, and stop() joins the
  // thread before the object goes.
  front->acceptor_ = std::thread([raw = front.get()] { raw->accept_loop(); });
  register_pausable_fake(*front);
  return front;
}

TlsFront::~TlsFront() {
  stop();
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TlsFront::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TlsFront::stop() {
  // A second call, such as the destructor's after an explicit stop(), returns here.
  if (stopping_.exchange(true)) return;
  unregister_pausable_fake(*this);
  halt_ = true;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor is joined first because it adds to workers_; after that the list can be walked
  // without the lock. Once the workers have ended too, nothing more can enter kept_ or carried_.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& worker : workers_)
    if (worker.joinable()) worker.join();
  workers_.clear();
  for (auto& relay : kept_) close_tls_relay(relay);
  kept_.clear();
  for (int fd : carried_) ::close(fd);
  carried_.clear();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

// The acceptor and every relay end; the relays' connections are kept for resume() to go on with.
// Called on the test's thread, as stop() is.
void TlsFront::pause() {
  if (stopping_ || paused_) return;
  halt_ = true;
  // The listening socket stays open, so clients that connect during a pause wait in the kernel's
  // queue.
  join_serving_threads(acceptor_, workers_, mutex_);
  paused_ = true;
}

void TlsFront::resume() {
  if (stopping_ || !paused_) return;
  paused_ = false;
  // Cleared before any thread starts, or the new ones would see the halt and end at once.
  halt_ = false;
  for (auto& relay : take_under(mutex_, kept_)) workers_.emplace_back([this, relay] { go_on(relay); });
  for (int fd : take_under(mutex_, carried_)) workers_.emplace_back([this, fd] { serve(fd); });
  // Last, because the loops above add to workers_ without the lock and the acceptor adds to it as
  // well.
  acceptor_ = std::thread([this] { accept_loop(); });
}

void TlsFront::accept_loop() {
  while (!halt_) {
    pollfd waiting{listen_fd_, POLLIN, 0};
    // Wakes at least every 100 ms to look at halt_ again.
    if (::poll(&waiting, 1, 100) <= 0) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, client] { serve(client); });
  }
}

void TlsFront::serve(int client_fd) {
  // On false OpenSSL has not touched the connection yet, so the bare descriptor is enough for
  // resume() to call serve() on it afresh.
  if (!first_bytes_before_halt(client_fd, halt_)) {
    std::lock_guard lock(mutex_);
    carried_.push_back(client_fd);
    return;
  }
  if (auto relay = open_tls_relay(ctx_, client_fd, backend_port_)) go_on(*relay);
}

void TlsFront::go_on(TlsRelay relay) {
  // True means the relay is already closed; false means it was halted with both ends open, so it
  // is kept.
  if (relay_tls(relay, halt_)) return;
  std::lock_guard lock(mutex_);
  kept_.push_back(relay);
}

namespace {
// A client that goes away while bytes are still owed to it (a download it abandons) must end the
// relay, not the test process: OpenSSL writes the socket without MSG_NOSIGNAL, so the broken-pipe
// signal stays blocked in the relaying thread and the write fails with EPIPE instead.
void block_broken_pipe_here() {
  sigset_t broken_pipe;
  sigemptyset(&broken_pipe);
  sigaddset(&broken_pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &broken_pipe, nullptr);
}
}  // namespace

std::optional<TlsRelay> open_tls_relay(void* ctx, int client_fd, std::uint16_t backend_port) {
  block_broken_pipe_here();
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx));
  SSL_set_fd(ssl, client_fd);
  // Bounds a read that stalls within a TLS record; generous, since a loaded machine may be slow
  // to send the rest of a handshake.
  timeval wait{30, 0};
  ::setsockopt(client_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  TlsRelay relay{ssl, client_fd, -1};
  // The backend is connected only after the handshake succeeds, so a client that fails it never
  // shows up there. On either failure client_fd is closed too: the caller has given it up.
  if (SSL_accept(ssl) == 1 && (relay.backend_fd = connect_loopback(backend_port)) >= 0) return relay;
  close_tls_relay(relay);
  return std::nullopt;
}

// Each wait is bounded so a stop or a pause ends it.
bool relay_tls(TlsRelay& relay, const std::atomic<bool>& halt) {
  // Needed here as well, since the mask belongs to a thread and a resumed relay runs on a new one.
  block_broken_pipe_here();
  SSL* ssl = static_cast<SSL*>(relay.ssl);
  char buffer[16384];
  for (;;) {
    // Looked at only between rounds, when whatever was read has been passed on, so a halt loses no
    // bytes from the buffer.
    if (halt) return false;
    pollfd fds[2] = {{relay.client_fd, POLLIN, 0}, {relay.backend_fd, POLLIN, 0}};
    // Bytes OpenSSL has already decrypted do not show in poll(), so waiting then could stall. When
    // the wait is skipped revents stay zero, and the backend's turn comes in a later round.
    if (SSL_pending(ssl) == 0 && ::poll(fds, 2, 100) <= 0) continue;
    if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP))) {
      int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      if (::send(relay.backend_fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      ssize_t n = ::recv(relay.backend_fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      if (SSL_write(ssl, buffer, static_cast<int>(n)) <= 0) break;
    }
  }
  SSL_shutdown(ssl);
  close_tls_relay(relay);
  return true;
}

// Copes with a half-opened relay, whose backend_fd is still -1. SSL_set_fd leaves the socket to
// its owner, so SSL_free does not close client_fd.
void close_tls_relay(TlsRelay& relay) {
  if (relay.backend_fd >= 0) ::close(relay.backend_fd);
  if (relay.ssl != nullptr) SSL_free(static_cast<SSL*>(relay.ssl));
  if (relay.client_fd >= 0) ::close(relay.client_fd);
  relay = TlsRelay{};
}

// Here a halt ends the connection instead of keeping it: relay_tls has closed the relay when it
// returns true, and the lines after it close a halted one.
void serve_tls_client(void* ctx, int client_fd, std::uint16_t backend_port, const std::atomic<bool>& stopping) {
  if (auto relay = open_tls_relay(ctx, client_fd, backend_port)) {
    if (relay_tls(*relay, stopping)) return;
    SSL_shutdown(static_cast<SSL*>(relay->ssl));
    close_tls_relay(*relay);
  }
}

}  // namespace quelby::testing
