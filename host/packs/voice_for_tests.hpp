// Test support for the voice tests: a Cell home with one Cell's configuration and runtime, voice
// bundles written as folders or as tar.gz archives with their manifest, and the voice files.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/cell/cell_config_access.hpp"
#include "host/packs/voice_runtime.hpp"
#include "host/records/cell_home_fixture_for_tests.hpp"
#include "host/records/cell_private_paths.hpp"
#include "platform/hex.hpp"
#include "testing/tar_fixture.hpp"

namespace quelby::packs::test_support {

namespace fs = std::filesystem;
using nlohmann::json;

inline constexpr std::string_view kVoiceRelease = "voice-2026.08.1";

inline std::string sha256_of(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return platform::to_hex(digest);
}

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The files of a bundle (relative path → content) and the manifest that lists them.
struct BundleContent {
  std::map<std::string, std::string> files;
  json manifest;
};

inline BundleContent bundle_content(const std::string& interpreter, std::string_view release = kVoiceRelease) {
  BundleContent b;
  b.files = {{"python/python.exe", interpreter},
             {"models/asr.nemo", "asr model bytes"},
             {"models/tts.json", R"({"voice":"en"})"},
             {"models/turn.onnx", "turn model bytes"},
             {"runtime/nemo.tar", "nemo runtime bytes"}};
  json files = json::object();
  for (const auto& [path, bytes] : b.files) files[path] = sha256_of(bytes);
  auto artifact = [&](const char* role, const char* path) {
    return json{{"role", role}, {"path", path}, {"sha256", sha256_of(b.files[path])}, {"size", b.files[path].size()}};
  };
  b.manifest = {{"schema", 1},
                {"release", release},
                {"platform", "windows-x86_64"},
                {"files", files},
                {"artifacts",
                 {artifact("asr_model", "models/asr.nemo"), artifact("tts_config", "models/tts.json"),
                  artifact("turn_model", "models/turn.onnx"), artifact("nemo_runtime", "runtime/nemo.tar")}},
                {"services",
                 {{"asr", {{"model_alias", "parakeet-en-0.6b"}}},
                  {"speech", {{"model_alias", "kokoro-en"}}},
                  {"asr_multilingual", {{"model_alias", "canary-1b"}, {"languages", {"de", "fr", "es"}}}}}}};
  return b;
}

inline void write_bundle_folder(const fs::path& folder, const BundleContent& bundle) {
  for (const auto& [path, bytes] : bundle.files) spit(folder / path, bytes);
  fs::permissions(folder / "python/python.exe", fs::perms::owner_all, fs::perm_options::add);
  spit(folder / "voice-manifest.json", bundle.manifest.dump());
}

// `extra`: files the manifest does not list (the stand-in's mode file, say).
inline std::string bundle_archive_bytes(const BundleContent& bundle,
                                        const std::map<std::string, std::string>& extra = {}) {
  std::vector<testing::TarMember> members;
  for (const auto& [path, bytes] : extra) members.push_back(testing::TarMember{.name = path, .data = bytes});
  for (const auto& [path, bytes] : bundle.files) {
    testing::TarMember m;
    m.name = path;
    m.data = bytes;
    m.mode = path == "python/python.exe" ? 0755 : 0644;
    members.push_back(m);
  }
  testing::TarMember manifest;
  manifest.name = "voice-manifest.json";
  manifest.data = bundle.manifest.dump();
  members.push_back(manifest);
  return testing::gzip_bytes(testing::tar_bytes(members));
}

// A Cell home with one healthy Cell whose runtime can host voice.
class VoiceCellTest : public records::test_support::CellHomeTest {
 protected:
  void SetUp() override {
    CellHomeTest::SetUp();
    config_ = valid_supervisor_config("cell_voice1");
    config_.customer_id = 7;
    config_.generation = 5;
    ASSERT_TRUE(cell::write_cell_supervisor_config(config_));
    spit(cells_root() / "runtimes" / config_.runtime_release / "app" / "coordinator" / "voice_setup.py", "# setup\n");
    fs::create_directories(config_.data_home);
    saved_ = voice_services();
    voice_services().physical_memory = [this] { return memory_; };
    voice_services().free_space = [](const fs::path&) { return std::optional<std::uint64_t>(100ull << 30); };
  }
  void TearDown() override {
    voice_services() = saved_;
    CellHomeTest::TearDown();
  }

  fs::path voice_folder() const { return cells_root() / "voice"; }

  Installation installation(std::string runtime = std::string(64, 'a'), bool enabled = true) const {
    Installation i;
    i.owner = std::string(voice_owner);
    i.cell_id = config_.cell_id;
    i.customer_id = config_.customer_id;
    i.generation = config_.generation;
    i.runtime = std::move(runtime);
    i.release = std::string(kVoiceRelease);
    i.enabled = enabled;
    i.update_automatically = true;
    i.revision = "rev-1";
    return i;
  }

  // The voice state file as the supervisor or the installer writes it.
  void write_state(const json& state) {
    auto written = records::write_private_file(voice_state_path(config_), state.dump());
    ASSERT_TRUE(written);
  }

  json read_json(const fs::path& path) { return json::parse(slurp(path)); }

  records::CellSupervisorConfig config_;
  std::optional<std::uint64_t> memory_ = 32ull << 30;
  VoiceServices saved_;
};

}  // namespace quelby::packs::test_support
