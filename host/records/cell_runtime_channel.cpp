/*
 * Reads the release channel's records, judges whether an offered Cell runtime release may be
 * taken, and normalises the update policy. A reply passes through channel_answer_from_reply, which
 * parses the body and reads it by the field tables; the offer inside can then go to
 * check_offer_fields together with a context the caller fills in. The policy stays raw JSON in the
 * answer until parse_update_window turns it into an UpdateWindow, which update_policy_to_value
 * writes back with every default filled in. Nothing is remembered between calls, so clock readings
 * and earlier switches must come from the caller.
 */
#include "host/records/cell_runtime_channel.hpp"

#include <algorithm>

#include "host/foundation/minisign.hpp"
#include "host/foundation/unicode.hpp"
#include "host/records/cell_record_rules.hpp"

namespace quelby::records {

using foundation::field;
using foundation::RecordSchema;

namespace {

constexpr std::uint32_t kMinutesPerDay = 1440;

// Takes exactly HH:MM from 00:00 to 23:59, so "05:00" gives 300, while "5:00" and "24:00" give
// none.
std::optional<std::uint32_t> clock_minutes(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1; };
  int h1 = digit(0), h2 = digit(1), m1 = digit(3), m2 = digit(4);
  if (h1 < 0 || h2 < 0 || m1 < 0 || m2 < 0) return std::nullopt;
  int hour = h1 * 10 + h2, minute = m1 * 10 + m2;
  if (hour > 23 || minute > 59) return std::nullopt;
  return static_cast<std::uint32_t>(hour * 60 + minute);
}

// A missing or null member takes the default; anything but a well-formed time gives none.
std::optional<std::uint32_t> window_time(const nlohmann::json& window, const char* key, std::uint32_t fallback) {
  // On a value that is not an object, find answers end, so the fallback applies there too.
  auto at = window.find(key);
  if (at == window.end() || at->is_null()) return fallback;
  if (!at->is_string()) return std::nullopt;
  return clock_minutes(at->get_ref<const std::string&>());
}

// Accepts names shaped like "Europe/Paris" by their characters alone; whether such a zone exists
// is not looked up. A leading "/", ".." and "//" are ruled out, so the name cannot read as an
// absolute path or climb to a parent folder.
bool is_zone_name(const std::string& tz) {
  if (tz.empty() || tz.size() > 64 || tz.front() == '/' || tz.find("..") != std::string::npos ||
      tz.find("//") != std::string::npos)
    return false;
  return std::all_of(tz.begin(), tz.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '/' || c == '_';
  });
}

std::uint64_t bounded_count(const nlohmann::json& policy, const char* key, std::uint64_t fallback, std::uint64_t max) {
  auto at = policy.find(key);
  // Negative numbers, fractions and strings count as missing and take the fallback, whereas an
  // unsigned number out of range is pulled to the nearest limit: for quiet_minutes, 0 becomes 1
  // and 500 becomes 240.
  if (at == policy.end() || !at->is_number_unsigned()) return fallback;
  return std::clamp<std::uint64_t>(at->get<std::uint64_t>(), 1, max);
}

std::string clock_text(std::uint32_t minutes) {
  // The remainder keeps the hour below 24, so each position gets one decimal digit: 1439 gives 2,
  // 3, 5, 9 and thus "23:59".
  minutes %= kMinutesPerDay;
  std::string out = "00:00";
  out[0] = static_cast<char>('0' + minutes / 600);
  out[1] = static_cast<char>('0' + minutes / 60 % 10);
  out[3] = static_cast<char>('0' + minutes % 60 / 10);
  out[4] = static_cast<char>('0' + minutes % 10);
  return out;
}

}  // namespace

