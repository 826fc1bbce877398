/*
 * Reads and writes the records of an update run and decides whether a plan or an inhibitor marker
 * may be acted on. Parsing settles just the shape, so a plan should go through `parse_update_plan`
 * and then `plan_is_sane`, which checks its contents. `fresh_update_inhibitor` does both steps in
 * one call, parsing the marker and comparing its time with the caller's clock. No state is shared
 * apart from the constant field tables.
 */
#include "host/records/update_runner.hpp"

#include <algorithm>
#include <limits>

#include "host/records/update_schedule.hpp"
#include "platform/ascii.hpp"

namespace quelby::records {

using foundation::field;
using foundation::RecordSchema;

// Unknown keys are refused for this record, unlike the others here, so a plan with a member that
// this code does not know fails to parse. `drain` may be missing and is left out of the written
// text when it is zero.
const RecordSchema<Plan>& json_schema(std::type_identity<Plan>) {
  using P = Plan;
  static const RecordSchema<P> schema = RecordSchema<P>{"Plan",
                                                        {
                                                            field("schema", &P::schema).required(),
                                                            field("run", &P::run).required(),
                                                            field("request", &P::request).required(),
                                                            field("window_end_at", &P::window_end_at).required(),
                                                            field("owner_sid", &P::owner_sid).required(),
                                                            field("previous", &P::previous).required(),
                                                            field("target", &P::target).required(),
                                                            field("setup_sha256", &P::setup_sha256).required(),
                                                            field("rollback_sha256", &P::rollback_sha256).required(),
                                                            field("drain", &P::drain).omit_when_zero(),
                                                        }}
                                            .deny_unknown();
  return schema;
}

// `phase` alone is required; a state without the other members is still read, with their defaults.
const RecordSchema<State>& json_schema(std::type_identity<State>) {
  using S = State;
  static const RecordSchema<S> schema{"State",
                                      {
                                          field("phase", &S::phase).required(),
                                          field("run", &S::run),
                                          field("updated_at", &S::updated_at),
                                          field("resumes", &S::resumes),
                                      }};
  return schema;
}

const RecordSchema<Inhibitor>& json_schema(std::type_identity<Inhibitor>) {
  using I = Inhibitor;
  static const RecordSchema<I> schema{"Inhibitor",
                                      {
                                          field("updated_at", &I::updated_at).required(),
                                          field("reasons", &I::reasons).required(),
                                      }};
  return schema;
}

const RecordSchema<Said>& json_schema(std::type_identity<Said>) {
  using S = Said;
  static const RecordSchema<S> schema{"Said",
                                      {
                                          field("request", &S::request).required(),
                                          field("outcome", &S::outcome).required(),
                                      }};
  return schema;
}

std::expected<Plan, std::string> parse_update_plan(std::string_view bytes) {
  return foundation::read_json_text<Plan>(bytes);
}

std::expected<State, std::string> parse_update_state(std::string_view bytes) {
  return foundation::read_json_text<State>(bytes);
}

std::expected<Inhibitor, std::string> parse_update_inhibitor(std::string_view bytes) {
  return foundation::read_json_text<Inhibitor>(bytes);
}

std::expected<Said, std::string> parse_said(std::string_view bytes) { return foundation::read_json_text<Said>(bytes); }

std::string update_plan_to_json(const Plan& plan) {
  return foundation::write_json_text(plan, foundation::JsonLayout::pretty);
}

std::string update_state_to_json(const State& state) {
  return foundation::write_json_text(state, foundation::JsonLayout::pretty);
}

namespace {

// True for empty text, so callers check the length or emptiness themselves.
bool all_of_chars(std::string_view text, bool (*allowed)(char)) {
  return std::all_of(text.begin(), text.end(), allowed);
}
using platform::is_ascii_digit;
bool is_lower_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_hex(char c) { return is_lower_hex(c) || (c >= 'A' && c <= 'F'); }

}  // namespace

// Checks the form `S-1-` followed by at least two groups of digits. `S-1-5-18` splits into four
// parts and passes, while `S-1-5` has three and fails. The size of the numbers is not checked.
bool looks_like_sid(std::string_view text) {
  std::size_t parts = 0;
  for (;;) {
    std::size_t dash = text.find('-');
    std::string_view part = text.substr(0, dash);
    // The first part must be a capital `S` and the second `1`. The test for emptiness also rejects
    // doubled and trailing dashes, as in `S-1-5-`.
    if (parts == 0 ? part != "S" : parts == 1 ? part != "1" : part.empty() || !all_of_chars(part, is_ascii_digit))
      return false;
    ++parts;
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  return parts >= 4;
}

// Every condition must hold, and the result does not say which one failed.
bool plan_is_sane(const Plan& plan) {
  constexpr std::size_t run_length = 32;
  constexpr std::size_t digest_length = 64;
  if (plan.schema != 1) return false;
  // The run name must be in lower case, whereas the digests below may use either case.
  if (plan.run.size() != run_length || !all_of_chars(plan.run, is_lower_hex)) return false;
  if (!looks_like_sid(plan.owner_sid)) return false;
  auto previous = parse_update_version(plan.previous);
  auto target = parse_update_version(plan.target);
  // The target must be strictly newer, so a plan for the same version or a downgrade is refused.
  // Both versions are tested first because an unparsed one has no value to compare.
  if (!previous || !target || !(*target > *previous)) return false;
  for (const std::string* digest : {&plan.setup_sha256, &plan.rollback_sha256})
    if (digest->size() != digest_length || !all_of_chars(*digest, is_hex)) return false;
  return true;
}

// An empty result means that the marker is unreadable, too old or too far ahead. A fresh marker
// with no reasons gives an empty list instead, which is a different answer.
std::optional<std::vector<std::string>> fresh_update_inhibitor(std::string_view bytes, std::uint64_t now) {
  auto marker = parse_update_inhibitor(bytes);
  if (!marker) return std::nullopt;
  // now + 60 saturates, so a clock near the end of time cannot wrap the bound.
  std::uint64_t latest = now > std::numeric_limits<std::uint64_t>::max() - inhibitor_future_slack
                             ? std::numeric_limits<std::uint64_t>::max()
                             : now + inhibitor_future_slack;
  // Allows for small clock differences: with `now` at 1000, a marker at 1060 is accepted and one
  // at 1061 is not.
  if (marker->updated_at > latest) return std::nullopt;
  // A marker slightly ahead of the clock counts as age 0. Subtracting directly would wrap the
  // unsigned value to a huge age and discard it.
  std::uint64_t age = marker->updated_at > now ? 0 : now - marker->updated_at;
  // An age equal to the limit still counts as fresh.
  if (age > inhibitor_max_age) return std::nullopt;
  return std::move(marker->reasons);
}

}  // namespace quelby::records
