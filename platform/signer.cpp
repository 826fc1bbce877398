/*
 * Checks that an executable image carries a CMS signature over its signed bytes, that the signer's
 * certificate chains to a root from a local directory, and that the signer's names match the
 * expected maker. Control runs from open_verified_sidecar through verify_installer_signature and
 * verify_authenticode to win_verify_trust, which yields a numeric trust code; the outer layers
 * turn that code into a message with the path in front. The work is done on an open descriptor
 * rather than by path, so every step looks at the same file. A TrustState holds the signer between
 * verification and close, and a process-wide counter tracks the states still open.
 */
#include "platform/signer.hpp"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <system_error>

#include "platform/machine_root.hpp"
#include "platform/windows_executable.hpp"
#include "quelby/build_settings.hpp"

namespace quelby::platform {

namespace fs = std::filesystem;

namespace {

// Moves only when a state's open_ flag flips, so verifying twice or closing twice with one
// TrustState still counts once.
std::atomic<std::size_t> open_states{0};

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)>;
using StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)>;

// Frees the certificates as well as the stack, so it fits only a stack that owns a reference to
// each element, such as the one from CMS_get1_certs. The borrowed stack from CMS_get0_signers must
// not be given to it.
struct X509StackFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// A read-only source over [0, end) of a file, read with positioned reads, so the signed part is
// streamed into the digest without holding it in memory or moving the file offset.
struct RangeSource {
  int fd = -1;
  std::uint64_t position = 0;
  std::uint64_t end = 0;
  // The system error of a failed read (a file that became shorter than its signed part reads as
  // the end of the file).
  std::uint32_t failure = 0;
};

// Returns the bytes read, 0 at the end of the range and -1 on failure, with the cause left in the
// source for verify_image to report. With end 10000, position 8192 and a request for 4096, it asks
// for 1808 bytes. The minimum is taken in 64 bits, so a large remainder is not cut before the
// comparison.
int range_read(BIO* bio, char* out, int length) {
  auto* source = static_cast<RangeSource*>(BIO_get_data(bio));
  if (length <= 0 || source->position >= source->end) return 0;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(length),
                                                                        source->end - source->position));
  for (;;) {
    ssize_t n = ::pread(source->fd, out, want, static_cast<off_t>(source->position));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero bytes while position is still below end means the file is shorter than its layout
      // said, so it counts as a failure and not as a normal end.
      source->failure = n == 0 ? win_error::handle_eof : win_code_from_errno(errno);
      return -1;
    }
    // A short read is fine: position advances by what arrived, and the next call goes on from
    // there.
    source->position += static_cast<std::uint64_t>(n);
    return static_cast<int>(n);
  }
}

// Answers the end-of-data query from the same bounds as range_read and accepts a flush, which has
// nothing to do on a read-only source. Other commands report 0, unsupported.
long range_ctrl(BIO* bio, int command, long, void*) {
  auto* source = static_cast<RangeSource*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_EOF: return source->position >= source->end ? 1 : 0;
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
  }
}

// The method table is built once, on first use, and kept for the life of the process. No destroy
// hook is set, so a BIO made from it never frees its RangeSource; the source has to outlive the
// BIO.
const BIO_METHOD* range_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "file range");
    BIO_meth_set_read(m, range_read);
    BIO_meth_set_ctrl(m, range_ctrl);
    BIO_meth_set_create(m, [](BIO* bio) {
      // OpenSSL refuses to read from a BIO that is not marked as initialised.
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// Reads the directory afresh on each call, so a changed set of roots applies from the next
// verification. Files that cannot be opened are skipped, and an empty or absent directory gives an
// empty store.
StorePtr load_root_store() {
  StorePtr store(X509_STORE_new(), X509_STORE_free);
  std::error_code ec;
  // Stepped with a code: a step that fails ends the store there (fewer roots, nothing trusted more)
  // rather than throwing.
  for (fs::directory_iterator it(trusted_roots_dir(), ec), end; it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    std::error_code look;
    if (entry.path().extension() != ".pem" || !entry.is_regular_file(look)) continue;
    BioPtr file(BIO_new_file(entry.path().c_str(), "r"), BIO_free);
    if (!file) continue;
    // One file may hold several certificates; reading stops at the first block that does not parse
    // or at the end. The store takes its own reference, so the local one is released each time
    // round.
    while (X509* cert = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store.get(), cert);
      X509_free(cert);
    }
  }
  // The PEM loop ends by failing to find another certificate, which leaves an entry in OpenSSL's
  // error queue that a later check could mistake for its own.
  ERR_clear_error();
  return store;
}

std::uint32_t chain_result(int error) {
  switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return trust_result::cert_expired;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_CERT_UNTRUSTED: return trust_result::untrusted_root;
    default: return trust_result::cert_chaining;
  }
}

