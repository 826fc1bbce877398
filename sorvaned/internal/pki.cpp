/*
 * Converts Nebula certificates and keys between PEM text, protobuf bytes and structs, and checks
 * that a node certificate, its CA and its private key belong together. Reading goes from PEM
 * blocks through strict base64 to a field-by-field decoder, and writing takes the same path
 * backwards. Signatures and fingerprints are computed over a fresh encoding of the decoded struct,
 * not over the bytes received. The encoder's field order and its choice of omitted values are
 * therefore part of the contract: change either and existing signatures and fingerprints stop
 * matching. No state is kept between calls, and failures come back as values that carry a message.
 */
#include "sorvaned/internal/pki.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>

#include "platform/hex.hpp"

namespace quelby::sorvaned {
namespace {

// These banners are compared exactly with the text between "BEGIN " and the closing dashes, so
// case and spacing matter.
constexpr std::string_view certificate_banner = "NEBULA CERTIFICATE";
constexpr std::string_view x25519_private_banner = "NEBULA X25519 PRIVATE KEY";
constexpr std::string_view x25519_public_banner = "NEBULA X25519 PUBLIC KEY";
constexpr std::string_view p256_private_banner = "NEBULA ECDSA P256 PRIVATE KEY";
// A certificate far larger than any real one is refused before decoding.
constexpr size_t max_certificate_bytes = 64 * 1024;

std::string hex(std::string_view bytes) {
  return platform::to_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// ---- protobuf wire form ----

void put_varint(std::string& out, uint64_t value) {
  // Seven bits go out at a time, lowest first, with the top bit marking that more follow. 300
  // becomes 0xAC 0x02: 300 & 0x7F is 0x2C, plus the marker, then 300 >> 7 is 2. Zero still yields
  // one byte.
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// The field number sits above three bits of wire type: field 2 with wire 2 gives 0x12. Field 100
// with wire 0 gives 800, which needs two bytes, 0xA0 0x06.
void put_tag(std::string& out, uint32_t field, uint32_t wire) { put_varint(out, (uint64_t{field} << 3) | wire); }

// An empty value is left out entirely, tag included. Callers that must keep an empty value, such
// as a group name or the details message, write the tag and length themselves.
void put_bytes(std::string& out, uint32_t field, std::string_view bytes) {
  if (bytes.empty()) return;
  put_tag(out, field, 2);
  put_varint(out, bytes.size());
  out.append(bytes);
}

uint32_t ipv4_value(const IpAddress& a) {
  return (uint32_t{a.bytes[0]} << 24) | (uint32_t{a.bytes[1]} << 16) | (uint32_t{a.bytes[2]} << 8) | a.bytes[3];
}

// The length must lie in 0 to 32. For 24 the 64-bit constant shifts left by 8 to 0xFFFFFFFF00, and
// the cast drops the upper bits to leave 0xFFFFFF00.
uint32_t mask_value(int length) { return length == 0 ? 0 : static_cast<uint32_t>(0xFFFFFFFFull << (32 - length)); }

// Address and mask alternate inside one length-delimited field, so two prefixes make four varints
// under a single tag.
void put_prefixes(std::string& out, uint32_t field, const std::vector<IpPrefix>& prefixes) {
  if (prefixes.empty()) return;
  std::string packed;
  for (const auto& p : prefixes) {
    put_varint(packed, ipv4_value(p.address));
    put_varint(packed, mask_value(p.length));
  }
  put_bytes(out, field, packed);
}

// A cursor over borrowed bytes: views returned by bytes() point into data, which has to outlive
// them. pos never passes data.size(), and that keeps the data.size() - pos subtractions below from
// wrapping. After a failed read pos may already have moved, so callers give up and do not retry.
struct Reader {
  std::string_view data;
  size_t pos = 0;

  bool done() const { return pos >= data.size(); }
  std::optional<uint64_t> varint() {
    uint64_t value = 0;
    // The shift takes the values 0, 7 and so on up to 63, so at most ten bytes are read. If the
    // tenth still has its marker bit set, the loop ends and the read fails.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= data.size()) return std::nullopt;
      auto byte = static_cast<uint8_t>(data[pos++]);
      value |= uint64_t{byte & 0x7Fu} << shift;
      if (!(byte & 0x80)) return value;
    }
    return std::nullopt;
  }
  std::optional<std::string_view> bytes() {
    auto length = varint();
    // The length is compared with what remains instead of adding it to pos, because a huge length
    // could overflow that sum and pass the test.
    if (!length || *length > data.size() - pos) return std::nullopt;
    auto out = data.substr(pos, *length);
    pos += *length;
    return out;
  }
  // Steps over a field the caller doesn't use. Wire 1 is a fixed eight bytes and wire 5 a fixed
  // four; other types, the old group markers among them, have no length to step by and count as
  // failure.
  bool skip(uint32_t wire) {
    switch (wire) {
      case 0: return varint().has_value();
      case 1:
        if (data.size() - pos < 8) return false;
        pos += 8;
        return true;
      case 2: return bytes().has_value();
      case 5:
        if (data.size() - pos < 4) return false;
        pos += 4;
        return true;
      default: return false;
    }
  }
};

// Reverses put_prefixes. Empty input gives an empty list, and each value has to fit 32 bits before
// the cast, or distinct inputs could decode to the same address.
Result<std::vector<IpPrefix>> decode_prefixes(std::string_view packed) {
  Reader r{packed};
  std::vector<uint32_t> values;
  while (!r.done()) {
    auto v = r.varint();
    if (!v || *v > 0xFFFFFFFFu) return fail("invalid packed integers");
    values.push_back(static_cast<uint32_t>(*v));
  }
  if (values.size() % 2 != 0) return fail("encoded IPs should be in pairs, an odd number was found");
  std::vector<IpPrefix> out;
  for (size_t i = 0; i < values.size(); i += 2) {
    uint32_t ip = values[i];
    uint32_t mask = values[i + 1];
    int length = 0;
    while (length < 32 && (mask & (0x80000000u >> length))) ++length;
    // The loop counted the leading one bits, and rebuilding the mask from that count proves
    // nothing else was set. 0xFFFFFF00 gives 24 and matches; 0xFF00FF00 gives 8, whose mask is
    // 0xFF000000, so it is refused. Without this, a mask with gaps would be stored as a different
    // network.
    if (mask != mask_value(length)) return fail("invalid network mask");
    IpPrefix p;
    p.address.bytes[0] = static_cast<uint8_t>(ip >> 24);
    p.address.bytes[1] = static_cast<uint8_t>(ip >> 16);
    p.address.bytes[2] = static_cast<uint8_t>(ip >> 8);
    p.address.bytes[3] = static_cast<uint8_t>(ip);
    p.length = length;
    out.push_back(p);
  }
  return out;
}

// Fields may arrive in any order. A repeated single value overwrites the earlier one, while
// networks and groups accumulate. Unknown fields are skipped and not stored, so they do not
// reappear when the struct is encoded again.
Result<CertificateDetails> decode_details(std::string_view bytes) {
  CertificateDetails d;
  Reader r{bytes};
  while (!r.done()) {
    auto tag = r.varint();
    if (!tag) return fail("truncated certificate details");
    uint32_t field = static_cast<uint32_t>(*tag >> 3);
    uint32_t wire = static_cast<uint32_t>(*tag & 7);
    // These two helpers tie the read to the wire type, so a known field with the wrong type is an
    // error here instead of being skipped like an unknown one.
    auto want_bytes = [&]() -> std::optional<std::string_view> { return wire == 2 ? r.bytes() : std::nullopt; };
    auto want_varint = [&]() -> std::optional<uint64_t> { return wire == 0 ? r.varint() : std::nullopt; };
    switch (field) {
      case 1: {
        auto v = want_bytes();
        if (!v) return fail("invalid certificate name");
        d.name = *v;
        break;
      }
      case 2:
      case 3: {
        auto v = want_bytes();
        if (!v) return fail("invalid certificate networks");
        auto prefixes = decode_prefixes(*v);
        if (!prefixes) return fail(prefixes.error());
        auto& target = field == 2 ? d.ips : d.subnets;
        // Appending lets a list that was split over several occurrences of the field come back
        // whole.
        target.insert(target.end(), prefixes->begin(), prefixes->end());
        break;
      }
      case 4: {
        auto v = want_bytes();
        if (!v) return fail("invalid certificate group");
        d.groups.emplace_back(*v);
        break;
      }
      case 5:
      case 6: {
        auto v = want_varint();
        if (!v) return fail("invalid certificate time");
        (field == 5 ? d.not_before : d.not_after) = static_cast<int64_t>(*v);
        break;
      }
      case 7: {
        auto v = want_bytes();
        if (!v) return fail("invalid certificate public key");
        d.public_key = *v;
        break;
      }
      case 8: {
        auto v = want_varint();
        if (!v) return fail("invalid certificate CA flag");
        d.is_ca = *v != 0;
        break;
      }
      case 9: {
        auto v = want_bytes();
        if (!v) return fail("invalid certificate issuer");
        d.issuer = *v;
        break;
      }
      case 100: {
        auto v = want_varint();
        if (!v || *v > 0xFFFFFFFFu) return fail("invalid certificate curve");
        d.curve = static_cast<uint32_t>(*v);
        break;
      }
      default:
        if (!r.skip(wire)) return fail("truncated certificate details");
    }
  }
  return d;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::optional<std::string> decode_base64(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    clean += c;
  }
  // Base64 comes in groups of four characters, and the output size below relies on that.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here. "TQ==" returns
  // 3; two padding characters leave the single byte "M".
  size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string encode_base64(std::string_view bytes) {
  // The extra byte is for the terminating NUL that EVP_EncodeBlock writes but does not count. For
  // 32 bytes the buffer is 45 long and is then resized to 44.
  std::string out(((bytes.size() + 2) / 3) * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

// Gives the exact bytes that check_signature verifies. Fields go out in ascending number, and
// empty or zero values are omitted, so equal details always encode equally.
std::string encode_details(const CertificateDetails& d) {
  std::string out;
  put_bytes(out, 1, d.name);
  put_prefixes(out, 2, d.ips);
  put_prefixes(out, 3, d.subnets);
  // Written without put_bytes, which would drop an empty group name and so change the number of
  // groups and the signed bytes.
  for (const auto& g : d.groups) {
    put_tag(out, 4, 2);
    put_varint(out, g.size());
    out += g;
  }
  if (d.not_before != 0) {
    put_tag(out, 5, 0);
    // A negative time passes through the unsigned cast as a ten-byte varint, and the cast in
    // decode_details restores it.
    put_varint(out, static_cast<uint64_t>(d.not_before));
  }
  if (d.not_after != 0) {
    put_tag(out, 6, 0);
    put_varint(out, static_cast<uint64_t>(d.not_after));
  }
  put_bytes(out, 7, d.public_key);
  if (d.is_ca) {
    put_tag(out, 8, 0);
    put_varint(out, 1);
  }
  put_bytes(out, 9, d.issuer);
  if (d.curve != 0) {
    put_tag(out, 100, 0);
    put_varint(out, d.curve);
  }
  return out;
}

std::string encode_certificate(const Certificate& c) {
  std::string out;
  std::string details = encode_details(c.details);
  // The details tag is written even when the details encode to nothing, because decode_certificate
  // refuses input without it.
  put_tag(out, 1, 2);
  put_varint(out, details.size());
  out += details;
  put_bytes(out, 2, c.signature);
  return out;
}

// Unlike in decode_details, field 1 or 2 with an unexpected wire type is skipped as unknown. A
// second details field replaces the first completely and is not merged with it.
Result<Certificate> decode_certificate(std::string_view bytes) {
  if (bytes.size() > max_certificate_bytes) return fail("certificate is too large");
  Reader r{bytes};
  Certificate c;
  bool has_details = false;
  while (!r.done()) {
    auto tag = r.varint();
    if (!tag) return fail("truncated certificate");
    uint32_t field = static_cast<uint32_t>(*tag >> 3);
    uint32_t wire = static_cast<uint32_t>(*tag & 7);
    if ((field == 1 || field == 2) && wire == 2) {
      auto v = r.bytes();
      if (!v) return fail("truncated certificate");
      if (field == 1) {
        auto details = decode_details(*v);
        if (!details) return fail(details.error());
        c.details = std::move(*details);
        has_details = true;
      } else {
        c.signature = *v;
      }
    } else if (!r.skip(wire)) {
      return fail("truncated certificate");
    }
  }
  // A signature alone, or empty input, ends the loop normally, so the absence of details has to be
  // checked separately.
  if (!has_details) return fail("encoded Details was nil");
  return c;
}

// SHA-256 over the whole re-encoded certificate, signature included. A node certificate names its
// CA by this digest, so any change in the encoding would break the issuer comparison in
// verify_identity.
std::string Certificate::fingerprint() const {
  std::string bytes = encode_certificate(*this);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hex(std::string_view(reinterpret_cast<char*>(digest), sizeof(digest)));
}

std::string Certificate::issuer_hex() const { return hex(details.issuer); }

// Verifies an Ed25519 signature over encode_details, which leaves out the signature itself.
// Another curve or a wrong length gives false before any OpenSSL call, as do failures inside
// OpenSSL, so callers can't tell these cases from a bad signature.
bool Certificate::check_signature(std::string_view ca_public_key) const {
  if (details.curve != curve_25519 || ca_public_key.size() != 32 || signature.size() != 64) return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(ca_public_key.data()), 32),
              EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so the digest argument has to stay null, and the message must be
  // passed in one call below.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  std::string message = encode_details(details);
  // The result can be 0 or negative on failure, so comparing with 1 matters: a plain truth test
  // would take an error for a valid signature.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// The key format depends on the certificate: a CA needs a 64-byte signing key, a node a 32-byte
// X25519 key. Success means that the key's public half equals the one in the certificate.
Status Certificate::verify_private_key(uint32_t curve, std::string_view private_key) const {
  if (curve != details.curve) return fail("curve in cert and private key supplied don't match");
  if (details.is_ca) {
    // A CA's key is an Ed25519 signing key: the seed and the public key.
    if (private_key.size() != 64) return fail("key was not 64 bytes, is invalid ed25519 private key");
    if (private_key.substr(32) != details.public_key) return fail("public key in cert and private key supplied don't match");
    return {};
  }
  if (curve != curve_25519) return fail("invalid curve");
  if (private_key.size() != 32) return fail("key was not 32 bytes, is invalid X25519 private key");
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                           reinterpret_cast<const unsigned char*>(private_key.data()), 32),
              EVP_PKEY_free);
  // The node key holds no public half, so it is derived from the private bytes and then compared.
  unsigned char pub[32];
  size_t length = sizeof(pub);
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub, &length) != 1 || length != 32) {
    return fail("invalid X25519 private key");
  }
  if (std::string_view(reinterpret_cast<char*>(pub), 32) != details.public_key) {
    return fail("public key in cert and private key supplied don't match");
  }
  return {};
}

// not_after is read as seconds since the Unix epoch.
std::chrono::system_clock::time_point Certificate::expires_at() const {
  return std::chrono::system_clock::time_point(std::chrono::seconds(details.not_after));
}

namespace {

constexpr std::string_view pem_begin = "-----BEGIN ";
constexpr std::string_view pem_end = "-----END ";
constexpr std::string_view pem_dashes = "-----";
// A trust bundle holds a few CAs; far more blocks than that is not one.
constexpr size_t max_pem_blocks = 256;

bool base64_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

// Accepts more whitespace than trimmed_line strips: a line with just a form feed is passed over
// between blocks, but inside a block it is refused as not base64.
bool blank(std::string_view line) { return line.find_first_not_of(" \t\r\v\f") == std::string_view::npos; }

// The line without the line end and the trailing spaces and tabs a PEM line may carry.
std::string_view trimmed_line(std::string_view line) {
  // Leading spaces are kept on purpose of strictness: an indented BEGIN line is not recognised and
  // gets its own error in read_pem_blocks.
  auto last = line.find_last_not_of(" \t\r");
  return last == std::string_view::npos ? std::string_view() : line.substr(0, last + 1);
}

// The type of a "-----BEGIN TYPE-----" line; none for any other line.
std::optional<std::string_view> begin_type(std::string_view line) {
  if (!line.starts_with(pem_begin) || !line.ends_with(pem_dashes)) return std::nullopt;
  // Requires at least one character of type, which makes the front() and back() calls below valid.
  // "-----BEGIN -----" is 16 characters long and 17 are needed.
  if (line.size() < pem_begin.size() + pem_dashes.size() + 1) return std::nullopt;
  auto type = line.substr(pem_begin.size(), line.size() - pem_begin.size() - pem_dashes.size());
  for (char c : type) {
    if (c < 0x20 || c > 0x7e || c == '-') return std::nullopt;
  }
  if (type.front() == ' ' || type.back() == ' ') return std::nullopt;
  return type;
}

// The base64 body decoded, when it is in the one canonical form its own encoding gives.
std::optional<std::string> decode_canonical_base64(std::string_view body) {
  auto decoded = decode_base64(body);
  // Several texts can decode to the same bytes: "TQ==" and "TR==" both give "M", because the spare
  // low bits are ignored. Encoding again yields "TQ==", so the second form is refused.
  if (!decoded || encode_base64(*decoded) != body) return std::nullopt;
  return decoded;
}

}  // namespace

// Works line by line, with type as the state: set while inside a block, empty between blocks. Text
// outside blocks, other than blank lines, is an error. Input without blocks succeeds with an empty
// list, so callers have to check for that. The first error discards the blocks read so far.
Result<std::vector<PemBlock>> read_pem_blocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  std::optional<std::string> type;
  std::string body;
  size_t line_number = 0;
  size_t at = 0;
  while (at < text.size()) {
    auto line_end = text.find('\n', at);
    std::string_view raw = text.substr(at, line_end == std::string_view::npos ? std::string_view::npos : line_end - at);
    // The last line may lack a newline; moving to the end of the text then stops the loop.
    at = line_end == std::string_view::npos ? text.size() : line_end + 1;
    ++line_number;
    std::string_view line = trimmed_line(raw);
    std::string where = " (line " + std::to_string(line_number) + ")";
    if (!type) {
      if (blank(raw)) continue;
      auto begun = begin_type(line);
      if (!begun) {
        if (raw.find(pem_begin) != std::string_view::npos) return fail("PEM BEGIN line does not start a line" + where);
        return fail("PEM text holds something other than blocks" + where);
      }
      // Checked before a block is opened, so exactly max_pem_blocks are accepted and the next
      // BEGIN fails.
      if (blocks.size() >= max_pem_blocks) return fail("PEM text holds too many blocks");
      type = std::string(*begun);
      body.clear();
      continue;
    }
    // Tested before the base64 check, which would otherwise refuse the END line for its dashes.
    if (line.starts_with(pem_end)) {
      if (line != std::string(pem_end) + *type + std::string(pem_dashes)) return fail("PEM END line does not match its BEGIN" + where);
      auto decoded = decode_canonical_base64(body);
      if (!decoded) return fail("PEM block " + *type + " does not decode" + where);
      blocks.push_back(PemBlock{std::move(*type), std::move(*decoded)});
      // Moving the string out leaves the optional engaged, so without this reset the next line
      // would be read as part of the finished block.
      type.reset();
      continue;
    }
    if (line.empty()) return fail("PEM block holds a blank line or headers" + where);
    for (char c : line) {
      if (!base64_character(c)) return fail("PEM block holds headers or text that is not base64" + where);
    }
    body += line;
  }
  if (type) return fail("PEM block " + *type + " has no END line");
  return blocks;
}

std::string encode_pem(std::string_view type, std::string_view bytes) {
  std::string body = encode_base64(bytes);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  // Breaks the body at 64 characters: a 32-byte key fits on one line of 44, while 64 bytes make 88
  // characters, split into 64 and 24. An empty body adds no line.
  for (size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  return out + "-----END " + std::string(type) + "-----\n";
}

// All or nothing: one foreign banner or undecodable certificate fails the whole text. A successful
// result holds at least one certificate, which verify_identity relies on when it takes the first.
Result<std::vector<Certificate>> parse_certificates_pem(std::string_view text) {
  auto blocks = read_pem_blocks(text);
  if (!blocks) return fail(blocks.error());
  if (blocks->empty()) return fail("input did not contain a valid PEM encoded block");
  std::vector<Certificate> certificates;
  for (const auto& block : *blocks) {
    if (block.type != certificate_banner) return fail("bytes did not contain a proper nebula certificate banner");
    auto certificate = decode_certificate(block.bytes);
    if (!certificate) return fail(certificate.error());
    certificates.push_back(std::move(*certificate));
  }
  return certificates;
}

Result<Certificate> parse_certificate_pem(std::string_view text) {
  auto certificates = parse_certificates_pem(text);
  if (!certificates) return fail(certificates.error());
  if (certificates->size() != 1) return fail("PEM text holds more than the one certificate expected");
  return std::move(certificates->front());
}

std::string certificates_pem(const std::vector<Certificate>& certificates) {
  std::string out;
  for (const auto& c : certificates) out += encode_pem(certificate_banner, encode_certificate(c));
  return out;
}

// Decoding and encoding again removes differences in blank lines, line width and field order, so
// texts that hold the same certificates in the same order come out identical.
Result<std::string> canonical_certificates_pem(std::string_view text) {
  auto certificates = parse_certificates_pem(text);
  if (!certificates) return fail(certificates.error());
  return certificates_pem(*certificates);
}

// The banner decides the curve. An X25519 key is checked for its 32 bytes here, which
// public_key_pem depends on; a P256 key is recognised, but the functions here that go on to use a
// key refuse that curve.
Result<PrivateKey> parse_private_key_pem(std::string_view text) {
  auto blocks = read_pem_blocks(text);
  if (!blocks) return fail(blocks.error());
  if (blocks->empty()) return fail("input did not contain a valid PEM encoded block");
  if (blocks->size() != 1) return fail("PEM text holds more than the one key expected");
  const PemBlock& block = blocks->front();
  PrivateKey key;
  key.bytes = block.bytes;
  if (block.type == x25519_private_banner) {
    key.curve = curve_25519;
    if (key.bytes.size() != 32) return fail("key was not 32 bytes, is invalid X25519 private key");
  } else if (block.type == p256_private_banner) {
    key.curve = curve_p256;
  } else {
    return fail("bytes did not contain a proper nebula private key banner");
  }
  return key;
}

Result<NodeKey> new_node_key() {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr),
                                                                   EVP_PKEY_CTX_free);
  // With raw null, EVP_PKEY_keygen allocates the key, and ownership passes to the smart pointer
  // right after this check.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return fail("generate node key: the random source failed");
  }
  PkeyPtr key(raw, EVP_PKEY_free);
  unsigned char pub[32];
  unsigned char priv[32];
  // These lengths go in as buffer sizes and come back as the number of bytes written, which sets
  // the size of the views encoded below.
  size_t pub_length = sizeof(pub);
  size_t priv_length = sizeof(priv);
  if (EVP_PKEY_get_raw_public_key(key.get(), pub, &pub_length) != 1 ||
      EVP_PKEY_get_raw_private_key(key.get(), priv, &priv_length) != 1) {
    return fail("generate node key: the key could not be read");
  }
  NodeKey out;
  out.public_pem = encode_pem(x25519_public_banner, std::string_view(reinterpret_cast<char*>(pub), pub_length));
  out.private_pem = encode_pem(x25519_private_banner, std::string_view(reinterpret_cast<char*>(priv), priv_length));
  // A plain memset on a buffer that is about to go out of scope may be optimised away; this call
  // is not. It clears the local array, while private_pem still carries the key to the caller.
  OPENSSL_cleanse(priv, sizeof(priv));
  return out;
}

