// The compute-pack synchronisation: the body of `retry_runtime_packs`, of the start-up task and of
// the syncs after sign-in and after company setup. On this platform the host service manages the
// compute runtimes, so the synchronisation answers at once and touches nothing.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "host/common/app_handle.hpp"

namespace quelby::packs {

inline constexpr std::string_view windows_compute_answer = "Windows compute runtimes are managed by the Host service";

// The removal check, then this platform's answer.
std::expected<std::string, std::string> sync_compute_packs(common::AppHandle& app);
// The same without an application handle (this platform never needs one).
std::expected<std::string, std::string> sync_compute_packs_here();
// The periodic trained-model step; nothing to do on this platform.
void sync_trained_model_releases(common::AppHandle& app);
void sync_trained_model_releases_here();

// Print a failure on standard error; a success is dropped.
void sync_packs_after_sign_in(common::AppHandle& app);
void sync_packs_after_company_setup(common::AppHandle& app);

}  // namespace quelby::packs
