// The compute-pack synchronisation: the body of `retry_runtime_packs`, of the start-up task and of
// the syncs after sign-in and after company setup. On this platform the host service manages the
// compute runtimes, so the synchronisation answers at once and touches nothing.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/common/app_handle.hpp"
#include "host/records/answers.hpp"

namespace quelby::packs {

inline constexpr std::string_view windows_compute_answer = "Windows compute runtimes are managed by the Host service";

// The removal check, then this platform's answer.
std::expected<std::string, std::string> sync_compute_packs(common::AppHandle& app);
// The same without an application handle (this platform never needs one).
std::expected<std::string, std::string> sync_compute_packs_here();
// The periodic trained-model step; nothing to do on this platform.
void sync_trained_model_releases(common::AppHandle& app);
void sync_trained_model_releases_here();

// The hosts that run the synchronisation themselves (macOS) take this path; the Windows program
// never does. What it needs of the rest of the program comes in here.
struct ComputePackHost {
  bool has_compute_packs = true;  // false where no pack exists for the processor
  std::string base_url;
  std::optional<std::string> token;
  bool data_home_exists = false;
  std::function<records::RuntimePackStatus()> cell_runtime_status;
};
std::expected<std::string, std::string> sync_compute_packs_self_managed(common::AppHandle& app,
                                                                        const ComputePackHost& host);
// The trained-model step of such a host; returns the summary it printed, if any.
std::string sync_trained_model_releases_self_managed(const ComputePackHost& host);

// Print a failure on standard error; a success is dropped.
void sync_packs_after_sign_in(common::AppHandle& app);
void sync_packs_after_company_setup(common::AppHandle& app);

}  // namespace quelby::packs