bool has_code_signing_usage(X509* cert) {
  // A certificate that names its usages must name code signing; one that names none serves all.
  if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) == 0) return true;
  // Only the code signing bit counts: a certificate whose list holds just the "any usage" entry is
  // refused.
  return (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) != 0;
}

// The verification itself; `signer` receives the signing certificate on success.
std::uint32_t verify_image(const FileHandle& file, std::optional<Certificate>& signer) {
  auto layout = read_image_layout(file);
  if (!layout) {
    // Only a format error means the file is not a recognised image; other failures keep their
    // system code.
    return layout.error().code == win_error::bad_exe_format ? trust_result::subject_form_unknown
                                                            : trust_result::from_win32(layout.error().code);
  }
  if (!layout->signature_offset) return trust_result::no_signature;
  // Checked before the read, so a length taken from the file cannot ask for more than the limit.
  if (layout->signature_length > signature_block_limit) return trust_result::asn1_bad_tag;
  auto block = read_file_range(file, *layout->signature_offset, layout->signature_length);
  if (!block) return trust_result::from_win32(block.error().code);

  const auto* der = reinterpret_cast<const unsigned char*>(block->data());
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &der, static_cast<long>(block->size())), CMS_ContentInfo_free);
  // d2i moves der past what it consumed, so the block must be exactly one structure: a 1000-byte
  // block whose structure ends at byte 992 is refused. The content type must also be signed data.
  if (!cms || der != reinterpret_cast<const unsigned char*>(block->data()) + block->size() ||
      OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    ERR_clear_error();
    return trust_result::asn1_bad_tag;
  }
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  if (infos == nullptr || sk_CMS_SignerInfo_num(infos) == 0) return trust_result::no_signature;

  // First the signature over the signed part, then the signer's chain.
  RangeSource source{file.get(), 0, layout->signed_length};
  BioPtr content(BIO_new(range_method()), BIO_free);
  if (!content) return trust_result::system_error;
  BIO_set_data(content.get(), &source);
  // Signer certificates come from the message itself, since none are passed in. The content is the
  // detached file range, digested as raw bytes with no text conversion. Chain checking is switched
  // off here, which is why no store is needed yet; it follows below.
  int verified = CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr,
                            CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY);
  if (verified != 1) {
    // The error is taken before the queue is cleared. A recorded read failure then outranks
    // bad_digest, so an I/O error is not reported as a changed file.
    unsigned long error = ERR_peek_last_error();
    ERR_clear_error();
    if (ERR_GET_LIB(error) == ERR_LIB_CMS && ERR_GET_REASON(error) == CMS_R_SIGNER_CERTIFICATE_NOT_FOUND) {
      return trust_result::no_signer_cert;
    }
    return source.failure != 0 ? trust_result::from_win32(source.failure) : trust_result::bad_digest;
  }
  // The stack holds borrowed certificates: take a reference to the signer's before freeing it.
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  X509* leaf = signers && sk_X509_num(signers) > 0 ? sk_X509_value(signers, 0) : nullptr;
  if (leaf) X509_up_ref(leaf);
  sk_X509_free(signers);
  if (!leaf) return trust_result::no_signer_cert;
  std::unique_ptr<X509, decltype(&X509_free)> leaf_ref(leaf, X509_free);

  StorePtr store = load_root_store();
  X509StackPtr carried(CMS_get1_certs(cms.get()));
  StoreCtxPtr ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  // The carried certificates only help to build the chain; trust comes from the store alone. The
  // context keeps pointers to the store, leaf and stack, and being declared last it is destroyed
  // first.
  if (!store || !ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, carried.get()) != 1) {
    ERR_clear_error();
    return trust_result::system_error;
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    int error = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return chain_result(error);
  }
  // No purpose was set on the context, so the chain check did not cover code signing.
  if (!has_code_signing_usage(leaf)) return trust_result::wrong_usage;
  signer = Certificate(std::shared_ptr<void>(leaf_ref.release(), [](void* x) { X509_free(static_cast<X509*>(x)); }));
  return trust_result::success;
}

// Counts without validating. Characters of two, three and four bytes, nine bytes in all, give 1 +
// 1 + 2 = 4 units.
std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;        // four-byte sequences need a surrogate pair
  }
  return units;
}

std::string hex8(std::uint32_t code) {
  // Eight digits and the terminator; code 5 becomes "00000005".
  char text[9];
  std::snprintf(text, sizeof text, "%08x", code);
  return text;
}

}  // namespace

fs::path trusted_roots_dir() { return stand_in_state_dir() / "certificate-roots"; }

TrustState::~TrustState() {
  if (open_) win_verify_trust_close(*this);
}

std::optional<Certificate> TrustState::first_signer_certificate() const { return signer_; }

// The path takes no part in the result. The state is marked open before verification, so a failed
// call needs closing too, and the old signer is dropped first so that a failure cannot leave an
// earlier one behind.
std::uint32_t win_verify_trust(const fs::path&, const FileHandle& file, TrustState& state) {
  if (!state.open_) {
    state.open_ = true;
    open_states.fetch_add(1);
  }
  state.signer_.reset();
  return verify_image(file, state.signer_);
}

