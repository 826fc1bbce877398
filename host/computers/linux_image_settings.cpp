/*
 * Keeps one process-wide settings record for the Linux image code and hands out shared, read-only
 * snapshots of it. The record starts as the platform defaults, whose pack functions forward to the
 * runtime-pack code. A scope object swaps in another record and restores the former one at its
 * end; snapshots already handed out stay unchanged.
 */
#include "host/computers/linux_image_settings.hpp"

#include <mutex>

#include "host/common/launch_agent.hpp"

namespace quelby::computers {
namespace {

std::mutex& settings_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Returns the shared slot itself, so a caller must hold settings_mutex while it reads or replaces
// the pointer.
std::shared_ptr<const LinuxImageSettings>& current_settings() {
  static std::shared_ptr<const LinuxImageSettings> settings =
      std::make_shared<const LinuxImageSettings>(default_linux_image_settings());
  return settings;
}

ImagePackSource runtime_pack_source() {
  ImagePackSource source;
  source.fetch_release = [](const std::string& base, const std::optional<std::string>& token) {
    return packs::fetch_runtime_pack_release(base, token, packs::linux_image_pack);
  };
  source.download = [](const std::string& base, const std::optional<std::string>& token,
                       const std::filesystem::path& folder, ImageProgress progress,
                       ImageResumed resumed) -> std::expected<DownloadedImage, foundation::NativeError> {
    auto on_progress = std::make_shared<std::function<void(std::uint64_t, std::uint64_t)>>(std::move(progress));
    auto on_resumed =
        std::make_shared<std::function<void(std::uint32_t, std::uint32_t, std::uint64_t)>>(std::move(resumed));
    auto pack = packs::download_runtime_pack_with_retries(base, token, packs::linux_image_pack, std::nullopt, folder,
                                                          packs::runtime_pack_public_key(), on_progress, on_resumed);
    if (!pack) return std::unexpected(pack.error());
    // The pack moves to the heap so that keep can own it for as long as some copy of the
    // DownloadedImage lives.
    auto owner = std::make_shared<packs::DownloadedPack>(std::move(*pack));
    return DownloadedImage{owner->path(), owner->sequence(), owner->package(), owner};
  };
  source.find_partial = [](const std::filesystem::path& folder, const std::string& sha256) {
    return packs::find_partial_download(folder, packs::linux_image_pack, sha256);
  };
  return source;
}

}  // namespace

LinuxImageSettings default_linux_image_settings() {
  LinuxImageSettings settings;
  settings.find_lume = [] { return common::find_lume_binary(); };
  settings.pack = runtime_pack_source();
  return settings;
}

std::shared_ptr<const LinuxImageSettings> linux_image_settings() {
  std::lock_guard lock(settings_mutex());
  return current_settings();
}

platform::Clock& linux_image_clock() {
  auto settings = linux_image_settings();
  // The record does not own its clock, so a clock put there must outlive each use of this
  // reference.
  return settings->clock ? *settings->clock : platform::default_clock();
}

ScopedLinuxImageSettings::ScopedLinuxImageSettings(LinuxImageSettings settings) {
  auto next = std::make_shared<const LinuxImageSettings>(std::move(settings));
  std::lock_guard lock(settings_mutex());
  previous_ = std::exchange(current_settings(), std::move(next));
}

// Scopes must end in reverse order: if A starts, then B, and A ends first, B later puts A's record
// back in force.
ScopedLinuxImageSettings::~ScopedLinuxImageSettings() {
  std::lock_guard lock(settings_mutex());
  current_settings() = std::move(previous_);
}

}  // namespace quelby::computers
