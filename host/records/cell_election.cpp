/*
 * Reads the coordinator's election and recovery answers, decides whether this host may act on
 * them, and maps an accepted bootstrap to a supervisor configuration. The schemas tie JSON member
 * names to fields and drive the reading functions, which check shape and types but not meaning.
 * Meaning is checked by the acceptance functions, which compare the target, the bootstrap, the
 * kept assignment and the installed runtime with one another and then compare digests. The mapping
 * makes no checks of its own, so acceptance has to come first. Nothing here keeps state between
 * calls apart from the schemas, which are built once.
 */
#include "host/records/cell_election.hpp"

#include "host/records/cell_record_rules.hpp"
#include "host/records/cell_supervisor_config.hpp"

namespace quelby::records {

using foundation::field;
using foundation::NativeError;
using foundation::RecordSchema;

namespace {

// A readiness proof must echo a nonce that cannot be guessed.
constexpr std::size_t kMinReadinessNonceBytes = 32;
// Ports below 1024 are the system range, so 1023 is refused and 1024 is the lowest taken. The
// upper end needs no check, as the field is 16 bits wide.
constexpr std::uint16_t kMinBindPort = 1024;

// One error serves all binding conditions, so a caller learns that the answer is misbound but not
// which condition failed.
NativeError misbound_election() {
  return NativeError::coded("native.cell_setup.misbound_election", "Vudedo returned a misbound Vizavuru Dizo election");
}

// The partition id decides whether a relay is bound at all. Without one, or with an empty one, the
// other relay members are not looked at, so even a route revision of 0 passes.
bool relay_binding_valid(const BootstrapConfig& b) {
  if (!b.relay_partition_id || b.relay_partition_id->empty()) return true;
  // An absent revision is folded into 0, so both are refused once a partition is named.
  return is_relay_partition_id(*b.relay_partition_id) && b.relay_route_revision.value_or(0) != 0 &&
         !b.relay_url.empty() && !b.relay_audience.empty();
}

// The two records hold the customer with different signedness. The sign test must come before the
// cast: -77 would turn into 18446744073709551539 and could equal a huge unsigned id.
bool customer_matches(std::int64_t bootstrap_customer, std::uint64_t assignment_customer) {
  return bootstrap_customer > 0 && static_cast<std::uint64_t>(bootstrap_customer) == assignment_customer;
}

// True when the answer fits this host in three ways: the target follows the kept assignment and
// names the installed runtime, the bootstrap repeats the target, and the start is a closed one on
// loopback. The bootstrap is compared with the target, so it is tied to the runtime only through
// it.
bool bound_to_host(const ElectionTarget& t, const BootstrapConfig& b, std::string_view nonce,
                   const CellAssignment& source, const CurrentCellRuntime& runtime) {
  // The new generation must be exactly one above the kept one, so a kept 4 takes 5 and neither 4
  // nor 6. The UINT64_MAX test stands before the addition because the sum would wrap to 0 and let
  // a target of generation 0 through.
  bool target_bound = t.cell_id == source.cell_id && source.generation != UINT64_MAX &&
                      t.generation == source.generation + 1 && t.runtime_release == runtime.release &&
                      t.coordinator_revision == runtime.coordinator_revision &&
                      t.coordinator_schema_version == runtime.coordinator_schema_version;
  // The Cell id names the Cell's data folder, so only the identifier form is taken.
  bool bootstrap_bound = b.schema == 1 && customer_matches(b.customer_id, source.customer_id) &&
                         b.cell_id == t.cell_id && is_cell_identifier(b.cell_id) && b.generation == t.generation &&
                         b.runtime_release == t.runtime_release && b.coordinator_revision == t.coordinator_revision &&
                         b.coordinator_schema_version == t.coordinator_schema_version;
  // The host is compared as text, so "localhost" is refused although it usually names the same
  // interface. The Cell has to start with sessions and tunnels off and in target mode.
  bool loopback_start = b.bind_host == "127.0.0.1" && b.bind_port >= kMinBindPort && !b.accept_new_sessions &&
                        !b.accept_agent_tunnels && b.migration_mode == "target";
  // At least one signing key is needed. The nonce is judged by its length in bytes alone: 31 fail,
  // 32 pass.
  return target_bound && bootstrap_bound && loopback_start && !b.global_signing_keys.empty() &&
         relay_binding_valid(b) && nonce.size() >= kMinReadinessNonceBytes;
}

}  // namespace

// Built on the first call and shared afterwards; the type_identity argument only selects the
// overload. The two optional relay members read null as absent and are left out when writing.
// Since the digest is taken over the written form, changing a name or an omission rule here
// changes the digests this host computes.
const RecordSchema<BootstrapConfig>& json_schema(std::type_identity<BootstrapConfig>) {
  using B = BootstrapConfig;
  static const RecordSchema<B> schema{"BootstrapConfig",
                                      {
                                          field("schema", &B::schema).required(),
                                          field("cell_id", &B::cell_id).required(),
                                          field("customer_id", &B::customer_id).required(),
                                          field("generation", &B::generation).required(),
                                          field("runtime_release", &B::runtime_release).required(),
                                          field("coordinator_revision", &B::coordinator_revision).required(),
                                          field("coordinator_schema_version", &B::coordinator_schema_version)
                                              .required(),
                                          field("bind_host", &B::bind_host).required(),
                                          field("bind_port", &B::bind_port).required(),
                                          field("public_url", &B::public_url).required(),
                                          field("global_url", &B::global_url).required(),
                                          field("relay_url", &B::relay_url).required(),
                                          field("relay_audience", &B::relay_audience).required(),
                                          field("relay_partition_id", &B::relay_partition_id).omit_when_none(),
                                          field("relay_route_revision", &B::relay_route_revision).omit_when_none(),
                                          field("global_signing_keys", &B::global_signing_keys).required(),
                                          field("accept_new_sessions", &B::accept_new_sessions).required(),
                                          field("accept_agent_tunnels", &B::accept_agent_tunnels).required(),
                                          field("migration_mode", &B::migration_mode).required(),
                                      }};
  return schema;
}

// The target carries the digest of the bootstrap that comes with it, which accept_election
// compares with its own.
const RecordSchema<ElectionTarget>& json_schema(std::type_identity<ElectionTarget>) {
  using T = ElectionTarget;
  static const RecordSchema<T> schema{"ElectionTarget",
                                      {
                                          field("migration_id", &T::migration_id).required(),
                                          field("cell_id", &T::cell_id).required(),
                                          field("generation", &T::generation).required(),
                                          field("runtime_release", &T::runtime_release).required(),
                                          field("coordinator_revision", &T::coordinator_revision).required(),
                                          field("coordinator_schema_version", &T::coordinator_schema_version)
                                              .required(),
                                          field("supervisor_config_digest", &T::supervisor_config_digest).required(),
                                      }};
  return schema;
}

const RecordSchema<ElectionResponse>& json_schema(std::type_identity<ElectionResponse>) {
  using E = ElectionResponse;
  static const RecordSchema<E> schema{"ElectionResponse",
                                      {
                                          field("target", &E::target).required(),
                                          field("bootstrap", &E::bootstrap).required(),
                                          field("readiness_nonce", &E::readiness_nonce).required(),
                                      }};
  return schema;
}

// The address is spelled "downloadUrl" on the wire, unlike its neighbours. An answer with
// "download_url" is read as one with an unknown member and fails for the missing field.
const RecordSchema<RecoveryElectionResponse>& json_schema(std::type_identity<RecoveryElectionResponse>) {
  using R = RecoveryElectionResponse;
  static const RecordSchema<R> schema{"RecoveryElectionResponse",
                                      {
                                          field("target", &R::target).required(),
                                          field("bootstrap", &R::bootstrap).required(),
                                          field("readiness_nonce", &R::readiness_nonce).required(),
                                          field("downloadUrl", &R::download_url).required(),
                                      }};
  return schema;
}

// Success here means that required members are present and values fit their types. The values
// still have to pass accept_election before use.
std::expected<BootstrapConfig, std::string> read_bootstrap_config(std::string_view text) {
  return foundation::read_json_text<BootstrapConfig>(text);
}
std::expected<ElectionTarget, std::string> read_election_target(std::string_view text) {
  return foundation::read_json_text<ElectionTarget>(text);
}
std::expected<ElectionResponse, std::string> read_election_response(std::string_view text) {
  return foundation::read_json_text<ElectionResponse>(text);
}
// The download address is taken as plain text; accept_recovery is what checks its form and scheme.
std::expected<RecoveryElectionResponse, std::string> read_recovery_election_response(std::string_view text) {
  return foundation::read_json_text<RecoveryElectionResponse>(text);
}

nlohmann::json bootstrap_config_to_value(const BootstrapConfig& bootstrap) {
  return foundation::to_json_value(bootstrap);
}

// Hashes the record written anew, not the text that arrived. Member order, spacing and unknown
// members of the answer therefore have no influence, while an empty partition id and an absent one
// give different digests.
std::expected<std::string, std::string> bootstrap_digest(const BootstrapConfig& bootstrap) {
  return sha256_digest_text(canonical_json_text(bootstrap_config_to_value(bootstrap)));
}

// Expects a bootstrap that accept_election has taken: the cell id goes into a path here without
// being checked again.
CellSupervisorConfig supervisor_config_from_bootstrap(const BootstrapConfig& b, const ElectionTarget& target,
                                                      const std::filesystem::path& cells_root,
                                                      const std::optional<CurrentCellRuntime>& runtime) {
  // Fields not assigned below keep their defaults, among them the fallback release and the switch
  // deadline.
  CellSupervisorConfig c;
  c.schema = b.schema;
  c.cell_id = b.cell_id;
  c.customer_id = b.customer_id;
  c.generation = b.generation;
  c.runtime_release = b.runtime_release;
  c.coordinator_revision = b.coordinator_revision;
  c.coordinator_schema_version = b.coordinator_schema_version;
  // Copied from the target, not computed again; acceptance has already shown that it equals the
  // bootstrap's digest.
  c.supervisor_config_digest = target.supervisor_config_digest;
  c.data_home = cell_data_home(cells_root, b.cell_id);
  c.bind_host = b.bind_host;
  c.bind_port = b.bind_port;
  c.public_url = b.public_url;
  c.global_url = b.global_url;
  c.relay_url = b.relay_url;
  c.relay_audience = b.relay_audience;
  // The configuration has no separate state for an absent partition, so absent and empty become
  // the same empty text.
  c.relay_partition_id = b.relay_partition_id.value_or("");
  // Without a partition the revision is dropped: an empty id with revision 9 yields 0, so no stale
  // revision is carried along.
  c.relay_route_revision = c.relay_partition_id.empty() ? 0 : b.relay_route_revision.value_or(0);
  // The map is written in key order, so the same keys give the same text however the answer
  // ordered them.
  c.global_signing_keys_json = foundation::write_json_text(b.global_signing_keys);
  c.accept_new_sessions = b.accept_new_sessions;
  c.accept_agent_tunnels = b.accept_agent_tunnels;
  c.migration_mode = b.migration_mode;
  // Release, revision and schema version must all agree; otherwise these numbers would describe a
  // different runtime from the one configured, and they stay at their defaults.
  if (runtime && runtime->release == b.runtime_release && runtime->coordinator_revision == b.coordinator_revision &&
      runtime->coordinator_schema_version == b.coordinator_schema_version) {
    c.runtime_sequence = runtime->sequence;
    c.runtime_release_level = runtime->release_level;
    c.runtime_min_release_level = runtime->min_release_level;
    // The floor for the disk starts at the runtime's own minimum level, 2 for a runtime of level 4
    // with minimum 2.
    c.disk_min_release_level = runtime->min_release_level;
  }
  return c;
}

// Runs its checks in a fixed order and reports the first failure: runtime present, binding,
// generation newer than the live one, digest. Callers can tell the cases apart by code, except for
// a missing runtime and a failed digest computation, which carry text only.
std::expected<void, NativeError> accept_election(const ElectionTarget& target, const BootstrapConfig& bootstrap,
                                                 std::string_view readiness_nonce,
                                                 const CellAssignment& source_assignment,
                                                 const std::optional<CurrentCellRuntime>& runtime,
                                                 std::optional<std::uint64_t> live_generation) {
  // Has to come first, since the binding check dereferences the runtime.
  if (!runtime) return std::unexpected(NativeError::plain("the Vizavuru Dizo runtime is not installed"));
  if (!bound_to_host(target, bootstrap, readiness_nonce, source_assignment, *runtime))
    return std::unexpected(misbound_election());
  // A replayed or stale election would turn the Cell that runs here back into a dark target.
  if (live_generation && target.generation <= *live_generation)
    return std::unexpected(NativeError::coded("native.cell_setup.election_not_newer",
                                              "Vudedo returned a Vizavuru Dizo election that is not newer than the "
                                              "Vizavuru Dizo running on this Host"));
  auto digest = bootstrap_digest(bootstrap);
  if (!digest) return std::unexpected(NativeError::plain(digest.error()));
  // Compares the exact text, so a digest with upper-case hexadecimal letters does not match.
  if (*digest != target.supervisor_config_digest)
    return std::unexpected(NativeError::coded("native.cell_setup.bootstrap_digest_mismatch",
                                              "Vizavuru Dizo bootstrap digest does not match Vudedo"));
  return {};
}

std::expected<void, NativeError> check_recovery_download_url(std::string_view url) {
  auto scheme = absolute_url_scheme(url);
  if (!scheme)
    return std::unexpected(
        NativeError::coded("native.cell_setup.invalid_recovery_url", "Vudedo returned an invalid Cell recovery URL"));
  if (*scheme != "https")
    return std::unexpected(
        NativeError::coded("native.cell_setup.recovery_https", "Vizavuru Dizo recovery download must use HTTPS"));
  return {};
}

// The election part is judged first, so an answer that is both misbound and has a bad address
// reports the misbinding. The address is looked at only after the rest has been accepted.
std::expected<void, NativeError> accept_recovery(const RecoveryElectionResponse& answer,
                                                 const CellAssignment& source_assignment,
                                                 const std::optional<CurrentCellRuntime>& runtime,
                                                 std::optional<std::uint64_t> live_generation) {
  if (auto accepted = accept_election(answer.target, answer.bootstrap, answer.readiness_nonce, source_assignment,
                                      runtime, live_generation);
      !accepted)
    return accepted;
  return check_recovery_download_url(answer.download_url);
}

}  // namespace quelby::records
