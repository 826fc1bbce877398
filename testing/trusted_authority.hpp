// The certificate authority the program's HTTPS clients trust in a test is process-wide: a test
// trusts its own through this scope, which puts back what was trusted before (none: the system's
// authorities) so that no later test in the process trusts a removed file, or one it never made.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>

#include "host/clients/coordinator.hpp"

namespace quelby::testing {

class ScopedTrustedAuthority {
 public:
  explicit ScopedTrustedAuthority(std::filesystem::path ca_file)
      : earlier_(clients::trusted_test_certificate_authority()) {
    clients::trust_certificate_authority_for_testing(std::move(ca_file));
  }
  ~ScopedTrustedAuthority() { clients::trust_certificate_authority_for_testing(std::move(earlier_)); }
  ScopedTrustedAuthority(const ScopedTrustedAuthority&) = delete;
  ScopedTrustedAuthority& operator=(const ScopedTrustedAuthority&) = delete;

 private:
  std::optional<std::filesystem::path> earlier_;
};

}  // namespace quelby::testing
