// For the end-to-end tests that install voice for real: the fake coordinator serving the signed
// voice pack built around the stand-in interpreter, and the Cell supervisor as its own program.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "host/packs/voice_for_tests.hpp"
#include "platform/process.hpp"
#include "host/packs/voice_runtime.hpp"
#include "testing/http_server.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/minisign_tool.hpp"
#include "testing/reserved_port.hpp"

namespace quelby::packs::test_support {

// Puts the signed pack, its manifest and the account and hosting answers the installer asks for on
// `coordinator`; answers the archive's SHA-256.
inline std::string serve_voice_pack(quelby::testing::HttpServer& coordinator, quelby::testing::MinisignTool& tool,
                                    std::uint64_t generation) {
  using quelby::testing::ScriptedResponse;
  const std::string bytes = bundle_archive_bytes(bundle_content(slurp(QUELBY_VOICE_STAND_IN)));
  const std::string sha = sha256_of(bytes);
  const std::string path = "/app-updates/k2k-host-runtime-voice-windows/download/windows-x86_64";
  json package = {{"release", kVoiceRelease}, {"archive_sha256", sha}, {"archive_bytes", bytes.size()}};
  json entry = {{"url", coordinator.base_url() + path + "?t=1"},
                {"signature", tool.sign(bytes)},
                {"archive_sha256", sha},
                {"archive_bytes", bytes.size()},
                {"package", package}};
  coordinator.set_default("GET", path, ScriptedResponse::blob(bytes));
  coordinator.set_default(
      "GET", "/app-updates/k2k-host-runtime-voice-windows/manifest",
      ScriptedResponse::json(200, json{{"version", kVoiceRelease}, {"platforms", {{"windows-x86_64", entry}}}}.dump()));
  coordinator.set_default("GET", "/me", ScriptedResponse::json(200, R"({"role":"admin","customer_id":7})"));
  coordinator.set_default("GET", "/me/cell-hosting/eligibility",
                          ScriptedResponse::json(200, json{{"can_elect", true},
                                                           {"reason", ""},
                                                           {"active_on_this_host", true},
                                                           {"active_generation", generation},
                                                           {"election_on_this_host", false}}
                                                          .dump()));
  return sha;
}

// The voice ports of this test program: two loopback ports reserved for its life. The fixed ones
// may be another suite's at the same time, or a developer's own voice runtime's.
inline VoicePorts test_voice_ports() {
  static const VoicePorts ports{quelby::testing::reserve_loopback_port(), quelby::testing::reserve_loopback_port()};
  return ports;
}

// For its life, the machine root under test moves the voice ports to test_voice_ports(): the
// installer here and the supervisor program it starts (which inherits the setting) use those.
struct MovedVoicePorts {
  quelby::testing::ScopedEnv moved{voice_ports_under_test_env,
                                   std::to_string(test_voice_ports().asr) + "," + std::to_string(test_voice_ports().speech)};
};

// Starts `Quelby Host --cell-supervisor` on the Cell home's configuration, its output in `log`.
inline std::expected<platform::Process, std::string> start_cell_supervisor_program(const fs::path& cells_root,
                                                                                   const fs::path& log) {
  platform::ProcessOptions options;
  options.program = QUELBY_HOST_PROGRAM;
  options.args = {"--cell-supervisor", (cells_root / "supervisor.json").string()};
  options.stdout_target = platform::StdioTarget::file(log);
  options.stderr_target = platform::StdioTarget::file(log);
  auto process = platform::start_process(options);
  if (!process) return std::unexpected(process.error().text());
  return std::move(*process);
}

}  // namespace quelby::packs::test_support
