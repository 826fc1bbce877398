#include "testing/bounded_wait.hpp"
#include "testing/sorvane_controller.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/hex.hpp"
#include "platform/process.hpp"
#include "testing/tls_front.hpp"
#include "testing/child_output.hpp"

namespace quelby::testing {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

void write_all(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string sha256_hex(const std::string& bytes) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return platform::to_hex(digest);
}

int prefix_length(const std::string& network) { return std::stoi(network.substr(network.find('/') + 1)); }

std::string bearer(const RecordedHttpRequest& request) {
  auto value = request.header("Authorization");
  if (!value || !value->starts_with("Bearer ")) return "";
  return value->substr(7);
}

}  // namespace

std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string run_tool(const std::vector<std::string>& argv) {
  platform::ProcessOptions options;
  options.program = argv.at(0);
  options.args.assign(argv.begin() + 1, argv.end());
  options.stdout_target = platform::StdioTarget::pipe();
  options.stderr_target = platform::StdioTarget::null_device();
  auto process = platform::start_process(options);
  if (!process) throw std::runtime_error("cannot start " + argv[0]);
  auto out = stdout_of(*process);
  auto status = ended_within(*process, "the controller's command");
  if (!out || !status || !status->success()) throw std::runtime_error(argv[0] + " failed");
  return *out;
}

NebulaRealm NebulaRealm::create(const fs::path& dir, const std::string& network, const std::string& name,
                                const std::string& duration) {
  fs::create_directories(dir);
  NebulaRealm realm;
  realm.dir = dir;
  realm.network = network;
  run_tool({"/usr/bin/nebula-cert", "ca", "-name", name, "-ips", network, "-duration", duration, "-out-crt",
            (dir / "ca.crt").string(), "-out-key", (dir / "ca.key").string()});
  realm.ca_pem = read_text_file(dir / "ca.crt");
  return realm;
}

std::pair<std::string, std::string> NebulaRealm::keygen() const {
  static std::atomic<int> counter{0};
  std::string stem = "key-" + std::to_string(counter++);
  fs::path pub = dir / (stem + ".pub");
  fs::path key = dir / (stem + ".key");
  run_tool({"/usr/bin/nebula-cert", "keygen", "-out-pub", pub.string(), "-out-key", key.string()});
  return {read_text_file(pub), read_text_file(key)};
}

std::string NebulaRealm::sign(const std::string& name, const std::string& ip, const std::string& public_key_pem,
                              const std::string& duration, const std::vector<std::string>& groups) const {
  static std::atomic<int> counter{0};
  std::string stem = "sign-" + std::to_string(counter++);
  fs::path pub = dir / (stem + ".pub");
  fs::path crt = dir / (stem + ".crt");
  write_all(pub, public_key_pem);
  std::vector<std::string> argv = {"/usr/bin/nebula-cert", "sign", "-ca-crt", (dir / "ca.crt").string(), "-ca-key",
                                   (dir / "ca.key").string(), "-name", name, "-ip", ip, "-in-pub", pub.string(),
                                   "-out-crt", crt.string(), "-duration", duration};
  if (!groups.empty()) {
    std::string joined;
    for (const auto& g : groups) joined += (joined.empty() ? "" : ",") + g;
    argv.push_back("-groups");
    argv.push_back(joined);
  }
  run_tool(argv);
  return read_text_file(crt);
}