// Recomputes the public half from the private key, so the public PEM need not be stored beside it.
Result<std::string> public_key_pem(std::string_view private_key_pem) {
  auto key = parse_private_key_pem(private_key_pem);
  if (!key) return fail(key.error());
  if (key->curve != curve_25519) return fail("only X25519 node keys are made here");
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(key->bytes.data()), key->bytes.size()),
               EVP_PKEY_free);
  unsigned char pub[32];
  size_t length = sizeof(pub);
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pub, &length) != 1 || length != sizeof(pub)) {
    return fail("invalid X25519 private key");
  }
  return encode_pem(x25519_public_banner, std::string_view(reinterpret_cast<char*>(pub), length));
}

// Parses all three inputs before comparing anything, and wraps each error with the input it came
// from. The checks then run from issuer to signature to key, and the first failure is returned.
Status verify_identity(std::string_view ca_pem, std::string_view certificate_pem, std::string_view key_pem) {
  auto bundle = parse_certificates_pem(ca_pem);
  if (!bundle) return fail(wrap("parse CA certificate", bundle.error()));
  // The issuer is compared with the first certificate in the bundle, though every block in it has
  // to parse.
  const Certificate& ca = bundle->front();
  auto node = parse_certificate_pem(certificate_pem);
  if (!node) return fail(wrap("parse node certificate", node.error()));
  auto key = parse_private_key_pem(key_pem);
  if (!key) return fail(wrap("parse node private key", key.error()));
  const Certificate& cert = *node;
  if (cert.details.issuer.empty()) return fail("node certificate has no issuer");
  // issuer holds raw digest bytes, so both sides are compared as hex. A mismatch is reported here
  // as a different CA, before the signature check could call it merely invalid.
  if (cert.issuer_hex() != ca.fingerprint()) return fail("node certificate was signed by a different CA");
  if (!cert.check_signature(ca.details.public_key)) return fail("node certificate signature is invalid");
  if (auto match = cert.verify_private_key(key->curve, key->bytes); !match) {
    return fail(wrap("node certificate and private key do not match", match.error()));
  }
  return {};
}

}  // namespace quelby::sorvaned