// The tag argument carries no data and only selects the overload for this record type. The table
// is a local static, built once on first use, so the returned reference stays valid for later
// calls.
const RecordSchema<CellPackageManifest>& json_schema(std::type_identity<CellPackageManifest>) {
  using P = CellPackageManifest;
  // Members without required() may be left out. The sequence, contract and level members are
  // optionals, so an absent one stays distinct from 0.
  static const RecordSchema<P> schema{"CellPackageManifest",
                                      {
                                          field("release", &P::release).required(),
                                          field("archive", &P::archive).required(),
                                          field("archive_sha256", &P::archive_sha256).required(),
                                          field("manifest_sha256", &P::manifest_sha256).required(),
                                          field("python_sha256", &P::python_sha256).required(),
                                          field("coordinator_revision", &P::coordinator_revision).required(),
                                          field("coordinator_schema_version", &P::coordinator_schema_version)
                                              .required(),
                                          field("code_signing", &P::code_signing).required(),
                                          field("team_id", &P::team_id).required(),
                                          field("platform", &P::platform),
                                          field("sequence", &P::sequence),
                                          field("pack_contract", &P::pack_contract),
                                          field("release_level", &P::release_level),
                                          field("min_release_level", &P::min_release_level),
                                      }};
  return schema;
}

const RecordSchema<Offer>& json_schema(std::type_identity<Offer>) {
  using O = Offer;
  // Only the catalog may be missing; the numbers that check_offer_fields compares must be present,
  // so an omitted level cannot pass as 0.
  static const RecordSchema<O> schema{"Offer",
                                      {
                                          field("artifact", &O::artifact).required(),
                                          field("release", &O::release).required(),
                                          field("sequence", &O::sequence).required(),
                                          field("coordinator_revision", &O::coordinator_revision).required(),
                                          field("coordinator_schema_version", &O::coordinator_schema_version)
                                              .required(),
                                          field("release_level", &O::release_level).required(),
                                          field("min_release_level", &O::min_release_level).required(),
                                          field("pack_contract", &O::pack_contract).required(),
                                          field("catalog", &O::catalog),
                                      }};
  return schema;
}

const RecordSchema<SignedFloor>& json_schema(std::type_identity<SignedFloor>) {
  using F = SignedFloor;
  static const RecordSchema<F> schema{"SignedFloor",
                                      {
                                          field("body", &F::body).required(),
                                          field("signature", &F::signature).required(),
                                      }};
  return schema;
}

const RecordSchema<ChannelAnswer>& json_schema(std::type_identity<ChannelAnswer>) {
  using C = ChannelAnswer;
  // No member is required, so an answer may carry a floor or a policy without an offer; callers
  // must test each optional before using it.
  static const RecordSchema<C> schema{"ChannelAnswer",
                                      {
                                          field("mode", &C::mode),
                                          field("global_revision", &C::global_revision),
                                          field("reason", &C::reason),
                                          field("offer", &C::offer),
                                          field("floor", &C::floor),
                                          field("update_policy", &C::update_policy),
                                      }};
  return schema;
}

std::expected<CellPackageManifest, std::string> cell_package_manifest_from_value(const nlohmann::json& value) {
  return foundation::read_json_value<CellPackageManifest>(value);
}
std::expected<Offer, std::string> offer_from_value(const nlohmann::json& value) {
  return foundation::read_json_value<Offer>(value);
}
std::expected<SignedFloor, std::string> signed_floor_from_value(const nlohmann::json& value) {
  return foundation::read_json_value<SignedFloor>(value);
}
std::expected<ChannelAnswer, std::string> channel_answer_from_value(const nlohmann::json& value) {
  auto answer = foundation::read_json_value<ChannelAnswer>(value);
  // An optional member given as null is absent, for the policy as for every other member.
  if (answer && answer->update_policy && answer->update_policy->is_null()) answer->update_policy.reset();
  return answer;
}

std::string cell_runtime_offer_target() {
  // The same two constants are compared in check_offer_fields, so changing one moves the request
  // and the check together. They are inserted without escaping and must stay plain query text.
  return "/cell-runtime/offer?schema=" + std::string(kCellCoordinatorSchemaVersion) +
         "&contract=" + std::to_string(kCellPackContract);
}

