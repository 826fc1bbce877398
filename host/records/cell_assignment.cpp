/*
 * Maps the Cell assignment, its routes and the discovery answer to and from JSON. Word tables and
 * record schemas name the JSON side of each enumerator and member, and the thin functions below
 * them hand the work to the generic foundation readers and writers, which report a failed read as
 * error text. The signing text is built from the same tables, so a change to a key or a word here
 * also changes the bytes that a signature has to match.
 */
#include "host/records/cell_assignment.hpp"

#include "host/records/cell_record_rules.hpp"

namespace quelby::records {

using foundation::EnumWords;
using foundation::field;
using foundation::JsonLayout;
using foundation::RecordSchema;

// The parameter carries no data; its type alone selects the overload. The table is a
// function-local static, built once on the first call, so the returned reference stays valid for
// later callers. The other tables here follow the same pattern.
const EnumWords<RouteKind>& json_words(std::type_identity<RouteKind>) {
  // The enumerator is private_route because private is a C++ keyword; the JSON word is still
  // "private".
  static const EnumWords<RouteKind> words{
      "RouteKind", {{RouteKind::direct, "direct"}, {RouteKind::private_route, "private"}, {RouteKind::relay, "relay"}}};
  return words;
}

// The chosen word ends up inside the assignment's signing text, so respelling one would make
// existing signatures stop matching.
const EnumWords<CellDeploymentProfile>& json_words(std::type_identity<CellDeploymentProfile>) {
  static const EnumWords<CellDeploymentProfile> words{"CellDeploymentProfile",
                                                      {{CellDeploymentProfile::managed, "managed"},
                                                       {CellDeploymentProfile::host, "host"},
                                                       {CellDeploymentProfile::enterprise, "enterprise"}}};
  return words;
}

// This schema also serves the entries of an assignment's routes, so its keys are part of the
// signed text as well.
const RecordSchema<CellRoute>& json_schema(std::type_identity<CellRoute>) {
  using R = CellRoute;
  static const RecordSchema<R> schema{"CellRoute",
                                      {
                                          field("kind", &R::kind).required(),
                                          field("url", &R::url).required(),
                                          field("priority", &R::priority).required(),
                                      }};
  return schema;
}

// The keys are snake_case and each is marked required. A new member of CellAssignment needs an
// entry here: without one it is absent from the written JSON and from the signing text, and the
// signature would no longer cover it.
const RecordSchema<CellAssignment>& json_schema(std::type_identity<CellAssignment>) {
  using A = CellAssignment;
  static const RecordSchema<A> schema{"CellAssignment",
                                      {
                                          field("type", &A::type).required(),
                                          field("schema_version", &A::schema_version).required(),
                                          field("assignment_id", &A::assignment_id).required(),
                                          field("customer_id", &A::customer_id).required(),
                                          field("cell_id", &A::cell_id).required(),
                                          field("generation", &A::generation).required(),
                                          field("deployment_profile", &A::deployment_profile).required(),
                                          field("public_key_thumbprint", &A::public_key_thumbprint).required(),
                                          field("routes", &A::routes).required(),
                                          field("route_revision", &A::route_revision).required(),
                                          field("protocol_min", &A::protocol_min).required(),
                                          field("protocol_max", &A::protocol_max).required(),
                                          field("capabilities", &A::capabilities).required(),
                                          field("issued_at", &A::issued_at).required(),
                                          field("expires_at", &A::expires_at).required(),
                                          field("signer_key_id", &A::signer_key_id).required(),
                                          field("signature", &A::signature).required(),
                                      }};
  return schema;
}

// The assignment is nested through its own schema. The signing keys land in a std::map, so there
// is at most one key text for each key id.
const RecordSchema<CellDiscovery>& json_schema(std::type_identity<CellDiscovery>) {
  using D = CellDiscovery;
  static const RecordSchema<D> schema{"CellDiscovery",
                                      {
                                          field("assignment", &D::assignment).required(),
                                          field("signing_keys", &D::signing_keys).required(),
                                      }};
  return schema;
}

// The text must be JSON, so a route kind comes with its quotes: "relay" in quotes is read, the
// bare word is not.
std::expected<RouteKind, std::string> read_route_kind(std::string_view text) {
  return foundation::read_json_text<RouteKind>(text);
}
// For a member of a document that is already parsed, which spares writing it out and parsing it
// again.
std::expected<RouteKind, std::string> route_kind_from_value(const nlohmann::json& value) {
  return foundation::read_json_value<RouteKind>(value);
}
nlohmann::json route_kind_to_value(RouteKind kind) { return foundation::to_json_value(kind); }

std::expected<CellDeploymentProfile, std::string> read_deployment_profile(std::string_view text) {
  return foundation::read_json_text<CellDeploymentProfile>(text);
}
std::expected<CellDeploymentProfile, std::string> deployment_profile_from_value(const nlohmann::json& value) {
  return foundation::read_json_value<CellDeploymentProfile>(value);
}
nlohmann::json deployment_profile_to_value(CellDeploymentProfile profile) { return foundation::to_json_value(profile); }

std::expected<CellRoute, std::string> read_cell_route(std::string_view text) {
  return foundation::read_json_text<CellRoute>(text);
}
std::expected<CellRoute, std::string> cell_route_from_value(const nlohmann::json& value) {
  return foundation::read_json_value<CellRoute>(value);
}
nlohmann::json cell_route_to_value(const CellRoute& route) { return foundation::to_json_value(route); }
// The nesting level is that of the enclosing document, so the lines of the route are indented to
// fit where they are inserted.
std::string write_cell_route(const CellRoute& route, std::size_t nesting_level) {
  return foundation::write_json_text(route, JsonLayout::pretty, nesting_level);
}
// The result is either the whole list or one error; a caller never gets the routes that were read
// before a bad one.
std::expected<std::vector<CellRoute>, std::string> route_list_from_value(const nlohmann::json& value) {
  return foundation::read_json_value<std::vector<CellRoute>>(value);
}

std::expected<CellAssignment, std::string> read_cell_assignment(std::string_view text) {
  return foundation::read_json_text<CellAssignment>(text);
}
std::expected<CellAssignment, std::string> cell_assignment_from_value(const nlohmann::json& value) {
  return foundation::read_json_value<CellAssignment>(value);
}
// The value includes the signature, which is why the signing text has to take it out again.
nlohmann::json cell_assignment_to_value(const CellAssignment& assignment) {
  return foundation::to_json_value(assignment);
}
// This layout is for embedding in a pretty document. Its line breaks and indentation make it unfit
// as signature input; use cell_assignment_signing_text for that.
std::string write_cell_assignment(const CellAssignment& assignment, std::size_t nesting_level) {
  return foundation::write_json_text(assignment, JsonLayout::pretty, nesting_level);
}

// Signer and verifier must arrive at identical bytes, so the text is rebuilt from the record and
// does not depend on the spacing or key order of the JSON that was received.
std::string cell_assignment_signing_text(const CellAssignment& assignment) {
  nlohmann::json value = cell_assignment_to_value(assignment);
  // A signature cannot cover itself. The erase works on a local value, so the caller's assignment
  // keeps its signature; signer_key_id stays in and is covered.
  value.erase("signature");
  // Sorting reaches into nested objects: a route declared as kind, url, priority is written as
  // kind, priority, url, and protocol_max comes before protocol_min. Arrays keep their order, so
  // the same routes listed differently give a different text.
  return canonical_json_text(value);
}

std::expected<CellDiscovery, std::string> read_cell_discovery(std::string_view text) {
  return foundation::read_json_text<CellDiscovery>(text);
}

}  // namespace quelby::records
