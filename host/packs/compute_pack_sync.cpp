#include "host/packs/compute_pack_sync.hpp"

#include <iostream>

#include "host/common/company_setup.hpp"

namespace quelby::packs {

std::expected<std::string, std::string> sync_compute_packs_here() {
  if (common::app_removing().load()) return std::unexpected(common::being_removed_error());
  // No lock, no file, no event: the host service owns the compute runtimes here.
  return std::string(windows_compute_answer);
}

std::expected<std::string, std::string> sync_compute_packs(common::AppHandle& app) {
  (void)app;
  return sync_compute_packs_here();
}

void sync_trained_model_releases_here() {}

void sync_trained_model_releases(common::AppHandle& app) {
  (void)app;
  sync_trained_model_releases_here();
}

void sync_packs_after_sign_in(common::AppHandle& app) {
  if (auto synced = sync_compute_packs(app); !synced)
    std::cerr << "runtime-pack sync after sign-in failed: " << synced.error() << "\n";
}

void sync_packs_after_company_setup(common::AppHandle& app) {
  if (auto synced = sync_compute_packs(app); !synced)
    std::cerr << "runtime-pack sync after company setup failed: " << synced.error() << "\n";
}

}  // namespace quelby::packs
