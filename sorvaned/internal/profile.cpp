#include "sorvaned/internal/profile.hpp"

#include <yaml-cpp/anchor.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ascii.hpp"
#include "sorvaned/internal/model.hpp"

namespace quelby::sorvaned {
namespace {

using Node = YAML::Node;
// A profile far larger than any real one is refused before parsing.
constexpr size_t max_profile_bytes = 1 << 20;

const std::map<std::string, std::vector<std::string>, std::less<>>& section_table() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"pki", {"ca", "cert", "key", "blocklist"}},
      {"lighthouse", {"am_lighthouse", "interval", "hosts"}},
      {"listen", {"host", "port"}},
      {"tun", {"dev"}},
      {"punchy", {"punch", "respond"}},
      {"relay", {"relays", "am_relay", "use_relays"}},
      {"firewall", {"conntrack", "outbound", "inbound"}},
      {"logging", {"level", "format", "timestamp"}},
      {"stats", {"type", "listen", "path", "interval"}},
      {"handshakes", {"try_interval", "retries"}},
      {"pending_hostmap", {"cachesize"}},
  };
  return table;
}

const std::vector<std::string> conntrack_settings = {"tcp_timeout", "udp_timeout", "default_timeout"};
const std::vector<std::string> rule_settings = {"port", "proto", "group", "groups", "host", "cidr", "local_cidr"};
const std::vector<std::string> protocols = {"any", "tcp", "udp", "icmp"};

// ---- core-schema scalar kinds ----

bool plain_is_bool(const std::string& s) {
  static const std::set<std::string> words = {"true", "True", "TRUE", "false", "False", "FALSE"};
  return words.contains(s);
}

