// The program's command line in the platform's usual flag syntax: one or two leading dashes, the
// value after "=" or as the next argument, a bare boolean meaning true. Parsing stops at the first
// argument that is not a flag or after "--". Defaults may come from environment variables, which
// count only when set and non-empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelby::publisher {

enum class FlagKind { text, integer, boolean };

struct FlagDefinition {
  std::string name;
  FlagKind kind = FlagKind::text;
  std::string default_value;  // as text: "1280", "true", ""
  std::string usage;
  // Never shown in the usage, whatever its default holds.
  bool secret = false;
};

class FlagSet {
 public:
  FlagSet(std::string program, std::vector<FlagDefinition> definitions);

  enum class Outcome { parsed, help, error };
  struct Result {
    Outcome outcome = Outcome::parsed;
    // For `error`: the problem, without the usage.
    std::string message;
    std::vector<std::string> remaining;
  };
  Result parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and one entry per flag, in name order.
  std::string usage() const;

  const std::string& text(std::string_view name) const;
  std::int64_t integer(std::string_view name) const;
  bool boolean(std::string_view name) const;

 private:
  const FlagDefinition* find(std::string_view name) const;
  std::optional<std::string> set(const FlagDefinition& flag, const std::string& value);

  std::string program_;
  std::vector<FlagDefinition> definitions_;
  std::map<std::string, std::string, std::less<>> values_;
};

// Decimal integer with an optional sign; none on anything else or overflow.
std::optional<std::int64_t> parse_decimal(std::string_view text);
// "1", "t", "T", "TRUE", "true", "True" / "0", "f", "F", "FALSE", "false", "False".
std::optional<bool> parse_boolean(std::string_view text);
// `value` in double quotes, with backslash escapes for quotes, backslashes and control bytes.
std::string quote_text(std::string_view value);

}  // namespace quelby::publisher
