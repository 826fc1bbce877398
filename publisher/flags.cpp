#include "publisher/flags.hpp"

#include "platform/hex.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace quelby::publisher {

std::optional<std::int64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<bool> parse_boolean(std::string_view text) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(yes, text) != std::end(yes)) return true;
  if (std::ranges::find(no, text) != std::end(no)) return false;
  return std::nullopt;
}

std::string quote_text(std::string_view value) { return platform::quoted_text(value); }

FlagSet::FlagSet(std::string program, std::vector<FlagDefinition> definitions)
    : program_(std::move(program)), definitions_(std::move(definitions)) {
  std::ranges::sort(definitions_, {}, &FlagDefinition::name);
  for (const auto& flag : definitions_) values_[flag.name] = flag.default_value;
}

const FlagDefinition* FlagSet::find(std::string_view name) const {
  auto it = std::ranges::find(definitions_, name, &FlagDefinition::name);
  return it == definitions_.end() ? nullptr : &*it;
}

std::optional<std::string> FlagSet::set(const FlagDefinition& flag, const std::string& value) {
  switch (flag.kind) {
    case FlagKind::boolean: {
      auto parsed = parse_boolean(value);
      if (!parsed) return "invalid boolean value " + quote_text(value) + " for -" + flag.name + ": parse error";
      values_[flag.name] = *parsed ? "true" : "false";
      return std::nullopt;
    }
    case FlagKind::integer: {
      auto parsed = parse_decimal(value);
      if (!parsed) return "invalid value " + quote_text(value) + " for flag -" + flag.name + ": parse error";
      values_[flag.name] = std::to_string(*parsed);
      return std::nullopt;
    }
    case FlagKind::text:
      values_[flag.name] = value;
      return std::nullopt;
  }
  return std::nullopt;
}

FlagSet::Result FlagSet::parse(const std::vector<std::string>& args) {
  Result result;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {
      ++i;  // "--" ends the flags
      break;
    }
    std::string body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      result.outcome = Outcome::error;
      result.message = "bad flag syntax: " + arg;
      return result;
    }
    std::string name = body;
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const FlagDefinition* flag = find(name);
    if (!flag) {
      if (name == "h" || name == "help") {
        result.outcome = Outcome::help;
        return result;
      }
      result.outcome = Outcome::error;
      result.message = "flag provided but not defined: -" + name;
      return result;
    }
    if (flag->kind == FlagKind::boolean) {
      if (!value) value = "true";
    } else if (!value) {
      if (i + 1 >= args.size() && name == "h") {
        // "-h" is also the height flag; alone at the end it asks for the usage.
        result.outcome = Outcome::help;
        return result;
      }
      if (i + 1 >= args.size()) {
        result.outcome = Outcome::error;
        result.message = "flag needs an argument: -" + name;
        return result;
      }
      value = args[++i];
    }
    if (auto problem = set(*flag, *value)) {
      result.outcome = Outcome::error;
      result.message = *problem;
      return result;
    }
  }
  result.remaining.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return result;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& flag : definitions_) {
    out += "  -" + flag.name;
    if (flag.kind == FlagKind::text) out += " string";
    if (flag.kind == FlagKind::integer) out += " int";
    out += "\n    \t" + flag.usage;
    if (!flag.secret) {
      bool zero = flag.default_value.empty() || flag.default_value == "0" || flag.default_value == "false";
      if (!zero) {
        out += " (default " + (flag.kind == FlagKind::text ? quote_text(flag.default_value) : flag.default_value) + ")";
      }
    }
    out += "\n";
  }
  return out;
}

const std::string& FlagSet::text(std::string_view name) const {
  static const std::string empty;
  auto it = values_.find(name);
  return it == values_.end() ? empty : it->second;
}

std::int64_t FlagSet::integer(std::string_view name) const {
  return parse_decimal(text(name)).value_or(0);
}

bool FlagSet::boolean(std::string_view name) const { return text(name) == "true"; }

}  // namespace quelby::publisher