void win_verify_trust_close(TrustState& state) {
  if (!state.open_) return;
  state.open_ = false;
  state.signer_.reset();
  open_states.fetch_sub(1);
}

std::size_t open_trust_states() { return open_states.load(); }

// Returns the first matching entry of the subject or issuer name. A missing attribute, a bad
// identifier and a null certificate all give an empty result, so callers cannot tell them apart.
CertificateName certificate_name_attribute(const Certificate& certificate, std::string_view oid, bool issuer) {
  auto* cert = static_cast<X509*>(const_cast<void*>(certificate.get()));
  if (!cert) return {};
  X509_NAME* name = issuer ? X509_get_issuer_name(cert) : X509_get_subject_name(cert);
  // The flag 1 accepts only the dotted numeric form, not a short or long name.
  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> object(OBJ_txt2obj(std::string(oid).c_str(), 1),
                                                                  ASN1_OBJECT_free);
  if (!object) return {};
  int index = X509_NAME_get_index_by_OBJ(name, object.get(), -1);
  if (index < 0) return {};
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
  if (length < 0) {
    ERR_clear_error();
    return {};
  }
  CertificateName out;
  // The explicit length keeps any embedded zero byte, so later comparisons see the whole value.
  // The buffer was allocated by OpenSSL and is released with its own function.
  out.text.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  out.utf16_units = utf16_units(out.text);
  return out;
}

std::expected<SignerNames, std::string> verify_authenticode(const fs::path& path, const FileHandle& file) {
  const std::string shown = path.string();
  TrustState state;
  std::uint32_t result = win_verify_trust(path, file, state);
  // The state is released on every way out, a refused signature included.
  struct Close {
    TrustState& state;
    ~Close() { win_verify_trust_close(state); }
  } close{state};
  if (result != trust_result::success) {
    return std::unexpected(shown + ": no valid Authenticode signature (0x" + hex8(result) + ")");
  }
  auto certificate = state.first_signer_certificate();
  if (!certificate || !*certificate) return std::unexpected(shown + ": the signature names no signer");
  CertificateName names[4] = {
      certificate_name_attribute(*certificate, oid_common_name, false),
      certificate_name_attribute(*certificate, oid_organization, false),
      certificate_name_attribute(*certificate, oid_common_name, true),
      certificate_name_attribute(*certificate, oid_organization, true),
  };
  for (const auto& name : names) {
    // A name of exactly signer_name_limit units is already too long.
    if (name.utf16_units >= signer_name_limit) return std::unexpected(shown + ": a signer name is too long");
  }
  // Only the subject's common name is required; the other three may come back empty.
  if (names[0].text.empty()) return std::unexpected(shown + ": the signer has no common name");
  return SignerNames{names[0].text, names[1].text, names[2].text, names[3].text};
}

// Both subject names must equal the maker byte for byte, as must the issuer's organization its
// constant. The issuer's common name needs only the prefix, so its ending may vary.
bool is_accepted_signer(const SignerNames& names, std::string_view maker) {
  return names.subject_common_name == maker && names.subject_organization == maker &&
         names.issuer_organization == accepted_issuer_organization &&
         names.issuer_common_name.starts_with(accepted_issuer_prefix);
}

std::string_view maker_organization() { return build::maker; }

std::expected<void, std::string> verify_installer_signature(const fs::path& path, const FileHandle& file) {
  auto names = verify_authenticode(path, file);
  if (!names) return std::unexpected(names.error());
  if (!is_accepted_signer(*names, maker_organization())) {
    return std::unexpected(path.string() + ": signed by " + names->subject_common_name + ", not " +
                           std::string(maker_organization()));
  }
  return {};
}

std::expected<FileHandle, std::string> open_verified_sidecar(const fs::path& path) {
  const std::string shown = path.string();
  // The name itself is opened, never a link's target; a link shows up as a refused open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(shown + ": not a plain file");
    return std::unexpected(shown + ": " + last_os_error().text());
  }
  FileHandle file(fd);
  struct stat info {};
  // Asks the descriptor and not the path, so the type belongs to the file that is verified and
  // returned.
  if (::fstat(file.get(), &info) != 0) return std::unexpected(shown + ": " + last_os_error().text());
  if (!S_ISREG(info.st_mode)) return std::unexpected(shown + ": not a plain file");
  if (auto verified = verify_installer_signature(path, file); !verified) return std::unexpected(verified.error());
  return file;
}

// Keeps only the verdict: the handle closes on return, whereas open_verified_sidecar hands back
// the descriptor that was checked.
std::expected<void, std::string> verify_sidecar_signature(const fs::path& path) {
  auto file = open_verified_sidecar(path);
  if (!file) return std::unexpected(file.error());
  return {};
}

}  // namespace quelby::platform
