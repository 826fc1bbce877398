// A local stand-in of the Quelby service for one owner, composed of the test fakes: the
// coordinator's host-facing API on a loopback HTTP server, and the host daemon on its pipe. It
// keeps what the owner did (sessions, the enrolled host, hosted backups, controls) in a folder,
// so a demo picks up where it stopped. Its sign-in page approves with one click; the runtime
// packs and the self-updater's release are signed with key pairs kept in the same folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace quelby::testing {

struct LocalServiceOptions {
  // Where the owner's state and the signing keys live; made private when missing.
  std::filesystem::path state_dir;
  // The loopback port of the coordinator; 0 lets the system pick one.
  std::uint16_t port = 0;
  // The loopback port of its TLS front (the self-updater and the object store); 0: the system's pick.
  std::uint16_t tls_port = 0;
  // Serve the coordinator on the loopback.
  bool serve_coordinator = true;
  // Serve the host daemon's pipe under the current machine root.
  bool serve_daemon_pipe = true;
  std::string pipe_name = "quelby-host-daemon";
  // The release the self-updater is offered.
  std::string offered_version = "0.2.558";
  // The program that release is made of: a copy with `release_program_version` replaced by the
  // offered version wherever it appears (the two are as long as each other), which the offered
  // installer puts in place of the installed program under Program Files. Without it, the offered
  // installer only says that it ran.
  std::filesystem::path release_program{};
  std::string release_program_version{};
  // Where the program that the offered installer starts again writes its output, appended; without
  // it, nowhere, as an installer leaves it.
  std::filesystem::path restarted_program_log{};
  // Serve the media room (the loopback room server) that the desktop publisher casts into and a
  // viewer watches.
  bool serve_room = false;
  // The owner the sign-in page signs in, and the workspace (customer) the owner's account is in:
  // the demo's Cell belongs to the same one.
  std::string owner_email = "owner@demo.quelby.example";
  std::int64_t owner_customer_id = 42;
  // The id the first computer enrolled gets: the enrolment the demo's Cell's setup record names.
  std::string first_host_id = "host_demo";
};

// The offered release as a copy of `options.release_program`, its version text replaced by the
// offered one wherever it appears, streamed into `release`; answers the hex SHA-256 of the copy.
std::expected<std::string, std::string> stamp_release(const LocalServiceOptions& options,
                                                      const std::filesystem::path& release);

class LocalService {
 public:
  static std::expected<std::unique_ptr<LocalService>, std::string> start(LocalServiceOptions options);
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  // "http://127.0.0.1:<port>"; empty when the coordinator is not served.
  std::string base_url() const;
  // "https://127.0.0.1:<port>": the same coordinator behind TLS, for the self-updater.
  std::string secure_base_url() const;
  // The authority the TLS front's certificate is signed by (PEM).
  std::filesystem::path certificate_authority_file() const;
  // The public halves of the signing keys: the updater's whole key file, the packs' key line.
  std::string updater_public_key_file() const;
  std::string runtime_pack_public_key_line() const;

  // What a person does on the sign-in page the product opened: loads `sign_in_address` and
  // presses the approve button, which sends the browser to the product's loopback callback.
  std::expected<void, std::string> approve_sign_in(const std::string& sign_in_address) const;

  // The media room: "ws://127.0.0.1:<port>" (empty when not served), the publisher's token and a
  // viewer's, both made at start.
  std::string room_url() const;
  std::string room_publisher_token() const;
  std::string room_viewer_token() const;

  void stop();

  struct State;
  struct Parts;

 private:
  LocalService() = default;
  std::unique_ptr<Parts> parts_;
};

}  // namespace quelby::testing
