// Fuzz target for what is read of a plan the disk tore. The input is taken as the whole file a
// tear cut short: whatever a cut of it at any point keeps must be what the whole held there (a
// member left before the tear is never another value than the first the file gave it, nor one of
// another kind), and of the whole, a member it names twice, or gives something other than its
// kind, is never read. (A cut that ends before a member's second name cannot know of it.)
// Standalone driver: see host/foundation/fuzz/fuzz_driver.hpp; seeds in seeds/torn_plan.
#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "host/foundation/fuzz/fuzz_driver.hpp"
#include "host/update/update_files.hpp"

namespace {

using quelby::update::PlanLeft;
using quelby::update::plan_left_of_torn;

// Counts the top-level members of a whole object by name, whatever their value, and keeps the
// first value of each.
class TopNames {
 public:
  std::map<std::string, int> names;
  std::map<std::string, nlohmann::json> first;

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(nlohmann::json::number_integer_t v) { return value(v); }
  bool number_unsigned(nlohmann::json::number_unsigned_t v) { return value(v); }
  bool number_float(nlohmann::json::number_float_t v, const std::string&) { return value(v); }
  bool string(std::string& v) { return value(v); }
  bool binary(nlohmann::json::binary_t&) { return value(nullptr); }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    if (depth_ == 1) {
      key_ = name;
      ++names[name];
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool value(nlohmann::json v) {
    if (depth_ == 1) first.try_emplace(key_, std::move(v));
    return true;
  }
  bool open() {
    if (depth_ == 1) first.try_emplace(key_, nlohmann::json::object());
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  std::string key_;
};

template <typename T>
void check_member(const char* what, const std::optional<T>& cut, const std::optional<T>& first,
                  std::string_view input) {
  if (cut && cut != first) quelby::fuzz::fail(what, input);
}

// The first value the whole gives a member, when it is of the member's kind.
std::optional<std::uint64_t> first_number(TopNames& top, const char* name) {
  const nlohmann::json& v = top.first[name];
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<std::uint64_t>();
}
std::optional<std::string> first_text(TopNames& top, const char* name) {
  const nlohmann::json& v = top.first[name];
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

void run_one(std::string_view input) {
  const PlanLeft all = plan_left_of_torn(input);
  TopNames top;
  const bool whole = nlohmann::json::sax_parse(input.begin(), input.end(), &top) &&
                     !input.empty() && input.front() == '{';
  if (whole) {
    // Of a whole object, a member is read only when named once and of its kind.
    auto once = [&](const char* name, bool kind) {
      return top.names[name] == 1 && kind;
    };
    const auto request_first = first_number(top, "request");
    const auto owner_first = first_text(top, "owner_sid");
    const auto target_first = first_text(top, "target");
    const bool request = once("request", request_first.has_value());
    const bool owner = once("owner_sid", owner_first.has_value());
    const bool target = once("target", target_first.has_value());
    if (all.request.has_value() != request) quelby::fuzz::fail("the request read against the whole:", input);
    if (all.owner_sid.has_value() != owner) quelby::fuzz::fail("the owner read against the whole:", input);
    if (all.target.has_value() != target) quelby::fuzz::fail("the target read against the whole:", input);
    check_member("the whole read a request it does not hold:", all.request, request_first, input);
    check_member("the whole read an owner it does not hold:", all.owner_sid, owner_first, input);
    check_member("the whole read a target it does not hold:", all.target, target_first, input);
    // Every cut of a whole object keeps nothing the whole did not hold where the cut came.
    for (std::size_t cut = 0; cut < input.size(); ++cut) {
      const std::string_view kept = input.substr(0, cut);
      for (const std::string& torn : {std::string(kept), std::string(kept) + std::string(16, '\0')}) {
        const PlanLeft left = plan_left_of_torn(torn);
        check_member("a cut read a request the whole does not hold first:", left.request, request_first, input);
        check_member("a cut read an owner the whole does not hold first:", left.owner_sid, owner_first, input);
        check_member("a cut read a target the whole does not hold first:", left.target, target_first, input);
      }
    }
  }
}

}  // namespace

QUELBY_FUZZ_TARGET(run_one)
