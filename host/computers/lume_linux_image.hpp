// The Linux guest image as the interface and the background work see it: the sync step that keeps
// the image in step with the runtime-pack catalog, the commands to install, refresh, check, size,
// read and remove it, and the starters that take the one setup permit without waiting and hand it
// to the task they start.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "host/common/app_handle.hpp"
#include "host/computers/linux_image_records.hpp"
#include "host/computers/linux_image_tasks.hpp"

namespace quelby::computers {

using JsonText = std::expected<std::string, std::string>;

inline constexpr std::string_view windows_sync_text = "Linux images are managed by the signed Host service on this platform";

std::string setup_in_progress_text();

// ---- sync -----------------------------------------------------------------------------------

std::expected<std::string, std::string> sync_linux_image(common::AppHandle& app);
// One step of the background loop: its line on standard error, and the signal on failure.
void linux_image_sync_step(common::AppHandle& app);
void linux_image_sync_after_sign_in(common::AppHandle& app);
// Whether a refresh stopped for lack of space can run again; a failure in the check counts as no.
bool linux_image_sync_due();

std::expected<UpdateState, std::string> check_linux_image_release(const std::string& base_url,
                                                                  const std::optional<std::string>& token);
TaskResult start_linux_image_install(const std::string& base_url, const std::optional<std::string>& token,
                                     common::AppHandle& app);
TaskResult start_linux_image_refresh(const std::string& base_url, const std::optional<std::string>& token,
                                     common::AppHandle& app);

// ---- commands (base_url: the service's default address) ----------------------------------------

JsonText setup_linux_environment_status();
JsonText setup_install_linux_environment(common::AppHandle& app, const std::string& base_url);
JsonText setup_refresh_linux_environment(common::AppHandle& app, const std::string& base_url);
JsonText setup_check_linux_environment_update(const std::string& base_url);
JsonText linux_image_download_bytes(const std::string& base_url);
JsonText remove_guest_environment(std::string_view guest_profile);

}  // namespace quelby::computers
