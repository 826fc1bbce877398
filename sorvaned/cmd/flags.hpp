// The command-line flags of the daemon's commands: one or two dashes, the name, then a blank or
// "=" and the value; a boolean flag alone is true, "=false" turns it off. Parsing stops at the
// first argument that is not a flag; that argument and everything after it are ignored.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvaned/internal/error.hpp"

namespace quelby::sorvaned {

// "300ms", "1h30m", "1.5h", "0" as durations are written.
std::optional<std::chrono::nanoseconds> parse_duration(std::string_view text);
// "30s", "1h0m0s", "1.5s".
std::string duration_text(std::chrono::nanoseconds value);

// An argument as a refusal shows it: whole when short, otherwise its head and its length, cut on a
// character boundary.
std::string shown_argument(std::string_view argument);

// Whether a text is UTF-8 throughout. A value this program keeps (the controller's URL in the node's
// records, an argument in the service's command line) is stored as JSON, whose writer puts U+FFFD
// for a byte that is no UTF-8: kept so, it would read back as another value than the one given. Such
// a value is refused where it comes in. (On the Windows command line every argument is UTF-16, and
// such a byte stands for no character there either.)
bool is_utf8_text(std::string_view text);

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void text(const std::string& name, std::string* target, const std::string& help);
  void boolean(const std::string& name, bool* target, const std::string& help);
  void duration(const std::string& name, std::chrono::nanoseconds* target, const std::string& help);

  // On failure (or a help request) the error and the summary have been written to standard error.
  Status parse(const std::vector<std::string>& args);
  std::string summary() const;

 private:
  enum class Kind { text, boolean, duration };
  struct Flag {
    Kind kind;
    void* target;
    std::string help;
    std::string default_text;
  };
  Status refuse(const std::string& message);

  std::string name_;
  std::map<std::string, Flag> flags_;
};

}  // namespace quelby::sorvaned