TestTlsIdentity TestTlsIdentity::create(const fs::path& dir) {
  fs::create_directories(dir);
  TestTlsIdentity id;
  id.ca_file = dir / "tls-ca.crt";
  id.cert_file = dir / "tls-server.crt";
  id.key_file = dir / "tls-server.key";
  fs::path ca_key = dir / "tls-ca.key";
  fs::path csr = dir / "tls-server.csr";
  fs::path ext = dir / "tls-server.ext";
  write_all(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
  run_tool({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", ca_key.string(), "-out", id.ca_file.string(), "-days", "2", "-subj", "/CN=Test Controller CA"});
  run_tool({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            id.key_file.string(), "-out", csr.string(), "-subj", "/CN=127.0.0.1"});
  run_tool({"/usr/bin/openssl", "x509", "-req", "-in", csr.string(), "-CA", id.ca_file.string(), "-CAkey",
            ca_key.string(), "-CAcreateserial", "-out", id.cert_file.string(), "-days", "2", "-extfile", ext.string()});
  id.ca_pem = read_text_file(id.ca_file);
  return id;
}

struct ControllerTlsFront::Impl {
  SSL_CTX* ctx = nullptr;
  int listener = -1;
  uint16_t port = 0;
  uint16_t backend = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex mutex;
  std::vector<std::thread> relays;

  void relay(int client) { serve_tls_client(ctx, client, backend, stopping); }
};

ControllerTlsFront::ControllerTlsFront(const TestTlsIdentity& identity, uint16_t backend_port, Version version) : impl_(new Impl) {
  impl_->backend = backend_port;
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (version == Version::tls13) {
    SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_3_VERSION);
  } else {
    SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(impl_->ctx, TLS1_2_VERSION);
  }
  if (SSL_CTX_use_certificate_file(impl_->ctx, identity.cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl_->ctx, identity.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("TLS front: cannot load the server identity");
  }
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(impl_->listener, 16) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("TLS front: cannot listen");
  }
  impl_->port = ntohs(address.sin_port);
  impl_->acceptor = std::thread([impl = impl_.get()] {
    while (!impl->stopping) {
      pollfd p{impl->listener, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int client = ::accept4(impl->listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(impl->mutex);
      impl->relays.emplace_back([impl, client] { impl->relay(client); });
    }
  });
}

ControllerTlsFront::~ControllerTlsFront() {
  impl_->stopping = true;
  impl_->acceptor.join();
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& t : impl_->relays) t.join();
  }
  ::close(impl_->listener);
  SSL_CTX_free(impl_->ctx);
}

std::string ControllerTlsFront::base_url() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

FakeSorvaneController::~FakeSorvaneController() { release_status_answers(); }

void FakeSorvaneController::hold_status_answers() {
  std::lock_guard hold(hold_mutex_);
  holding_status_ = true;
}

void FakeSorvaneController::release_status_answers() {
  {
    std::lock_guard hold(hold_mutex_);
    holding_status_ = false;
  }
  hold_released_.notify_all();
}

int FakeSorvaneController::held_status_requests() const {
  std::lock_guard hold(hold_mutex_);
  return held_status_requests_;
}

FakeSorvaneController::FakeSorvaneController(const fs::path& dir, std::string network)
    : realm_(NebulaRealm::create(dir, network)) {
  profile_ = "pki:\n  ca: ca.crt\n  cert: host.crt\n  key: host.key\n";
  server_.set_handler("POST", "/v1/enroll", [this](const RecordedHttpRequest& request) {
    json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return ScriptedResponse::json(400, R"({"error":"bad body"})");
    std::lock_guard lock(mutex_);
    std::string grant = body.value("grant_token", "");
    for (auto it = grants_.begin(); it != grants_.end(); ++it) {
      if (it->first != grant) continue;
      FakeNode node;
      node.node_id = "node-" + std::to_string(nodes_.size() + 1);
      node.token = "tok_" + sha256_hex(grant + node.node_id);
      node.address = it->second.address;
      node.public_key_pem = body.value("public_key_pem", "");
      grants_.erase(it);
      nodes_.push_back(node);
      return ScriptedResponse::json(200, bundle_for(nodes_.back(), true));
    }
    return ScriptedResponse::json(410, R"({"error":"grant already used"})");
  });
  server_.set_handler("GET", "/v1/node/status", [this](const RecordedHttpRequest& request) {
    {
      std::unique_lock hold(hold_mutex_);
      if (holding_status_) ++held_status_requests_;
      hold_released_.wait(hold, [&] { return !holding_status_; });
    }
    std::lock_guard lock(mutex_);
    const FakeNode* node = node_for_token(bearer(request));
    if (node == nullptr) return ScriptedResponse::json(401, R"({"error":"unknown token"})");
    if (node->revoked) return ScriptedResponse::json(403, R"({"error":"node revoked"})");
    return ScriptedResponse::json(200, status_for(*node, request.target.find("include_profile=true") != std::string::npos));
  });
  server_.set_handler("POST", "/v1/node/renew", [this](const RecordedHttpRequest& request) {
    std::lock_guard lock(mutex_);
    const FakeNode* node = node_for_token(bearer(request));
    if (node == nullptr) return ScriptedResponse::json(401, R"({"error":"unknown token"})");
    if (node->revoked) return ScriptedResponse::json(403, R"({"error":"node revoked"})");
    ++renewals_;
    return ScriptedResponse::json(200, bundle_for(*node, false));
  });
  server_.set_handler("POST", "/v1/node/runtime-status", [this](const RecordedHttpRequest& request) {
    std::lock_guard lock(mutex_);
    if (node_for_token(bearer(request)) == nullptr) return ScriptedResponse::json(401, R"({"error":"unknown token"})");
    reports_.push_back(request.body);
    return ScriptedResponse::status_only(204);
  });
}

const FakeNode* FakeSorvaneController::node_for_token(const std::string& token) const {
  for (const auto& node : nodes_) {
    if (!token.empty() && node.token == token) return &node;
  }
  return nullptr;
}

void FakeSorvaneController::add_grant(const std::string& grant, const std::string& address, const std::string& role) {
  std::lock_guard lock(mutex_);
  grants_.push_back({grant, {address, role}});
}

void FakeSorvaneController::set_profile(const std::string& profile) {
  std::lock_guard lock(mutex_);
  profile_ = profile;
}
void FakeSorvaneController::set_relays_json(const std::string& relays) {
  std::lock_guard lock(mutex_);
  relays_ = relays;
}
void FakeSorvaneController::set_lighthouses_json(const std::string& lighthouses) {
  std::lock_guard lock(mutex_);
  lighthouses_ = lighthouses;
}
void FakeSorvaneController::set_certificate_duration(const std::string& duration) {
  std::lock_guard lock(mutex_);
  duration_ = duration;
}
void FakeSorvaneController::revoke_all() {
  std::lock_guard lock(mutex_);
  for (auto& node : nodes_) node.revoked = true;
}
std::vector<FakeNode> FakeSorvaneController::nodes() const {
  std::lock_guard lock(mutex_);
  return nodes_;
}
std::vector<std::string> FakeSorvaneController::runtime_reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}
int FakeSorvaneController::renewals() const {
  std::lock_guard lock(mutex_);
  return renewals_;
}

std::string FakeSorvaneController::bundle_for(const FakeNode& node, bool with_token) {
  std::string ip = node.address + "/" + std::to_string(prefix_length(realm_.network));
  std::string certificate = realm_.sign(node.node_id, ip, node.public_key_pem, duration_);
  fs::path crt = realm_.dir / (node.node_id + "-current.crt");
  write_all(crt, certificate);
  json printed = json::parse(run_tool({"/usr/bin/nebula-cert", "print", "-json", "-path", crt.string()}));
  json bundle = {{"realm_id", "realm-1"},
                 {"node_id", node.node_id},
                 {"mode", "hybrid"},
                 {"role", "host"},
                 {"address", node.address},
                 {"lighthouses", json::parse(lighthouses_)},
                 {"relays", json::parse(relays_)},
                 {"ca_certificate_pem", realm_.ca_pem},
                 {"certificate_pem", certificate},
                 {"certificate_expires_at", printed["details"]["notAfter"]},
                 {"fingerprint", printed["fingerprint"]},
                 {"profile", profile_},
                 {"profile_hash", sha256_hex(profile_)},
                 {"profile_generation", 1},
                 {"ca_generation", 1}};
  if (with_token) bundle["node_token"] = node.token;
  return bundle.dump();
}

std::string FakeSorvaneController::status_for(const FakeNode& node, bool with_profile) {
  fs::path crt = realm_.dir / (node.node_id + "-current.crt");
  json printed = json::parse(run_tool({"/usr/bin/nebula-cert", "print", "-json", "-path", crt.string()}));
  json status = {{"node_id", node.node_id},
                 {"realm_id", "realm-1"},
                 {"mode", "hybrid"},
                 {"address", node.address},
                 {"role", "host"},
                 {"lighthouses", json::parse(lighthouses_)},
                 {"relays", json::parse(relays_)},
                 {"certificate_expires_at", printed["details"]["notAfter"]},
                 {"profile_hash", sha256_hex(profile_)},
                 {"profile_generation", 1},
                 {"ca_generation", 1},
                 {"revoked", node.revoked}};
  if (with_profile) status["profile"] = profile_;
  return status.dump();
}

SmallDisk::SmallDisk(fs::path at, size_t bytes) : at_(std::move(at)) {
  std::error_code ec;
  fs::create_directories(at_, ec);
  std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

void SmallDisk::leave_free(size_t pages) {
  fs::path filler = at_ / "filler";
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("small disk: cannot make the filler");
  std::string block(page_bytes, 'f');
  off_t size = ::lseek(fd, 0, SEEK_END);
  while (::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) size += static_cast<off_t>(block.size());
  size = ::lseek(fd, 0, SEEK_END);
  off_t keep = size - static_cast<off_t>(pages * page_bytes);
  if (keep < 0 || ::ftruncate(fd, keep / static_cast<off_t>(page_bytes) * static_cast<off_t>(page_bytes)) != 0) {
    ::close(fd);
    throw std::runtime_error("small disk: too small to leave that much free");
  }
  ::close(fd);
}

void SmallDisk::free_all() {
  std::error_code ec;
  fs::remove(at_ / "filler", ec);
}


bool stand_in_engine(const fs::path& folder, const std::string& script) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path real = folder / "real-nebula";
  const fs::path fake = folder / "nebula";
  std::ofstream(real).flush();
  {
    std::ofstream out(fake);
    out << "#!/bin/sh\nREAL='" << real.string() << "'\nHERE='" << folder.string() << "'\n" << script << "\n";
  }
  fs::permissions(fake, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec,
                  ec);
  return !ec && ::mount("/usr/bin/nebula", real.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(fake.c_str(), "/usr/bin/nebula", nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace quelby::testing