// The scalar classes are read with plain scanners: a matcher that recurses per character would
// let a long scalar exhaust the stack.
bool all_of_class(std::string_view s, bool (*member)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), member);
}
using platform::is_ascii_digit;
bool octal_digit(char c) { return c >= '0' && c <= '7'; }
bool hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool alphanumeric(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view without_sign(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s;
}

// [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+
bool plain_is_int(std::string_view s) {
  if (s.starts_with("0o")) return all_of_class(s.substr(2), octal_digit);
  if (s.starts_with("0x")) return all_of_class(s.substr(2), hex_digit);
  return all_of_class(without_sign(s), is_ascii_digit);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? | [-+]?\.(inf|Inf|INF) | \.nan|\.NaN|\.NAN
bool plain_is_float(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  std::string_view body = without_sign(s);
  if (body == ".inf" || body == ".Inf" || body == ".INF") return true;
  size_t i = 0;
  size_t whole = 0;
  while (i < body.size() && is_ascii_digit(body[i])) ++i, ++whole;
  size_t fraction = 0;
  bool point = i < body.size() && body[i] == '.';
  if (point) {
    ++i;
    while (i < body.size() && is_ascii_digit(body[i])) ++i, ++fraction;
  }
  if (whole == 0 && fraction == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    return all_of_class(without_sign(body.substr(i + 1)), is_ascii_digit);
  }
  return i == body.size();
}

bool is_null(const Node& n) { return !n.IsDefined() || n.IsNull(); }

bool is_text(const Node& n) {
  if (!n.IsScalar()) return false;
  const std::string& tag = n.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return true;
  if (tag != "?") return false;
  const std::string& s = n.Scalar();
  return !plain_is_bool(s) && !plain_is_int(s) && !plain_is_float(s);
}

// A YAML integer's value, when the node is one and fits.
std::optional<long long> integer_value(const Node& n) {
  if (!n.IsScalar()) return std::nullopt;
  const std::string& tag = n.Tag();
  if (!(tag == "?" && plain_is_int(n.Scalar())) && tag != "tag:yaml.org,2002:int") return std::nullopt;
  std::string s = n.Scalar();
  int base = 10;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  if (s.starts_with("0x")) {
    base = 16;
    s.erase(0, 2);
  } else if (s.starts_with("0o")) {
    base = 8;
    s.erase(0, 2);
  }
  if (s.empty() || s.size() > 18) return std::nullopt;
  try {
    size_t used = 0;
    long long value = std::stoll(s, &used, base);
    if (used != s.size()) return std::nullopt;
    return negative ? -value : value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string text_of(const Node& n) { return n.Scalar(); }

// The pairs of a mapping in document order; a repeated key or a non-text key makes it no mapping.
using Pairs = std::vector<std::pair<std::string, Node>>;

std::optional<Pairs> mapping_pairs(const Node& n, std::string* duplicate = nullptr) {
  if (!n.IsMap()) return std::nullopt;
  Pairs pairs;
  std::set<std::string> seen;
  for (auto it = n.begin(); it != n.end(); ++it) {
    if (!is_text(it->first)) return std::nullopt;
    std::string key = it->first.Scalar();
    if (!seen.insert(key).second) {
      if (duplicate) *duplicate = key;
      return std::nullopt;
    }
    pairs.emplace_back(key, it->second);
  }
  return pairs;
}

const Node* find(const Pairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Anchors and aliases have no place in a profile: an alias shares a node, so a walk over the tree
// would follow a cycle (`a: &a {b: *a}`) without end or expand nested aliases exponentially. They
// are found on the parser's events, before any tree is built.
class AnchorFinder : public YAML::EventHandler {
 public:
  std::optional<YAML::Mark> found;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { note(mark, anchor); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { note(mark, 1); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor, const std::string&) override {
    note(mark, anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    note(mark, anchor);
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    note(mark, anchor);
  }
  void OnMapEnd() override {}
  void OnAnchor(const YAML::Mark& mark, const std::string&) override { note(mark, 1); }

 private:
  void note(const YAML::Mark& mark, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor && !found) found = mark;
  }
};

// The first document's first anchor or alias, as "line L, column C".
std::optional<std::string> first_anchor(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  AnchorFinder finder;
  parser.HandleNextDocument(finder);
  if (!finder.found) return std::nullopt;
  return "line " + std::to_string(finder.found->line + 1) + ", column " + std::to_string(finder.found->column + 1);
}

bool plain_is_null(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// An explicit tag must name what its node is: readers differ on a scalar tagged as a mapping or an
// integer that is text, so such a value is refused rather than read one way here and another there.
Status check_tag(const Node& n) {
  const std::string& tag = n.Tag();
  if (tag.empty() || tag == "?" || tag == "!") return {};
  constexpr std::string_view core = "tag:yaml.org,2002:";
  std::string_view kind = std::string_view(tag).starts_with(core) ? std::string_view(tag).substr(core.size()) : "";
  bool fits = false;
  if (n.IsMap()) {
    fits = kind == "map";
  } else if (n.IsSequence()) {
    fits = kind == "seq";
  } else if (n.IsScalar() || n.IsNull()) {
    const std::string& s = n.Scalar();
    fits = kind == "str" || (kind == "int" && plain_is_int(s)) || (kind == "float" && (plain_is_float(s) || plain_is_int(s))) ||
           (kind == "bool" && plain_is_bool(s)) || (kind == "null" && plain_is_null(s));
  }
  if (fits) return {};
  auto mark = n.Mark();
  return fail("the value tagged " + quoted(tag) + " at line " + std::to_string(mark.line + 1) + ", column " +
              std::to_string(mark.column + 1) + " is not of that kind");
}

// A repeated key anywhere in the document is refused, as the engine's own reader would, and so is
// a tag that does not fit its value. The walk keeps its own stack, so the depth of the document
// costs no stack of the thread.
Status check_duplicates(const Node& root) {
  std::vector<Node> pending{root};
  while (!pending.empty()) {
    Node n = pending.back();
    pending.pop_back();
    if (auto r = check_tag(n); !r) return r;
    if (n.IsMap()) {
      std::set<std::string> seen;
      for (auto it = n.begin(); it != n.end(); ++it) {
        if (it->first.IsScalar() && !seen.insert(it->first.Scalar()).second) {
          return fail("mapping key " + quoted(it->first.Scalar()) + " already defined");
        }
        pending.push_back(it->first);
        pending.push_back(it->second);
      }
    } else if (n.IsSequence()) {
      for (const auto& item : n) pending.push_back(item);
    }
  }
  return {};
}

// ---- rules ----

class Checker {
 public:
  explicit Checker(IpPrefix realm) : realm_(realm) {}

  Status top_level(const std::string& key, const Node& value) {
    if (key == "static_host_map") return static_host_map(value);
    if (key == "preferred_ranges") return prefix_list(value);
    auto found = section_table().find(key);
    if (found == section_table().end()) return fail("profile contains unsupported section " + quoted(key));
    auto pairs = section_map(key, value, found->second);
    if (!pairs) return fail(pairs.error());
    return section(key, *pairs);
  }

 private:
  Result<Pairs> section_map(const std::string& name, const Node& value, const std::vector<std::string>& allowed) {
    if (is_null(value)) return Pairs{};
    auto pairs = mapping_pairs(value);
    if (!pairs) return fail("profile section " + quoted(name) + " must be a mapping");
    for (const auto& [key, v] : *pairs) {
      if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
        return fail("profile contains unsupported setting " + name + "." + key);
      }
    }
    return std::move(*pairs);
  }

  Status scalars(const std::string& name, const Pairs& pairs, std::initializer_list<std::string_view> exempt) {
    for (const auto& [key, v] : pairs) {
      if (std::find(exempt.begin(), exempt.end(), key) != exempt.end()) continue;
      if (v.IsMap() || v.IsSequence()) return fail("profile setting " + name + "." + key + " must be a scalar");
    }
    return {};
  }

  Result<std::vector<std::string>> string_list(const std::string& label, const Node* value) {
    std::vector<std::string> out;
    if (value == nullptr || is_null(*value)) return out;
    if (!value->IsSequence()) return fail("profile " + label + " must be a list");
    for (const auto& item : *value) {
      if (!is_text(item)) return fail("profile " + label + " must contain only strings");
      out.push_back(text_of(item));
    }
    return out;
  }

  bool realm_address(const std::string& text) {
    auto ip = parse_ip(text);
    return ip && realm_.contains(*ip);
  }

  bool realm_prefix(const std::string& text) {
    std::optional<IpPrefix> prefix = parse_prefix(text);
    if (!prefix) {
      auto ip = parse_ip(text);
      if (!ip) return false;
      prefix = IpPrefix{*ip, ip->bits()};
    }
    return prefix->length >= realm_.length && realm_.contains(prefix->address);
  }

  Status realm_addresses(const std::string& label, const Node* value) {
    auto list = string_list(label, value);
    if (!list) return fail(list.error());
    for (const auto& entry : *list) {
      if (!realm_address(entry)) return fail("profile " + label + " entry " + quoted(entry) + " is outside the realm network");
    }
    return {};
  }

  Status section(const std::string& name, const Pairs& pairs) {
    if (name == "pki") {
      static const std::pair<const char*, const char*> fixed[] = {{"ca", "ca.crt"}, {"cert", "host.crt"}, {"key", "host.key"}};
      for (const auto& [key, v] : pairs) {
        for (const auto& [setting, required] : fixed) {
          if (key == setting && !(is_text(v) && text_of(v) == required)) {
            return fail("profile pki." + key + " must be " + quoted(required));
          }
        }
      }
      if (auto list = string_list("pki.blocklist", find(pairs, "blocklist")); !list) return fail(list.error());
      return {};
    }
    if (name == "tun") {
      if (const Node* dev = find(pairs, "dev")) {
        constexpr size_t max_interface_name = 15;
        if (!is_text(*dev) || text_of(*dev).size() > max_interface_name || !all_of_class(text_of(*dev), alphanumeric)) {
          return fail("profile tun.dev is not a plain interface name");
        }
      }
      return {};
    }
    if (name == "relay" || name == "lighthouse") {
      std::string list = name == "relay" ? "relays" : "hosts";
      if (auto r = realm_addresses(name + "." + list, find(pairs, list)); !r) return r;
      for (const auto& [key, v] : pairs) {
        if (key != list && (v.IsMap() || v.IsSequence())) {
          return fail("profile setting " + name + "." + key + " must be a scalar");
        }
      }
      return {};
    }
    if (name == "listen") {
      if (const Node* host = find(pairs, "host")) {
        if (!is_text(*host) || !parse_ip(text_of(*host))) return fail("profile listen.host must be an IP address");
      }
      if (const Node* port = find(pairs, "port")) {
        auto value = integer_value(*port);
        if (!value || *value < 0 || *value > 65535) return fail("profile listen.port is invalid");
      }
      return {};
    }
    if (name == "stats") {
      // The engine serves its stats to whoever connects, and the service's engine runs as the
      // system account: any listener would be open to every local account.
      if (!pairs.empty()) return fail("profile stats are refused: the engine's stats listener would serve every local account");
      return {};
    }
    if (name == "firewall") {
      if (const Node* conntrack = find(pairs, "conntrack")) {
        auto inner = section_map("firewall.conntrack", *conntrack, conntrack_settings);
        if (!inner) return fail(inner.error());
        if (auto r = scalars("firewall.conntrack", *inner, {}); !r) return r;
      }
      if (auto r = firewall_rules("outbound", find(pairs, "outbound")); !r) return r;
      return firewall_rules("inbound", find(pairs, "inbound"));
    }
    return scalars(name, pairs, {});
  }

  Status static_host_map(const Node& value) {
    if (is_null(value)) return {};
    auto pairs = mapping_pairs(value);
    if (!pairs) return fail("profile static_host_map must be a mapping");
    for (const auto& [key, v] : *pairs) {
      if (!realm_address(key)) return fail("profile static_host_map entry " + quoted(key) + " is outside the realm network");
      if (auto list = string_list("static_host_map", &v); !list) return fail(list.error());
    }
    return {};
  }

  Status prefix_list(const Node& value) {
    auto list = string_list("preferred_ranges", &value);
    if (!list) return fail(list.error());
    for (const auto& entry : *list) {
      if (!parse_prefix(entry)) return fail("profile preferred_ranges entry " + quoted(entry) + " is not a network");
    }
    return {};
  }

  Status firewall_rules(const std::string& list_name, const Node* value) {
    if (value == nullptr || is_null(*value)) return {};
    if (!value->IsSequence()) return fail("profile firewall." + list_name + " must be a list");
    static const std::vector<std::string> groups = all_role_groups();
    auto is_group = [&](const Node& n) {
      return is_text(n) && std::find(groups.begin(), groups.end(), text_of(n)) != groups.end();
    };
    size_t index = 0;
    for (const auto& rule : *value) {
      std::string label = "firewall." + list_name + "[" + std::to_string(index++) + "]";
      auto pairs = section_map(label, rule, rule_settings);
      if (!pairs) return fail(pairs.error());
      if (auto r = scalars(label, *pairs, {"groups"}); !r) return r;
      bool selector = false;
      if (const Node* group = find(*pairs, "group")) {
        if (!is_group(*group)) return fail("profile " + label + ".group must be a realm role group");
        selector = true;
      }
      if (const Node* list = find(*pairs, "groups")) {
        bool ok = list->IsSequence() && list->size() > 0;
        if (ok) {
          for (const auto& item : *list) ok = ok && is_group(item);
        }
        if (!ok) return fail("profile " + label + ".groups must list realm role groups");
        selector = true;
      }
      if (const Node* host = find(*pairs, "host")) {
        std::string text = is_text(*host) ? text_of(*host) : "";
        auto first = text.find_first_not_of(" \t\r\n\v\f");
        std::string lower = text;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!is_text(*host) || first == std::string::npos || lower == "any") {
          return fail("profile " + label + ".host must name one realm node");
        }
        selector = true;
      }
      if (const Node* cidr = find(*pairs, "cidr")) {
        if (!is_text(*cidr) || !realm_prefix(text_of(*cidr))) {
          return fail("profile " + label + ".cidr must lie inside the realm network");
        }
        selector = true;
      }
      if (const Node* local = find(*pairs, "local_cidr")) {
        if (!is_text(*local) || !realm_prefix(text_of(*local))) {
          return fail("profile " + label + ".local_cidr must lie inside the realm network");
        }
      }
      if (!selector) return fail("profile " + label + " must select a realm group, host, or network");
      if (const Node* proto = find(*pairs, "proto")) {
        std::string lower = is_text(*proto) ? text_of(*proto) : "";
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!is_text(*proto) || std::find(protocols.begin(), protocols.end(), lower) == protocols.end()) {
          return fail("profile " + label + ".proto is unsupported");
        }
      }
    }
    return {};
  }

  IpPrefix realm_;
};

}  // namespace

Status validate_profile(std::string_view profile, std::string_view realm_network) {
  auto realm = parse_prefix(realm_network);
  if (!realm) return fail("realm network is unknown");
  if (profile.size() > max_profile_bytes) return fail("profile is not valid YAML: the profile is too large");
  const std::string text(profile);
  Node root;
  try {
    if (auto at = first_anchor(text)) {
      return fail("profile is not valid YAML: anchors and aliases are not allowed (" + *at + ")");
    }
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return fail("profile is not valid YAML: " + std::string(e.what()));
  }
  if (is_null(root)) return fail("profile is empty");
  if (auto r = check_duplicates(root); !r) return fail(wrap("profile is not valid YAML", r.error()));
  auto pairs = mapping_pairs(root);
  if (!pairs) return fail("profile is not valid YAML: the document is not a mapping of names");
  Checker checker(realm->masked());
  for (const auto& [key, value] : *pairs) {
    if (auto r = checker.top_level(key, value); !r) return r;
  }
  return {};
}

}  // namespace quelby::sorvaned
