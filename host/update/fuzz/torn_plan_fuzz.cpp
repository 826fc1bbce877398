// Fuzz target for what is read of a plan the disk tore. The input is taken as the whole file a
// tear cut short: whatever a cut of it at any point keeps must be what the whole holds (a member
// left before the tear is never a different value than the one the file had), and a member the
// whole names twice, or gives something other than its kind, is never read.
// Standalone driver: see host/foundation/fuzz/fuzz_driver.hpp; seeds in seeds/torn_plan.
#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "host/foundation/fuzz/fuzz_driver.hpp"
#include "host/update/update_files.hpp"

namespace {

using quelby::update::PlanLeft;
using quelby::update::plan_left_of_torn;

// Counts the top-level members of a whole object by name, whatever their value.
class TopNames {
 public:
  std::map<std::string, int> names;
  std::map<std::string, nlohmann::json> last;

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
    if (depth_ == 1) last[key_] = std::move(v);
    return true;
  }
  bool open() {
    if (depth_ == 1) last[key_] = nlohmann::json::object();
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
void check_member(const char* what, const std::optional<T>& cut, const std::optional<T>& whole,
                  std::string_view input) {
  if (cut && cut != whole) quelby::fuzz::fail(what, input);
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
    const bool request = once("request", top.last["request"].is_number_unsigned());
    const bool owner = once("owner_sid", top.last["owner_sid"].is_string());
    const bool target = once("target", top.last["target"].is_string());
    if (all.request.has_value() != request) quelby::fuzz::fail("the request read against the whole:", input);
    if (all.owner_sid.has_value() != owner) quelby::fuzz::fail("the owner read against the whole:", input);
    if (all.target.has_value() != target) quelby::fuzz::fail("the target read against the whole:", input);
    // Every cut of a whole object keeps nothing the whole does not hold.
    for (std::size_t cut = 0; cut < input.size(); ++cut) {
      const std::string_view kept = input.substr(0, cut);
      for (const std::string& torn : {std::string(kept), std::string(kept) + std::string(16, '\0')}) {
        const PlanLeft left = plan_left_of_torn(torn);
        check_member("a cut read a request the whole does not hold:", left.request, all.request, input);
        check_member("a cut read an owner the whole does not hold:", left.owner_sid, all.owner_sid, input);
        check_member("a cut read a target the whole does not hold:", left.target, all.target, input);
      }
    }
  }
}

}  // namespace

QUELBY_FUZZ_TARGET(run_one)
