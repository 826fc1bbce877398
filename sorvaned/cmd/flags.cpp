#include "sorvaned/cmd/flags.hpp"
#include "platform/bounded_log.hpp"
#include "platform/outside_text.hpp"

#include <cmath>
#include <iostream>

namespace quelby::sorvaned {

std::optional<std::chrono::nanoseconds> parse_duration(std::string_view s) {
  if (s == "0") return std::chrono::nanoseconds(0);
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      value = value * 10 + (s[i++] - '0');
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        value += (s[i++] - '0') * scale;
        scale /= 10;
        digits = true;
      }
    }
    if (!digits) return std::nullopt;
    size_t unit_start = i;
    while (i < s.size() && !std::isdigit(static_cast<unsigned char>(s[i])) && s[i] != '.') ++i;
    std::string_view unit = s.substr(unit_start, i - unit_start);
    long double factor;
    if (unit == "ns") factor = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") factor = 1e3L;
    else if (unit == "ms") factor = 1e6L;
    else if (unit == "s") factor = 1e9L;
    else if (unit == "m") factor = 60e9L;
    else if (unit == "h") factor = 3600e9L;
    else return std::nullopt;
    total += value * factor;
    if (total > 9.2e18L) return std::nullopt;
    s.remove_prefix(i);
  }
  auto nanos = static_cast<long long>(std::llround(static_cast<double>(total)));
  return std::chrono::nanoseconds(negative ? -nanos : nanos);
}

std::string duration_text(std::chrono::nanoseconds value) {
  long long ns = value.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  if (ns < 0) ns = -ns;
  auto fraction = [](long long whole, long long part, int digits) {
    std::string out = std::to_string(whole);
    if (part != 0) {
      std::string f = std::to_string(part);
      f = std::string(static_cast<size_t>(digits) - f.size(), '0') + f;
      while (f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out;
  };
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1000000) return sign + fraction(ns / 1000, ns % 1000, 3) + "us";
  if (ns < 1000000000) return sign + fraction(ns / 1000000, ns % 1000000, 6) + "ms";
  long long seconds = ns / 1000000000;
  long long rest = ns % 1000000000;
  std::string out = sign;
  if (seconds >= 3600) out += std::to_string(seconds / 3600) + "h";
  if (seconds >= 60) out += std::to_string((seconds / 60) % 60) + "m";
  out += fraction(seconds % 60, rest, 9) + "s";
  return out;
}

namespace {
// Enough to recognise an argument, short enough that a refusal stays one readable line.
constexpr size_t max_shown_argument_bytes = 96;
}  // namespace

std::string shown_argument(std::string_view argument) {
  if (argument.size() <= max_shown_argument_bytes) return std::string(argument);
  size_t cut = max_shown_argument_bytes;
  while (cut > 0 && (static_cast<unsigned char>(argument[cut]) & 0xC0) == 0x80) --cut;
  return std::string(argument.substr(0, cut)) + "... (" + std::to_string(argument.size()) + " bytes)";
}

bool is_utf8_text(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    char32_t code = 0;
    const std::size_t length = platform::utf8_sequence(text.substr(at), code);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

void FlagSet::text(const std::string& name, std::string* target, const std::string& help) {
  flags_[name] = {Kind::text, target, help, *target};
}
void FlagSet::boolean(const std::string& name, bool* target, const std::string& help) {
  flags_[name] = {Kind::boolean, target, help, *target ? "true" : "false"};
}
void FlagSet::duration(const std::string& name, std::chrono::nanoseconds* target, const std::string& help) {
  flags_[name] = {Kind::duration, target, help, duration_text(*target)};
}

std::string FlagSet::summary() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (flag.kind == Kind::text) out += " string";
    if (flag.kind == Kind::duration) out += " duration";
    out += "\n    \t" + flag.help;
    if (flag.kind == Kind::boolean ? flag.default_text == "true" : !flag.default_text.empty() && flag.default_text != "0s") {
      out += " (default " + (flag.kind == Kind::text ? "\"" + flag.default_text + "\"" : flag.default_text) + ")";
    }
    out += "\n";
  }
  return out;
}

// A refusal quotes the argument it refuses (platform::quoted_text, which writes its backslashes
// and quotes as escapes already): the line is escaped once more only for what a terminal acts on,
// so that a backslash in the argument shows as the quoting wrote it, not twice.
Status FlagSet::refuse(const std::string& message) {
  std::cerr << platform::line_escaped(message) << "\n" << summary();
  return fail(message);
}

Status FlagSet::parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return {};
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) return {};  // "--" ends the flags
    std::string body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return refuse("bad flag syntax: " + shown_argument(arg));
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string::npos) {
      value = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    auto found = flags_.find(body);
    if (found == flags_.end()) {
      if (body == "h" || body == "help") {
        std::cerr << summary();
        return fail("flag: help requested");
      }
      return refuse("flag provided but not defined: -" + shown_argument(body));
    }
    Flag& flag = found->second;
    if (flag.kind == Kind::boolean) {
      bool result = true;
      if (value) {
        static const std::map<std::string, bool> words = {{"1", true}, {"t", true}, {"T", true}, {"TRUE", true},
                                                          {"true", true}, {"True", true}, {"0", false}, {"f", false},
                                                          {"F", false}, {"FALSE", false}, {"false", false}, {"False", false}};
        auto word = words.find(*value);
        if (word == words.end()) return refuse("invalid boolean value " + quoted(shown_argument(*value)) + " for -" + body + ": parse error");
        result = word->second;
      }
      *static_cast<bool*>(flag.target) = result;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return refuse("flag needs an argument: -" + body);
      value = args[++i];
    }
    if (flag.kind == Kind::text) {
      if (!is_utf8_text(*value)) {
        return refuse("invalid value " + quoted(shown_argument(*value)) + " for flag -" + body + ": not valid UTF-8");
      }
      *static_cast<std::string*>(flag.target) = *value;
    } else {
      auto d = parse_duration(*value);
      if (!d) return refuse("invalid value " + quoted(shown_argument(*value)) + " for flag -" + body + ": parse error");
      *static_cast<std::chrono::nanoseconds*>(flag.target) = *d;
    }
  }
  return {};
}

}  // namespace quelby::sorvaned
