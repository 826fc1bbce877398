// A fake of the private network's controller: a realm whose certificates the engine's own
// `nebula-cert` makes, served over HTTP on 127.0.0.1 and, through a TLS front with a test CA
// (TLS 1.3 only, or TLS 1.2 only to show it refused), over HTTPS. It enrols a node for a grant,
// answers status with or without the profile, renews, and records runtime-status reports.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/http_server.hpp"

namespace quelby::testing {

// The whole file as text; empty when it cannot be read.
std::string read_text_file(const std::filesystem::path& path);

// Runs a program (no shell) and answers its standard output; aborts the test on failure.
std::string run_tool(const std::vector<std::string>& argv);

// A realm CA and certificates made by nebula-cert in `dir`.
struct NebulaRealm {
  std::filesystem::path dir;
  std::string network;  // "10.42.0.0/16"
  std::string ca_pem;

  static NebulaRealm create(const std::filesystem::path& dir, const std::string& network, const std::string& name = "realm",
                            const std::string& duration = "8760h");
  // A node certificate for the public key PEM; `ip` with its prefix length.
  std::string sign(const std::string& name, const std::string& ip, const std::string& public_key_pem,
                   const std::string& duration = "720h", const std::vector<std::string>& groups = {}) const;
  // A fresh key pair (public PEM, private PEM).
  std::pair<std::string, std::string> keygen() const;
};

// A test CA and a server certificate for 127.0.0.1, made with the openssl tool.
struct TestTlsIdentity {
  std::string ca_pem;
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
  static TestTlsIdentity create(const std::filesystem::path& dir);
};

// Terminates TLS on 127.0.0.1 and relays to a plain loopback port.
class ControllerTlsFront {
 public:
  enum class Version { tls13, tls12_only };
  ControllerTlsFront(const TestTlsIdentity& identity, uint16_t backend_port, Version version = Version::tls13);
  ~ControllerTlsFront();
  std::string base_url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct FakeNode {
  std::string node_id;
  std::string token;
  std::string address;  // "10.42.0.7"
  std::string public_key_pem;
  bool revoked = false;
};

class FakeSorvaneController {
 public:
  FakeSorvaneController(const std::filesystem::path& dir, std::string network = "10.42.0.0/16");
  ~FakeSorvaneController();

  HttpServer& server() { return server_; }
  NebulaRealm& realm() { return realm_; }

  // A grant the next enrolment may use; the node gets `address` (without length).
  void add_grant(const std::string& grant, const std::string& address, const std::string& role = "host");

  // What the realm hands out; changing them changes the next answers.
  void set_profile(const std::string& profile);
  void set_relays_json(const std::string& relays);
  void set_lighthouses_json(const std::string& lighthouses);
  void set_certificate_duration(const std::string& duration);
  void revoke_all();

  std::vector<FakeNode> nodes() const;
  std::vector<std::string> runtime_reports() const;
  int renewals() const;

  // Status requests from now on are held unanswered (the server answers nothing else meanwhile)
  // until the release; the count is of the requests that came while held.
  void hold_status_answers();
  void release_status_answers();
  int held_status_requests() const;

 private:
  std::string bundle_for(const FakeNode& node, bool with_token);
  std::string status_for(const FakeNode& node, bool with_profile);
  const FakeNode* node_for_token(const std::string& authorization) const;

  mutable std::mutex mutex_;
  // Before the server: a handler held at it is let go, and the server stopped, before it goes.
  mutable std::mutex hold_mutex_;
  std::condition_variable hold_released_;
  bool holding_status_ = false;
  int held_status_requests_ = 0;
  HttpServer server_;
  NebulaRealm realm_;
  std::string profile_;
  std::string relays_ = "[]";
  std::string lighthouses_ = "[]";
  std::string duration_ = "720h";
  struct Grant {
    std::string address;
    std::string role;
  };
  std::vector<std::pair<std::string, Grant>> grants_;
  std::vector<FakeNode> nodes_;
  std::vector<std::string> reports_;
  int renewals_ = 0;
};

// A small disk for the node's disk-full tests: a tmpfs mounted at a folder in a mount namespace of
// the calling process's own (so call it in a forked child), and a filler file that takes all but a
// chosen number of pages. The node's own writes then meet a real ENOSPC.
class SmallDisk {
 public:
  static constexpr size_t page_bytes = 4096;
  SmallDisk(std::filesystem::path at, size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // Fills the disk until `pages` pages are left free.
  void leave_free(size_t pages);
  // Gives the filler's space back.
  void free_all();

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

// An engine that misbehaves as a broken release would, in place of /usr/bin/nebula for the calling
// process, which must have a mount namespace of its own (so call it in a forked child). `script` is
// the body of a shell script run with the engine's arguments; "$REAL" in it is the real engine, for
// what the stand-in does not change ("exec \"$REAL\" \"$@\""), and "$HERE" a folder for what it
// leaves for the test. The files live in `folder`.
bool stand_in_engine(const std::filesystem::path& folder, const std::string& script);

}  // namespace quelby::testing
