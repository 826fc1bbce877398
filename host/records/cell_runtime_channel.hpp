// The Cell runtime's release channel as the host daemon answers it (mode, offer, signed floor,
// update policy), the package metadata of a Cell runtime release, and the checks of the signed
// floor and of a package against its offer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/foundation/json_record.hpp"

namespace quelby::records {

inline constexpr std::string_view kCellRuntimePack = "k2k-host-runtime-cell-windows";
inline constexpr std::string_view kCellRuntimePlatform = "windows-x86_64";
// What this host serves: the coordinator schema version and the pack contract.
inline constexpr std::string_view kCellCoordinatorSchemaVersion = "2026-07-22.2";
inline constexpr std::uint64_t kCellPackContract = 1;
// A floor body or signature longer than this is ignored without being verified.
inline constexpr std::size_t kMaxFloorFieldBytes = 16384;

struct CellPackageManifest {
  std::string release;
  std::string archive;
  std::string archive_sha256;
  std::string manifest_sha256;
  std::string python_sha256;
  std::string coordinator_revision;
  std::string coordinator_schema_version;
  std::string code_signing;
  std::string team_id;
  std::string platform;
  std::optional<std::uint64_t> sequence;
  std::optional<std::uint64_t> pack_contract;
  std::optional<std::uint64_t> release_level;
  std::optional<std::uint64_t> min_release_level;
  bool operator==(const CellPackageManifest&) const = default;
};

struct Offer {
  std::string artifact;
  std::string release;
  std::uint64_t sequence = 0;
  std::string coordinator_revision;
  std::string coordinator_schema_version;
  std::uint64_t release_level = 0;
  std::uint64_t min_release_level = 0;
  std::uint64_t pack_contract = 0;
  nlohmann::json catalog;  // null when the offer carries none
  bool operator==(const Offer&) const = default;
};

struct SignedFloor {
  std::string body;       // the exact signed text
  std::string signature;  // minisign text, or its standard base64
  bool operator==(const SignedFloor&) const = default;
};

struct ChannelAnswer {
  std::string mode;
  std::string global_revision;
  std::string reason;
  std::optional<Offer> offer;
  std::optional<SignedFloor> floor;
  std::optional<nlohmann::json> update_policy;  // held unparsed; never a JSON null
  bool operator==(const ChannelAnswer&) const = default;
};

const foundation::RecordSchema<CellPackageManifest>& json_schema(std::type_identity<CellPackageManifest>);
const foundation::RecordSchema<Offer>& json_schema(std::type_identity<Offer>);
const foundation::RecordSchema<SignedFloor>& json_schema(std::type_identity<SignedFloor>);
const foundation::RecordSchema<ChannelAnswer>& json_schema(std::type_identity<ChannelAnswer>);

std::expected<CellPackageManifest, std::string> cell_package_manifest_from_value(const nlohmann::json& value);
std::expected<Offer, std::string> offer_from_value(const nlohmann::json& value);
std::expected<SignedFloor, std::string> signed_floor_from_value(const nlohmann::json& value);
std::expected<ChannelAnswer, std::string> channel_answer_from_value(const nlohmann::json& value);

// "/cell-runtime/offer?schema=2026-07-22.2&contract=1", the daemon pipe's request target.
std::string cell_runtime_offer_target();
// The answer of that request: only a 200 whose body is a JSON object that reads; anything else is
// no answer.
std::optional<ChannelAnswer> channel_answer_from_reply(int status, std::string_view body);

// ---- the offer's own checks ----------------------------------------------------------------------

// The release the host runs now, as far as an offer is judged against it.
struct RunningCellRelease {
  std::string release;
  std::uint64_t sequence = 0;
  std::uint64_t release_level = 0;
  std::uint64_t min_release_level = 0;
};

struct OfferContext {
  std::string_view pack = kCellRuntimePack;
  std::string mode;
  std::vector<std::string> refused_releases;
  std::optional<RunningCellRelease> running;
  std::uint64_t floor_sequence = 0;
  std::uint64_t disk_min_level = 0;
  // The follow loop also waits between switches and after failed attempts.
  bool follow_loop = false;
  std::optional<std::uint64_t> last_switch_at;
  std::optional<std::uint64_t> last_attempt_at;
  std::uint64_t attempt_backoff_seconds = 0;
  std::uint64_t now = 0;
};

// A follow loop switches releases at most this often.
inline constexpr std::uint64_t kMinSecondsBetweenSwitches = 1800;

// Every check of an offer that does not need its catalog, in order; the refusal is one reason
// word: "offer_malformed", "host_update_required", "wrong_platform", "below_floor",
// "floor_crossing", "level_guard", "not_monotonic", "previously_rejected" or "rate_limited".
// The spacing ("rate_limited") does not hold back a running release below the floor, and a stored
// time later than `now` counts as `now`.
std::expected<void, std::string> check_offer_fields(const Offer& offer, const OfferContext& context);
// The package object of the offer's checked catalog entry names the offered release
// (else the reason is "catalog_mismatch").
bool package_agrees_with_offer(const nlohmann::json& package, const Offer& offer);

// ---- update policy ------------------------------------------------------------------------------

enum class UpdateWindowMode { quiet_or_window, window, anytime };

struct UpdateWindow {
  UpdateWindowMode mode = UpdateWindowMode::quiet_or_window;
  std::uint32_t start_minutes = 60;  // minutes after midnight
  std::uint32_t end_minutes = 300;
  std::optional<std::string> tz;
  std::uint64_t quiet_minutes = 10;
  std::uint64_t force_hours = 168;
  bool operator==(const UpdateWindow&) const = default;
};

// The update window a policy value describes, with the reader's defaults and limits; none when it
// names no known mode, has a malformed start or end, or starts where it ends.
std::optional<UpdateWindow> parse_update_window(const nlohmann::json& value);
// The normalised policy kept in the runtime's target state (keys in byte order).
nlohmann::json update_policy_to_value(const UpdateWindow& window);

}  // namespace quelby::records
