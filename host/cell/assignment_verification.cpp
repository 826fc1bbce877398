/*
 * Decides whether a discovery answer may be accepted, going from cheap rules on the fields to the
 * signature check. verify_cell_assignment drives it: contract, time window, protocol range, key
 * lookup and decoding, signature decoding, and last the Ed25519 check over a text rebuilt from the
 * fields. The first failure ends the call, so this order settles which code a caller sees when
 * several things are wrong. The only state kept between calls is whether libsodium started.
 */
#include "host/cell/assignment_verification.hpp"

#include <sodium.h>

#include <boost/url/parse.hpp>
#include <limits>

#include "host/common/small_helpers.hpp"
#include "host/foundation/unicode.hpp"
#include "host/records/cell_record_rules.hpp"

namespace quelby::cell {

using foundation::CellAssignmentRejection;
using records::CellAssignment;
using records::CellDiscovery;

namespace {

// Matched exactly, including case, and cut off before the rest is decoded as base64url.
constexpr std::string_view kSignaturePrefix = "ed25519:";

// Only contract failures pass a reason; for the other kinds it stays empty and the code says
// everything.
AssignmentError rejection(CellAssignmentRejection kind, std::string reason = {}) {
  return AssignmentError{kind, std::move(reason)};
}

AssignmentError contract(std::string reason) {
  return rejection(CellAssignmentRejection::invalid_cell_contract, std::move(reason));
}

// An absolute http(s)/ws(s) address with a host, and nothing that could carry a credential or
// change what the address names beyond its path.
bool route_url_acceptable(std::string_view text) {
  // Requires a full URI with a scheme, so a relative reference such as "/cell" already fails here.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return false;
  const auto& url = *parsed;
  const std::string scheme = common::ascii_lowercase(url.scheme());
  if (scheme != "ws" && scheme != "wss" && scheme != "http" && scheme != "https") return false;
  if (!url.has_authority() || url.host_type() == boost::urls::host_type::none || url.encoded_host().empty())
    return false;
  if (!url.encoded_user().empty() || url.has_password()) return false;
  if (url.has_query() || url.has_fragment()) return false;
  return true;
}

// Accepts one spelling per byte string. 32 bytes are 256 bits, but 43 characters carry 258, so the
// last character has two spare bits. Encoding the result again and comparing it with the input
// refuses any text in which those bits are not zero.
std::expected<std::vector<std::uint8_t>, std::string> decode_exact(std::string_view text, std::size_t length) {
  if (text.find('=') != std::string_view::npos) return std::unexpected(std::string("padding is not allowed"));
  auto bytes = records::base64url_decode(text);
  if (!bytes) return std::unexpected(std::string("not unpadded base64url"));
  if (bytes->size() != length)
    return std::unexpected("expected " + std::to_string(length) + " bytes, got " + std::to_string(bytes->size()));
  if (records::base64url_encode(*bytes) != text) return std::unexpected(std::string("not the canonical encoding"));
  return std::move(*bytes);
}

bool sodium_ready() {
  // sodium_init returns 0 on first use, 1 when already initialised and -1 on failure. The static
  // runs it once, even with several threads calling, and a failure is remembered until the process
  // ends.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Covers the text fields that go into the signed text. The signature is left out because it is not
// part of what is signed. A new text field in the record needs a line here too.
bool all_texts_utf8(const CellAssignment& a) {
  for (std::string_view text : {std::string_view(a.type), std::string_view(a.assignment_id), std::string_view(a.cell_id),
                                std::string_view(a.public_key_thumbprint), std::string_view(a.protocol_min),
                                std::string_view(a.protocol_max), std::string_view(a.signer_key_id)})
    if (!foundation::is_valid_utf8(text)) return false;
  for (const auto& route : a.routes)
    if (!foundation::is_valid_utf8(route.url)) return false;
  for (const auto& capability : a.capabilities)
    if (!foundation::is_valid_utf8(capability)) return false;
  return true;
}

}  // namespace

// Looks only at the record itself, without clock or keys. The rules run in a fixed order and the
// first one broken supplies the reason.
std::expected<void, std::string> check_assignment_contract(const CellAssignment& a) {
  if (a.type != "cell_assignment" || a.schema_version != 1)
    return std::unexpected(std::string("unsupported assignment type or schema version"));
  if (a.customer_id == 0 || a.generation == 0 || a.route_revision == 0)
    return std::unexpected(std::string("customer, generation, and route revision must be positive"));
  if (!a.cell_id.starts_with("cell_")) return std::unexpected(std::string("cell id must start with cell_"));
  if (!a.public_key_thumbprint.starts_with("sha256:"))
    return std::unexpected(std::string("public key thumbprint must start with sha256:"));
  // The message spells out the limit in words, so it must change together with
  // kMaxAssignmentRoutes.
  if (a.routes.empty() || a.routes.size() > kMaxAssignmentRoutes)
    return std::unexpected(std::string("assignment must contain one through eight routes"));
  // Equal times are refused as well, since expiry is exclusive and such an assignment would have
  // no lifetime.
  if (a.issued_at >= a.expires_at) return std::unexpected(std::string("assignment expiry must follow issue time"));
  for (const auto& route : a.routes)
    if (!route_url_acceptable(route.url) || route.priority > kMaxRoutePriority)
      return std::unexpected(std::string("route must use HTTP(S)/WS(S) and a bounded priority"));
  return {};
}

std::expected<std::string, std::string> canonical_assignment_bytes(const CellAssignment& assignment) {
  // Every text of a record read from JSON is UTF-8; one built otherwise has no canonical form.
  if (!all_texts_utf8(assignment)) return std::unexpected(std::string("assignment cannot be canonicalized"));
  // Turns an exception from building the text into the same error value, so callers have one kind
  // of failure to handle.
  try {
    return records::cell_assignment_signing_text(assignment);
  } catch (const std::exception&) {
    return std::unexpected(std::string("assignment cannot be canonicalized"));
  }
}

std::expected<std::vector<std::uint8_t>, std::string> decode_public_key_b64(std::string_view text) {
  return decode_exact(text, 32);
}

std::expected<std::vector<std::uint8_t>, std::string> decode_signature_b64(std::string_view text) {
  return decode_exact(text, 64);
}

// `a` refers into the by-value parameter, which therefore has to stay unchanged until the checks
// are done.
std::expected<CellDiscovery, AssignmentError> verify_cell_assignment(CellDiscovery discovery, std::uint64_t now) {
  const CellAssignment& a = discovery.assignment;
  if (auto valid = check_assignment_contract(a); !valid) return std::unexpected(contract(valid.error()));

  // The sum is capped at the largest value. With now 10 below the maximum, adding 60 would wrap to
  // 49 and make nearly every issue time look like the future.
  const std::uint64_t latest_issue = now > std::numeric_limits<std::uint64_t>::max() - kAssignmentClockSkewSecs
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : now + kAssignmentClockSkewSecs;
  if (a.issued_at > latest_issue) return std::unexpected(rejection(CellAssignmentRejection::cell_assignment_not_yet_valid));
  // The 60 seconds of allowance apply to the issue time only: at now equal to expires_at the
  // assignment has already expired.
  if (now >= a.expires_at) return std::unexpected(rejection(CellAssignmentRejection::expired_cell_assignment));

  // Byte order, a proper prefix being smaller: what std::string_view compares.
  if (std::string_view(a.protocol_min) > kCellProtocolVersion || std::string_view(a.protocol_max) < kCellProtocolVersion)
    return std::unexpected(contract("Cell protocol 1.0 is not supported by the assignment"));

  auto key_text = discovery.signing_keys.find(a.signer_key_id);
  if (key_text == discovery.signing_keys.end())
    return std::unexpected(rejection(CellAssignmentRejection::unknown_cell_signing_key));
  // The conditions below depend on their order: the point check reads 32 bytes from the key, so it
  // may run only after decoding succeeded and libsodium is ready.
  auto key = decode_public_key_b64(key_text->second);
  // A key must be a canonical point of the main subgroup: a small-order key would let anyone
  // produce signatures that verify.
  if (!key || !sodium_ready() || crypto_core_ed25519_is_valid_point(key->data()) != 1)
    return std::unexpected(rejection(CellAssignmentRejection::invalid_cell_signing_key));

  // The prefix is tested before substr, which throws when the start lies beyond the end of the
  // text.
  std::string_view signature_text = a.signature;
  if (signature_text.size() < kSignaturePrefix.size() || !signature_text.starts_with(kSignaturePrefix))
    return std::unexpected(rejection(CellAssignmentRejection::invalid_cell_signature));
  auto signature = decode_signature_b64(signature_text.substr(kSignaturePrefix.size()));
  if (!signature) return std::unexpected(rejection(CellAssignmentRejection::invalid_cell_signature));

  // The text is rebuilt from the parsed fields and not taken from the received bytes, so member
  // order and spacing on arrival do not matter. Invalid UTF-8 comes to light only here, and counts
  // as a contract failure.
  auto message = canonical_assignment_bytes(a);
  if (!message) return std::unexpected(contract(message.error()));

  // RFC 8032 verification; libsodium refuses a non-canonical scalar and small-order commitments.
  if (crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(message->data()),
                                  message->size(), key->data()) != 0)
    return std::unexpected(rejection(CellAssignmentRejection::invalid_cell_signature));
  return discovery;
}

}  // namespace quelby::cell
