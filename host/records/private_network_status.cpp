/*
 * Turns a status file on disk into a checked record or one coded error.
 * read_checked_sorvane_status runs the whole path: size lookup, capped read, JSON reading by the
 * schema, then the value rules, and the first failure ends it. Failures to look at or read the
 * file go through unavailable(), while size, form and rule failures go through invalid(), so
 * callers can tell them apart by code. read_sorvane_projection alone proves only the form; the
 * values are not judged until check_sorvane_projection runs.
 */
#include "host/records/private_network_status.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "platform/error.hpp"
#include "platform/files.hpp"

namespace quelby::records {

namespace {

// Matched as whole strings, not as a range: "1.12.1" is refused although "1.12.0" passes. A
// further engine version has to be listed here before its status is accepted.
constexpr std::array<std::string_view, 2> kApprovedEngineVersions{"1.10.3", "1.12.0"};
constexpr std::array<std::string_view, 5> kPathWords{"direct", "unknown", "disconnected", "quelby-relay",
                                                     "customer-relay"};
// Has to stay one of kPathWords, or the path check would refuse it before the local-only rule
// could give its own message.
constexpr std::string_view kCloudRelay = "quelby-relay";

SorvaneStatusError invalid(std::string message) {
  return SorvaneStatusError{std::string(kSorvaneStatusInvalid), std::move(message)};
}

SorvaneStatusError unavailable(const platform::OsError& error) {
  return SorvaneStatusError{std::string(kSorvaneStatusUnavailable), "Sorvane status is unavailable: " + error.text()};
}

SorvaneStatusError too_large() { return invalid("Sorvane status exceeded 64 KiB"); }

template <std::size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

const foundation::RecordSchema<SorvaneProjection>& json_schema(std::type_identity<SorvaneProjection>) {
  using foundation::field;
  // Built once, on the first call. The engine version is deliberately not required here, so a
  // status without it gets past the reader and is refused by check_sorvane_projection with the
  // runtime message, not as a missing field.
  static const foundation::RecordSchema<SorvaneProjection> schema =
      foundation::RecordSchema<SorvaneProjection>{
          "SorvaneProjection",
          {
              field("schema_version", &SorvaneProjection::schema_version).required(),
              field("backend", &SorvaneProjection::backend).required(),
              field("connected", &SorvaneProjection::connected).required(),
              field("address", &SorvaneProjection::address).required(),
              field("mode", &SorvaneProjection::mode).required(),
              field("certificate_expires_at", &SorvaneProjection::certificate_expires_at),
              field("path", &SorvaneProjection::path),
              field("relay_id", &SorvaneProjection::relay_id),
              field("controller_ready", &SorvaneProjection::controller_ready),
              field("lighthouse_ready", &SorvaneProjection::lighthouse_ready),
              field("profile_generation", &SorvaneProjection::profile_generation),
              field("peer_paths", &SorvaneProjection::peer_paths),
              field("sorvane_version", &SorvaneProjection::sorvane_version),
              field(std::string(kSorvaneEngineVersionKey), &SorvaneProjection::nebula_version),
          }}
          .object_only();
  return schema;
}

std::expected<SorvaneProjection, std::string> read_sorvane_projection(std::string_view text) {
  return foundation::read_json_text<SorvaneProjection>(text);
}

bool is_dotted_ipv4(std::string_view text) {
  if (text.empty() || text.size() > 15) return false;
  int parts = 0;
  std::size_t pos = 0;
  for (;;) {
    std::size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
      // Stopping at the fourth digit keeps value at 9999 or less, so it cannot overflow however
      // long the run of digits is.
      if (pos - start > 3) return false;
    }
    std::size_t digits = pos - start;
    // A lone "0" passes because digits is 1, while "064" is refused for its leading zero. No
    // digits at all covers "1..2" and a text ending in a dot.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    ++parts;
    if (pos == text.size()) return parts == 4;
    if (text[pos] != '.' || parts == 4) return false;
    ++pos;
  }
}

std::expected<void, SorvaneStatusError> check_sorvane_projection(const SorvaneProjection& status) {
  if (status.schema_version != 1 || status.backend != "sorvane")
    return std::unexpected(invalid("Sorvane status uses an unsupported schema"));
  if (!is_dotted_ipv4(status.address)) return std::unexpected(invalid("Sorvane status contains an invalid address"));
  if (status.mode != "hybrid" && status.mode != "local-only")
    return std::unexpected(invalid("Sorvane status contains an invalid mode"));
  if (!status.nebula_version || !is_one_of(*status.nebula_version, kApprovedEngineVersions))
    return std::unexpected(
        invalid("Sorvane status does not report the approved " + std::string(kSorvaneEngineName) + " runtime"));
  if (status.path && !is_one_of(*status.path, kPathWords))
    return std::unexpected(invalid("Sorvane status contains an invalid path"));
  // An absent path compares unequal to the relay word, so a local-only status without a path
  // passes.
  if (status.mode == "local-only" && status.path == kCloudRelay)
    return std::unexpected(invalid("Local-only Sorvane status reported a prohibited cloud relay"));
  return {};
}

std::expected<SorvaneProjection, SorvaneStatusError> read_checked_sorvane_status(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(unavailable(platform::os_error_from_errno(ec.value())));
  // Exactly 65536 bytes is still accepted.
  if (size > kSorvaneStatusMaxBytes) return std::unexpected(too_large());
  // The size seen above may be stale by the time the file is read; the cap holds on the read itself.
  // The daemon writes the file as root into its protected folder: a file another account put there
  // (a folder left open, a link) is never what it says.
  auto text = platform::read_file_capped(path, kSorvaneStatusMaxBytes, platform::Links::refuse, platform::Owners::own_or_root);
  if (!text) {
    // Gives the same error as the early size check, so the caller sees no difference in which step
    // noticed the size.
    if (text.error().code == platform::file_error::file_too_large) return std::unexpected(too_large());
    return std::unexpected(unavailable(text.error()));
  }
  auto status = read_sorvane_projection(*text);
  if (!status) return std::unexpected(invalid("Sorvane status is invalid: " + status.error()));
  if (auto checked = check_sorvane_projection(*status); !checked) return std::unexpected(checked.error());
  return std::move(*status);
}

}  // namespace quelby::records
