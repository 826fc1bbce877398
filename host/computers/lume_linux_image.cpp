#include "host/computers/lume_linux_image.hpp"

#include <iostream>

#include "host/clients/coordinator.hpp"
#include "host/clients/daemon.hpp"
#include "host/common/account_messages.hpp"
#include "host/common/company_setup.hpp"
#include "host/computers/linux_image_settings.hpp"
#include "host/computers/lume_vm.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/messages.hpp"
#include "platform/bounded_log.hpp"

namespace quelby::computers {
namespace {

std::string signed_out_refusal() { return foundation::tag_host_error_str("sign in first", "signed_out"); }

std::string lost_task_text(std::string_view key, std::string_view english, const std::string& why) {
  return foundation::fill_placeholders(foundation::native_text(key, english), {{"error", why}});
}

// A task ends with its output; one that fails by throwing is a lost task, reported with its text.
template <typename F>
TaskResult run_task(F&& task, std::string_view lost_key, std::string_view lost_english) {
  try {
    return task();
  } catch (const std::exception& e) {
    return std::unexpected(lost_task_text(lost_key, lost_english, e.what()));
  } catch (...) {
    return std::unexpected(lost_task_text(lost_key, lost_english, "the task ended abnormally"));
  }
}

JsonText as_text(const TaskResult& result) {
  if (!result) return std::unexpected(result.error());
  return result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<std::string, std::string> apple_silicon_sync(common::AppHandle& app) {
  if (!clients::daemon_healthy()) return std::string("Host service not reachable");
  const std::string base = clients::default_service_url();
  const auto token = clients::stored_session_token(base);
  if (has_unfinished_install_record()) {
    auto installed = start_linux_image_install(base, token, app);
    if (!installed) return "Linux image setup not resumed: " + installed.error();
    return std::string("finishing the Linux image setup");
  }
  auto state = token ? check_linux_image_release(base, token)
                     : std::expected<UpdateState, std::string>(std::unexpected(signed_out_refusal()));
  if (!state) {
    if (state.error().find("[host_error:signed_out]") != std::string::npos) {
      return std::string("not signed in (the session expired)");
    }
    return std::unexpected(state.error());
  }
  switch (*state) {
    case UpdateState::NotInstalled:
      return std::string("no Linux image installed");
    case UpdateState::Current:
      return std::string("Linux image is current");
    case UpdateState::UpdateAvailable:
      break;
  }
  auto refreshed = start_linux_image_refresh(base, token, app);
  if (!refreshed) return std::unexpected(refreshed.error());
  return std::string("Linux image refreshed");
}

}  // namespace

std::string setup_in_progress_text() {
  return foundation::native_text("native.linux_image.setup_in_progress",
                                 "Ubuntu environment setup is already in progress");
}

std::expected<std::string, std::string> sync_linux_image(common::AppHandle& app) {
  set_linux_image_stage("inspect");
  if (common::app_removing().load()) {
    set_linux_image_stage("uninstalling");
    return std::unexpected(common::being_removed_error());
  }
  if (!linux_image_settings()->apple_silicon) return std::string(windows_sync_text);
  return apple_silicon_sync(app);
}

void linux_image_sync_step(common::AppHandle& app) {
  std::expected<std::string, std::string> synced;
  try {
    synced = sync_linux_image(app);
  } catch (const std::exception& e) {
    synced = std::unexpected(std::string(e.what()));
  }
  if (synced) {
    std::cerr << "Linux image sync: " << platform::outside_text(*synced) << "\n";
  } else {
    std::cerr << "Linux image sync failed: " << platform::outside_text(synced.error()) << "\n";
    common::record_linux_image_sync_failure(synced.error(), linux_image_stage());
  }
}

void linux_image_sync_after_sign_in(common::AppHandle& app) {
  std::expected<std::string, std::string> synced;
  try {
    synced = sync_linux_image(app);
  } catch (const std::exception& e) {
    synced = std::unexpected(std::string(e.what()));
  }
  if (!synced) std::cerr << "Linux image sync after sign-in failed: " << platform::outside_text(synced.error()) << "\n";
}

bool linux_image_sync_due() {
  try {
    return disk_space_freed();
  } catch (const std::exception&) {
    return false;
  }
}

std::expected<UpdateState, std::string> check_linux_image_release(const std::string& base_url,
                                                                  const std::optional<std::string>& token) {
  set_linux_image_stage("inspect");
  auto view = clients::list_environments();
  if (!view) return std::unexpected(view.error());
  auto profile = find_ubuntu_profile(*view);
  const std::string installed = profile ? string_member(*profile, "release") : std::string();
  set_linux_image_stage("fetch_catalog");
  auto release = linux_image_settings()->pack.fetch_release(base_url, token);
  if (!release) return std::unexpected(release.error());
  const UpdateState state = linux_image_update_state(profile, *release);
  const bool update = state == UpdateState::UpdateAvailable;
  set_release_check(installed, update ? release->release : std::string(), update);
  return state;
}

TaskResult start_linux_image_install(const std::string& base_url, const std::optional<std::string>& token,
                                     common::AppHandle& app) {
  auto permit = try_take_setup_permit();
  if (!permit) return std::unexpected(setup_in_progress_text());
  return run_task([&] { return linux_image_install_task(app, base_url, token, std::move(*permit)); },
                  "native.linux_image.installation_task_failed", "Ubuntu installation task failed: {error}");
}

TaskResult start_linux_image_refresh(const std::string& base_url, const std::optional<std::string>& token,
                                     common::AppHandle& app) {
  auto permit = try_take_setup_permit();
  if (!permit) {
    set_linux_image_stage("busy");
    return std::unexpected(setup_in_progress_text());
  }
  return run_task([&] { return linux_image_refresh_task(app, base_url, token, std::move(*permit)); },
                  "native.linux_image.refresh_task_failed", "Ubuntu refresh task failed: {error}");
}

JsonText setup_linux_environment_status() { return setup_progress_json(linux_environment_status()); }

JsonText setup_install_linux_environment(common::AppHandle& app, const std::string& base_url) {
  if (common::app_removing().load()) return std::unexpected(common::being_removed_error());
  auto token = clients::stored_session_token(base_url);
  if (!token) return std::unexpected(signed_out_refusal());
  return as_text(start_linux_image_install(base_url, token, app));
}

JsonText setup_refresh_linux_environment(common::AppHandle& app, const std::string& base_url) {
  if (common::app_removing().load()) return std::unexpected(common::being_removed_error());
  auto token = clients::stored_session_token(base_url);
  if (!token) return std::unexpected(signed_out_refusal());
  return as_text(start_linux_image_refresh(base_url, token, app));
}

JsonText setup_check_linux_environment_update(const std::string& base_url) {
  auto token = clients::stored_session_token(base_url);
  if (!token) return std::unexpected(signed_out_refusal());
  if (auto checked = check_linux_image_release(base_url, token); !checked) return std::unexpected(checked.error());
  return setup_progress_json(linux_environment_status());
}

JsonText linux_image_download_bytes(const std::string& base_url) {
  auto token = clients::stored_session_token(base_url);
  if (!token) return std::string("null");
  auto release = linux_image_settings()->pack.fetch_release(base_url, token);
  if (!release || release->archive_bytes == 0) return std::string("null");
  return std::to_string(release->archive_bytes);
}

JsonText remove_guest_environment(std::string_view guest_profile) {
  if (guest_profile == ubuntu_guest_profile) {
    auto permit = try_take_setup_permit();
    if (!permit) return std::unexpected(setup_in_progress_text());
    return as_text(run_task([&] { return linux_image_removal_task(std::move(*permit)); },
                            "native.linux_image.removal_task_failed", "Ubuntu removal task failed: {error}"));
  }
  auto answer = clients::remove_environment(guest_profile);
  if (!answer) return std::unexpected(answer.error());
  return answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quelby::computers
