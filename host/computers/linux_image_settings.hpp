// What the Linux guest image code takes from its surroundings, gathered in one record: whether
// this computer can run the guest at all (the platform gate), where the system tools are, which
// port the guest's SSH answers on, the catalog and download of the image pack, and the clock behind
// every wait and deadline. The program runs with the values of this platform; tests put their
// fakes in place for the lifetime of a scope.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "host/foundation/native_error.hpp"
#include "host/packs/runtime_pack.hpp"
#include "platform/clock.hpp"

namespace quelby::computers {

// An archive the download left on disk and what the catalog said about it. `keep` holds whatever
// owns the file for the download code; dropping it may remove the file.
struct DownloadedImage {
  std::filesystem::path path;
  std::optional<std::uint64_t> sequence;
  nlohmann::json package;
  std::shared_ptr<void> keep;
};

// (received, total) and (attempt, attempts, resumed bytes), as the signed download reports them.
using ImageProgress = std::function<void(std::uint64_t, std::uint64_t)>;
using ImageResumed = std::function<void(std::uint32_t, std::uint32_t, std::uint64_t)>;

// The image pack as the runtime-pack code offers it.
struct ImagePackSource {
  std::function<std::expected<packs::RuntimePackRelease, std::string>(const std::string& base_url,
                                                                      const std::optional<std::string>& token)>
      fetch_release;
  std::function<std::expected<DownloadedImage, foundation::NativeError>(
      const std::string& base_url, const std::optional<std::string>& token, const std::filesystem::path& folder,
      ImageProgress progress, ImageResumed resumed)>
      download;
  // Bytes of this archive already downloaded, none when nothing is.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder, const std::string& sha256)>
      find_partial;
};

struct LinuxImageSettings {
  // Whether this computer is a Mac with Apple silicon. This program is never on one.
  bool apple_silicon = false;
  std::filesystem::path df = "/bin/df";
  std::filesystem::path pgrep = "/usr/bin/pgrep";
  std::filesystem::path pkill = "/usr/bin/pkill";
  std::filesystem::path arp = "/usr/sbin/arp";
  std::filesystem::path hdiutil = "/usr/bin/hdiutil";
  std::filesystem::path leases = "/var/db/dhcpd_leases";
  // Found on the command search path.
  std::string tar = "tar";
  std::string ssh = "ssh";
  std::string ssh_keygen = "ssh-keygen";
  std::function<std::optional<std::filesystem::path>()> find_lume;
  std::uint16_t ssh_port = 22;
  // None: the process-wide clock.
  platform::Clock* clock = nullptr;
  ImagePackSource pack;
};

// This platform's values: the gate closed, the macOS tool places, the real catalog and download.
LinuxImageSettings default_linux_image_settings();
// The settings in force now (a copy that stays valid while the caller holds it).
std::shared_ptr<const LinuxImageSettings> linux_image_settings();
platform::Clock& linux_image_clock();

class ScopedLinuxImageSettings {
 public:
  explicit ScopedLinuxImageSettings(LinuxImageSettings settings);
  ~ScopedLinuxImageSettings();
  ScopedLinuxImageSettings(const ScopedLinuxImageSettings&) = delete;
  ScopedLinuxImageSettings& operator=(const ScopedLinuxImageSettings&) = delete;

 private:
  std::shared_ptr<const LinuxImageSettings> previous_;
};

}  // namespace quelby::computers