std::optional<ChannelAnswer> channel_answer_from_reply(int status, std::string_view body) {
  if (status != 200) return std::nullopt;
  auto value = parse_json_value(body);
  // A valid JSON array or number is turned away here, before the field table is applied.
  if (!value || !value->is_object()) return std::nullopt;
  auto answer = channel_answer_from_value(*value);
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

namespace {

bool is_lower_hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_release_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Judges the form only. The release needs "cell-" and 5 to 128 bytes and, unlike in
// is_valid_release_id, may not contain ".."; the coordinator revision must be 40 lower-case
// hexadecimal digits.
bool offer_well_formed(const Offer& offer) {
  const std::string& r = offer.release;
  const std::string& v = offer.coordinator_schema_version;
  return r.size() >= 5 && r.size() <= 128 && r.starts_with("cell-") && std::all_of(r.begin(), r.end(), is_release_char) &&
         r.find("..") == std::string::npos && offer.coordinator_revision.size() == 40 &&
         std::all_of(offer.coordinator_revision.begin(), offer.coordinator_revision.end(), is_lower_hex_char) &&
         !v.empty() && v.size() <= 64 && std::all_of(v.begin(), v.end(), is_release_char);
}

// Holds at the maximum instead of wrapping: a wrapped sum would be a small time long past, and the
// wait would vanish.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A missing member never matches, and neither does a number written as a string: "1" is not 1.
bool member_equals(const nlohmann::json& object, const char* key, const nlohmann::json& expected) {
  auto at = object.find(key);
  return at != object.end() && *at == expected;
}

}  // namespace

// The first failed check decides the reason, so reordering the checks changes what callers see
// even where the offer is refused either way.
std::expected<void, std::string> check_offer_fields(const Offer& offer, const OfferContext& context) {
  auto refuse = [](const char* reason) { return std::unexpected(std::string(reason)); };
  if (!offer_well_formed(offer)) return refuse("offer_malformed");
  // Both values must match exactly, so a newer schema or contract is refused just as an older one
  // is.
  if (offer.coordinator_schema_version != kCellCoordinatorSchemaVersion || offer.pack_contract != kCellPackContract)
    return refuse("host_update_required");
  if (offer.artifact != context.pack) return refuse("wrong_platform");
  // An offer exactly at the floor passes.
  if (offer.sequence < context.floor_sequence) return refuse("below_floor");
  if (offer.release_level < offer.min_release_level) return refuse("offer_malformed");
  // With nothing running, these three comparisons are skipped, while the floor and the disk level
  // still apply.
  if (const auto& running = context.running) {
    // The running release must itself reach the offer's minimum: running at level 3, an offer with
    // minimum 4 is refused even if its own level is 5.
    if (running->release_level < offer.min_release_level) return refuse("floor_crossing");
    // The same rule in the other direction: the offer may not sit below the minimum level the
    // running release declares.
    if (offer.release_level < running->min_release_level) return refuse("level_guard");
    // Only in "follow" mode must the sequence not fall; other modes may go back to an older
    // release that passes the remaining checks. An equal sequence passes.
    if (context.mode == "follow" && offer.sequence < running->sequence) return refuse("not_monotonic");
  }
  if (offer.release_level < context.disk_min_level) return refuse("level_guard");
  if (std::find(context.refused_releases.begin(), context.refused_releases.end(), offer.release) !=
      context.refused_releases.end())
    return refuse("previously_rejected");
  // A running release below the signed floor is left for the first valid offer; no spacing rule
  // holds that back.
  const bool running_below_floor = context.running && context.running->sequence < context.floor_sequence;
  // Calls made outside the follow loop skip the spacing altogether.
  if (context.follow_loop && !running_below_floor) {
    // A time stored while the clock ran ahead counts as now, so the wait never reaches past one
    // spacing from now, however far ahead the clock was.
    auto spaced = [&](const std::optional<std::uint64_t>& at, std::uint64_t spacing) -> std::uint64_t {
      return at ? saturating_add(std::min(*at, context.now), spacing) : 0;
    };
    // A time never recorded yields 0 and so imposes no wait. A switch at 1000 holds until 1000 +
    // 1800 = 2800: at 2799 the offer is refused, at 2800 it passes.
    const std::uint64_t after_switch = spaced(context.last_switch_at, kMinSecondsBetweenSwitches);
    const std::uint64_t after_attempt = spaced(context.last_attempt_at, context.attempt_backoff_seconds);
    // Both waits must be over, so the later of the two decides.
    if (context.now < std::max(after_switch, after_attempt)) return refuse("rate_limited");
  }
  return {};
}

// Compares the parsed package with the offer member by member, so an absent member counts as
// disagreement. The contract is held against this host's constant, not the offer's own number.
bool package_agrees_with_offer(const nlohmann::json& package, const Offer& offer) {
  return package.is_object() && member_equals(package, "coordinator_revision", offer.coordinator_revision) &&
         member_equals(package, "coordinator_schema_version", offer.coordinator_schema_version) &&
         member_equals(package, "sequence", offer.sequence) &&
         member_equals(package, "release_level", offer.release_level) &&
         member_equals(package, "min_release_level", offer.min_release_level) &&
         member_equals(package, "pack_contract", kCellPackContract);
}

std::optional<UpdateWindow> parse_update_window(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto mode = value.find("mode");
  if (mode == value.end() || !mode->is_string()) return std::nullopt;
  UpdateWindow window;
  const auto& name = mode->get_ref<const std::string&>();
  if (name == "quiet_or_window") window.mode = UpdateWindowMode::quiet_or_window;
  else if (name == "window") window.mode = UpdateWindowMode::window;
  else if (name == "anytime") window.mode = UpdateWindowMode::anytime;
  else return std::nullopt;
  // Stands in for a missing or null window, so the lookups below find nothing and the defaults
  // remain. It is static because daily points at it.
  static const nlohmann::json no_window = nlohmann::json::object();
  auto at = value.find("window");
  const nlohmann::json* daily = &no_window;
  if (at != value.end() && !at->is_null()) {
    if (!at->is_object()) return std::nullopt;
    daily = &*at;
  }
  // The defaults already in the window, 60 and 300, serve as fallbacks, so either time may be
  // given alone.
  auto start = window_time(*daily, "start", window.start_minutes);
  auto end = window_time(*daily, "end", window.end_minutes);
  // Equality is tested after defaults are applied: a start of "05:00" with no end gives 300 twice
  // and is refused. A start later than the end, such as 23:00 to 02:00, is accepted.
  if (!start || !end || *start == *end) return std::nullopt;
  window.start_minutes = *start;
  window.end_minutes = *end;
  // A zone of the wrong type or form is dropped and the rest of the policy still stands, unlike a
  // malformed time, which voids the whole policy.
  if (auto tz = daily->find("tz"); tz != daily->end() && tz->is_string() && is_zone_name(tz->get<std::string>()))
    window.tz = tz->get<std::string>();
  window.quiet_minutes = bounded_count(value, "quiet_minutes", 10, 240);
  window.force_hours = bounded_count(value, "force_hours", 168, 720);
  return window;
}

nlohmann::json update_policy_to_value(const UpdateWindow& window) {
  // Indexed by the enum's numeric value, so this order must match UpdateWindowMode, and the words
  // must match those parse_update_window reads.
  static constexpr const char* kModes[] = {"quiet_or_window", "window", "anytime"};
  nlohmann::json out = nlohmann::json::object();
  out["mode"] = kModes[static_cast<int>(window.mode)];
  out["quiet_minutes"] = window.quiet_minutes;
  out["force_hours"] = window.force_hours;
  // An unset zone is written as "UTC", so reading the result back gives a window whose tz is set
  // and which no longer compares equal to the original.
  out["window"] = {{"start", clock_text(window.start_minutes)},
                   {"end", clock_text(window.end_minutes)},
                   {"tz", window.tz.value_or("UTC")}};
  return out;
}

}  // namespace quelby::records
