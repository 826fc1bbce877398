// The signer check of executables: WinVerifyTrust over the embedded signature of an image
// (windows_executable.hpp), the signing certificate's names, and the host's rule of which signer
// it accepts for the maker's own executables (installers and the helper programs delivered beside
// the host).
//
// The trust provider works offline. The signature block is CMS signed data (OpenSSL) over every
// byte before it; its signer certificate must chain, through the certificates the block carries,
// to a root in the machine's root store, which is the folder of PEM files trusted_roots_dir()
// under the machine root. The answers are Windows' result codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"

namespace quelby::platform {

// Result codes of the trust provider.
namespace trust_result {
inline constexpr std::uint32_t success = 0;
inline constexpr std::uint32_t subject_form_unknown = 0x800B0003;  // TRUST_E_SUBJECT_FORM_UNKNOWN
inline constexpr std::uint32_t no_signature = 0x800B0100;          // TRUST_E_NOSIGNATURE
inline constexpr std::uint32_t cert_expired = 0x800B0101;          // CERT_E_EXPIRED
inline constexpr std::uint32_t untrusted_root = 0x800B0109;        // CERT_E_UNTRUSTEDROOT
inline constexpr std::uint32_t cert_chaining = 0x800B010A;         // CERT_E_CHAINING
inline constexpr std::uint32_t wrong_usage = 0x800B0110;           // CERT_E_WRONG_USAGE
inline constexpr std::uint32_t system_error = 0x80096001;          // TRUST_E_SYSTEM_ERROR
inline constexpr std::uint32_t no_signer_cert = 0x80096002;        // TRUST_E_NO_SIGNER_CERT
inline constexpr std::uint32_t bad_digest = 0x80096010;            // TRUST_E_BAD_DIGEST
inline constexpr std::uint32_t asn1_bad_tag = 0x8009310B;          // CRYPT_E_ASN1_BADTAG
// HRESULT_FROM_WIN32: a system error met while reading the file.
inline constexpr std::uint32_t from_win32(std::uint32_t code) { return code == 0 ? 0 : 0x80070000u | (code & 0xffff); }
}  // namespace trust_result

// The machine's root store: every certificate in the ".pem" files of this folder is a trusted root.
std::filesystem::path trusted_roots_dir();

// One certificate handed out by the trust provider (shared, read-only).
class Certificate {
 public:
  Certificate() = default;
  explicit Certificate(std::shared_ptr<void> x509) : x509_(std::move(x509)) {}
  // The OpenSSL X509 object.
  const void* get() const { return x509_.get(); }
  explicit operator bool() const { return x509_ != nullptr; }

 private:
  std::shared_ptr<void> x509_;
};

// The verification state WinVerifyTrust keeps between its verify and close actions.
class TrustState {
 public:
  TrustState() = default;
  ~TrustState();
  TrustState(const TrustState&) = delete;
  TrustState& operator=(const TrustState&) = delete;

  bool open() const { return open_; }
  // The certificate of the first element of the first signer's chain (the signing certificate);
  // none when the state holds no signer or an empty chain.
  std::optional<Certificate> first_signer_certificate() const;

 private:
  friend std::uint32_t win_verify_trust(const std::filesystem::path&, const FileHandle&, TrustState&);
  friend void win_verify_trust_close(TrustState&);
  bool open_ = false;
  std::optional<Certificate> signer_;
};

// WinVerifyTrust with the generic verify action, no interface, no revocation check and no network
// retrieval, on the open file `file` named `path` (the name is only reported). Opens `state`
// whatever the result; release it with win_verify_trust_close.
std::uint32_t win_verify_trust(const std::filesystem::path& path, const FileHandle& file, TrustState& state);
void win_verify_trust_close(TrustState& state);
// Verification states opened and not yet closed in this process.
std::size_t open_trust_states();

// CertGetNameStringW with CERT_NAME_ATTR_TYPE: the first attribute `oid` ("2.5.4.3" common name,
// "2.5.4.10" organisation) of the subject or (issuer true) the issuer, as UTF-8, with its length in
// UTF-16 units. Empty when the name lacks the attribute.
struct CertificateName {
  std::string text;
  std::size_t utf16_units = 0;
};
CertificateName certificate_name_attribute(const Certificate& certificate, std::string_view oid, bool issuer);

// ---- the maker's signer ---------------------------------------------------------------------

inline constexpr std::string_view oid_common_name = "2.5.4.3";
inline constexpr std::string_view oid_organization = "2.5.4.10";
inline constexpr std::string_view accepted_issuer_organization = "Microsoft Corporation";
inline constexpr std::string_view accepted_issuer_prefix = "Microsoft ID Verified CS ";
// A name of this many UTF-16 units or more does not fit the name buffer.
inline constexpr std::size_t signer_name_limit = 255;

struct SignerNames {
  std::string subject_common_name;
  std::string subject_organization;
  std::string issuer_common_name;
  std::string issuer_organization;
  bool operator==(const SignerNames&) const = default;
};

// The signer names of the file's valid signature, or "{path}: ..." saying why there are none.
std::expected<SignerNames, std::string> verify_authenticode(const std::filesystem::path& path, const FileHandle& file);
// The maker (both subject names) certified by Microsoft's ID-verified code-signing service;
// every comparison exact.
bool is_accepted_signer(const SignerNames& names, std::string_view maker_organization);
// The maker's organisation name the host accepts (a build setting).
std::string_view maker_organization();

// verify_authenticode and the accepted-signer rule on the caller's open file.
std::expected<void, std::string> verify_installer_signature(const std::filesystem::path& path, const FileHandle& file);
// Opens `path` for reading (never through a link), requires a plain file and checks it like an
// installer; the file is closed again before the answer.
std::expected<void, std::string> verify_sidecar_signature(const std::filesystem::path& path);
// The same, handing back the open descriptor the check read, so that a digest made through it is
// of the file whose signature was proved.
std::expected<FileHandle, std::string> open_verified_sidecar(const std::filesystem::path& path);

}  // namespace quelby::platform
