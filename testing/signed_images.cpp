#include "testing/signed_images.hpp"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "platform/signer.hpp"
#include "quelby/build_settings.hpp"

namespace quelby::testing {

namespace fs = std::filesystem;

struct TestCertificate::Impl {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
  // Issuers above this certificate, nearest first, root excluded.
  std::vector<std::shared_ptr<X509>> chain;
  std::shared_ptr<Impl> issuer;
};

namespace {

std::atomic<long> next_serial{1000};

std::shared_ptr<EVP_PKEY> new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("test key generation failed");
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("test certificate extension failed");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void add_name(X509_NAME* name, const char* field, const std::string& value) {
  if (value.empty()) return;
  X509_NAME_add_entry_by_txt(name, field, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(value.data()),
                             static_cast<int>(value.size()), -1, 0);
}

std::shared_ptr<X509> make_cert(EVP_PKEY* key, const CertificateNames& names, X509* issuer, EVP_PKEY* issuer_key,
                                bool ca, const IssueOptions& options) {
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  X509* c = cert.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), next_serial.fetch_add(1));
  if (options.expired) {
    X509_gmtime_adj(X509_getm_notBefore(c), -2 * 86400);
    X509_gmtime_adj(X509_getm_notAfter(c), -86400);
  } else {
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 30L * 86400);
  }
  X509_set_pubkey(c, key);
  X509_NAME* subject = X509_get_subject_name(c);
  add_name(subject, "CN", names.common_name);
  add_name(subject, "O", names.organization);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : subject);
  X509* signer = issuer ? issuer : c;
  if (ca) {
    add_extension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(c, signer, NID_key_usage, "critical,digitalSignature");
    add_extension(c, signer, NID_ext_key_usage, options.code_signing_usage ? "codeSigning" : "serverAuth");
  }
  add_extension(c, signer, NID_subject_key_identifier, "hash");
  if (X509_sign(c, issuer_key, EVP_sha256()) == 0) throw std::runtime_error("test certificate signing failed");
  return cert;
}

}  // namespace

TestCertificate TestCertificate::root(const CertificateNames& names) {
  auto impl = std::make_shared<Impl>();
  impl->key = new_key();
  impl->cert = make_cert(impl->key.get(), names, nullptr, impl->key.get(), true, {});
  return TestCertificate(impl);
}

TestCertificate TestCertificate::issue(const CertificateNames& names, bool ca, IssueOptions options) const {
  auto impl = std::make_shared<Impl>();
  impl->key = new_key();
  impl->cert = make_cert(impl->key.get(), names, impl_->cert.get(), impl_->key.get(), ca, options);
  impl->issuer = impl_;
  // The chain carried in signatures: every issuer up to, not including, the self-signed root.
  for (auto above = impl_; above && above->issuer; above = above->issuer) impl->chain.push_back(above->cert);
  return TestCertificate(impl);
}

std::string TestCertificate::pem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), impl_->cert.get());
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

void TestCertificate::install_as_trusted_root(std::string_view file_name) const {
  fs::create_directories(platform::trusted_roots_dir());
  std::ofstream(platform::trusted_roots_dir() / std::string(file_name), std::ios::binary) << pem();
}

std::string TestCertificate::sign_detached(std::string_view bytes, bool carry_signer) const {
  std::unique_ptr<BIO, decltype(&BIO_free)> data(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())),
                                                 BIO_free);
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (const auto& cert : impl_->chain) sk_X509_push(chain, cert.get());
  unsigned flags = CMS_BINARY | CMS_DETACHED | (carry_signer ? 0u : CMS_NOCERTS);
  CMS_ContentInfo* cms = CMS_sign(impl_->cert.get(), impl_->key.get(), carry_signer ? chain : nullptr, data.get(), flags);
  if (cms && !carry_signer) {
    for (const auto& cert : impl_->chain) CMS_add1_cert(cms, cert.get());
  }
  sk_X509_free(chain);
  if (!cms) throw std::runtime_error("test signature failed");
  unsigned char* der = nullptr;
  int length = i2d_CMS_ContentInfo(cms, &der);
  CMS_ContentInfo_free(cms);
  if (length <= 0) throw std::runtime_error("test signature encoding failed");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

std::string sign_image(const std::string& image, const TestCertificate& signer, bool carry_signer) {
  return platform::append_signature_block(image, signer.sign_detached(image, carry_signer));
}

std::string tamper_image(std::string signed_image) {
  // Byte 40 lies in the version resource or the payload, always inside the signed part.
  signed_image[platform::image_header_size + 8] ^= 0x01;
  return signed_image;
}

SignedImageKit::SignedImageKit()
    : trusted_root_(TestCertificate::root({"Test Root Certificate Authority", "Microsoft Corporation"})),
      authority_(trusted_root_.issue({"Microsoft ID Verified CS AOC CA 02", "Microsoft Corporation"}, true)),
      maker_signer_(authority_.issue({std::string(build::maker), std::string(build::maker)}, false)),
      foreign_root_(TestCertificate::root({"Foreign Root Authority", "Foreign Trust Services"})),
      foreign_signer_(foreign_root_
                          .issue({"Microsoft ID Verified CS AOC CA 02", "Microsoft Corporation"}, true)
                          .issue({std::string(build::maker), std::string(build::maker)}, false)) {
  trusted_root_.install_as_trusted_root("test-root.pem");
}

platform::VersionResource SignedImageKit::version_resource(std::string_view version) {
  return {{"CompanyName", std::string(build::maker)},
          {"ProductName", std::string(build::product_name)},
          {"FileVersion", std::string(version)},
          {"ProductVersion", std::string(version)}};
}

std::string SignedImageKit::unsigned_image(std::string_view payload, std::string_view version,
                                           std::size_t min_size) const {
  return platform::build_executable_image(version_resource(version), payload, min_size);
}

std::string SignedImageKit::signed_image(std::string_view payload, std::string_view version,
                                         std::size_t min_size) const {
  return sign_image(unsigned_image(payload, version, min_size), maker_signer_);
}

std::string SignedImageKit::foreign_signed_image(std::string_view payload, std::string_view version) const {
  return sign_image(unsigned_image(payload, version), foreign_signer_);
}

std::string SignedImageKit::image_signed_by(std::string_view payload, const CertificateNames& subject,
                                            const CertificateNames& issuer, IssueOptions options) const {
  TestCertificate ca = trusted_root_.issue(issuer, true);
  return sign_image(unsigned_image(payload), ca.issue(subject, false, options));
}

void write_image_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), 0755);
}

}  // namespace quelby::testing
