// Executable images for tests of the signer check: certificates made in the test (a trusted root
// installed in the machine root's root store, an ID-verified code-signing authority under it, the
// maker's signing certificate, and an untrusted foreign root), and images that are signed,
// unsigned, foreign-signed or tampered with.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/windows_executable.hpp"

namespace quelby::testing {

// Names of a certificate's subject; an empty member is left out of the name.
struct CertificateNames {
  std::string common_name;
  std::string organization;
};

struct IssueOptions {
  bool code_signing_usage = true;  // extended key usage codeSigning (false: serverAuth only)
  bool expired = false;            // valid from two days ago until yesterday
};

// A certificate with its key and the chain above it (not including the root).
class TestCertificate {
 public:
  struct Impl;
  explicit TestCertificate(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  // A self-signed authority.
  static TestCertificate root(const CertificateNames& names);
  // A certificate issued by this one: an authority (ca true) or a signer.
  TestCertificate issue(const CertificateNames& names, bool ca, IssueOptions options = {}) const;
  // Adds this certificate to the machine's root store (under the current machine root).
  void install_as_trusted_root(std::string_view file_name) const;
  std::string pem() const;
  // A detached CMS signature (DER) over `bytes`, carrying this certificate and its chain; with
  // `carry_signer` false the signer's own certificate is left out.
  std::string sign_detached(std::string_view bytes, bool carry_signer = true) const;

 private:
  std::shared_ptr<Impl> impl_;
};

// `image` with an embedded signature by `signer`.
std::string sign_image(const std::string& image, const TestCertificate& signer, bool carry_signer = true);
// A signed image with one byte of its payload changed (the signature no longer matches).
std::string tamper_image(std::string signed_image);

// The usual cast: a trusted Microsoft-style root and ID-verified authority, the maker's signer,
// and a foreign root that the machine does not trust. The constructor installs the trusted root
// in the current machine root, so make it inside a test with its own machine root.
class SignedImageKit {
 public:
  SignedImageKit();

  // A version resource naming the maker and `version`.
  static platform::VersionResource version_resource(std::string_view version);
  // An unsigned image carrying `payload` (a script or program), at least `min_size` bytes long.
  std::string unsigned_image(std::string_view payload, std::string_view version = "1.0.0",
                             std::size_t min_size = 0) const;
  // Signed by the maker through the ID-verified authority.
  std::string signed_image(std::string_view payload, std::string_view version = "1.0.0",
                           std::size_t min_size = 0) const;
  // Signed by a certificate with the maker's names under the untrusted foreign root.
  std::string foreign_signed_image(std::string_view payload, std::string_view version = "1.0.0") const;
  // Signed by a signer with the given subject names under an authority with the given names
  // (itself under the trusted root).
  std::string image_signed_by(std::string_view payload, const CertificateNames& subject,
                              const CertificateNames& issuer, IssueOptions options = {}) const;

  const TestCertificate& trusted_root() const { return trusted_root_; }
  const TestCertificate& authority() const { return authority_; }
  const TestCertificate& maker_signer() const { return maker_signer_; }

 private:
  TestCertificate trusted_root_;
  TestCertificate authority_;
  TestCertificate maker_signer_;
  TestCertificate foreign_root_;
  TestCertificate foreign_signer_;
};

// Writes `bytes` to `path` (mode 0755 so the payload tests can run it as well).
void write_image_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace quelby::testing
