#include "sorvaned/internal/profile.hpp"

#include <gtest/gtest.h>

#include "sorvaned/internal/profile_cases_for_tests.hpp"
#include "testing/forked_child.hpp"

namespace quelby::sorvaned {
namespace {

// One row of a table. SectionSettingAndValueRules takes `error` as the start of the message, while
// the firewall and anchor tests compare the whole message, so a row moved between them may need
// its text completed.
struct Case {
  std::string profile;
  std::string error;  // empty: accepted
};

// Some rows are the far side of a limit whose near side is in the shared accepted list:
// sorvane01234567 has 15 characters and passes there, sorvane012345678 has 16 and is refused here;
// port 65535 passes there, 65536 is refused here. A limit that moves must be changed in both
// places.
TEST(Profile, SectionSettingAndValueRules) {
  const Case cases[] = {
      {"", "profile is empty"},
      {"# only a comment\n", "profile is empty"},
      {"- a\n- b\n", "profile is not valid YAML: the document is not a mapping of names"},
      {"tun: [\n", "profile is not valid YAML: "},
      {"tun: {}\ntun: {}\n", "profile is not valid YAML: mapping key \"tun\" already defined"},
      {"tun:\n  dev: a\n  dev: b\n", "profile is not valid YAML: mapping key \"dev\" already defined"},
      {"sshd: {}\n", "profile contains unsupported section \"sshd\""},
      {"tun:\n  mtu: 1300\n", "profile contains unsupported setting tun.mtu"},
      {"tun: 5\n", "profile section \"tun\" must be a mapping"},
      {"tun:\n  dev: sorvane012345678\n", "profile tun.dev is not a plain interface name"},
      {"tun:\n  dev: sorvane-1\n", "profile tun.dev is not a plain interface name"},
      {"tun:\n  dev: ~\n", "profile tun.dev is not a plain interface name"},
      {"tun:\n  dev: 42\n", "profile tun.dev is not a plain interface name"},
      {"pki:\n  ca: other.crt\n", "profile pki.ca must be \"ca.crt\""},
      {"pki:\n  blocklist: [a, 1]\n", "profile pki.blocklist must contain only strings"},
      // The engine's stats listener would be open to every local account.
      {"stats:\n  listen: 127.0.0.1:9100\n", "profile stats are refused: the engine's stats listener would serve every local account"},
      {"stats:\n  type: prometheus\n  listen: 127.0.0.1:9100\n", "profile stats are refused: "},
      {"stats:\n  type: prometheus\n  listen: '[::1]:9100'\n  path: /metrics\n  interval: 10s\n", "profile stats are refused: "},
      {"stats:\n  type: prometheus\n  listen: 0.0.0.0:9100\n", "profile stats are refused: "},
      {"stats:\n  bogus: 1\n", "profile contains unsupported setting stats.bogus"},
      {"listen:\n  port: 65536\n", "profile listen.port is invalid"},
      {"listen:\n  port: -1\n", "profile listen.port is invalid"},
      {"listen:\n  port: '4242'\n", "profile listen.port is invalid"},
      {"listen:\n  host: any\n", "profile listen.host must be an IP address"},
      {"lighthouse:\n  hosts: [10.43.0.1]\n", "profile lighthouse.hosts entry \"10.43.0.1\" is outside the realm network"},
      {"lighthouse:\n  hosts: [10.42.0.0/16]\n", "profile lighthouse.hosts entry \"10.42.0.0/16\" is outside the realm network"},
      {"lighthouse:\n  interval: [1]\n", "profile setting lighthouse.interval must be a scalar"},
      {"relay:\n  relays: 10.42.0.2\n", "profile relay.relays must be a list"},
      {"punchy:\n  punch: true\n  respond: {a: 1}\n", "profile setting punchy.respond must be a scalar"},
      {"preferred_ranges: [192.168.1.1]\n", "profile preferred_ranges entry \"192.168.1.1\" is not a network"},
      {"static_host_map:\n  10.50.0.1: ['203.0.113.5:4242']\n", "profile static_host_map entry \"10.50.0.1\" is outside the realm network"},
      {"static_host_map:\n  10.42.0.1: '203.0.113.5:4242'\n", "profile static_host_map must be a list"},
      {"static_host_map: [a]\n", "profile static_host_map must be a mapping"},
      // A tag must name what its value is.
      {"logging:\n  level: !!map info\n",
       "profile is not valid YAML: the value tagged \"tag:yaml.org,2002:map\" at line 2, column 10 is not of that kind"},
      {"logging:\n  level: !!int debug\n", "profile is not valid YAML: the value tagged \"tag:yaml.org,2002:int\""},
      {"logging:\n  level: !local debug\n", "profile is not valid YAML: the value tagged \"!local\""},
      {"tun: !!seq {dev: a}\n", "profile is not valid YAML: the value tagged \"tag:yaml.org,2002:seq\""},
      {"listen:\n  port: !!float 1.5e3\n", "profile listen.port is invalid"},
  };
  // A match on the start is enough here because several rows stop where the reader's own wording
  // or a position in the text would follow.
  for (const auto& c : cases) {
    auto r = validate_profile(c.profile, "10.42.0.0/16");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.profile << " -> " << r.error().text;
    } else {
      // ASSERT leaves the test at the first profile wrongly accepted, because the next line reads
      // error(), which only a refusal carries. The EXPECT after it lets the remaining rows run.
      ASSERT_FALSE(r) << c.profile;
      EXPECT_TRUE(r.error().text.starts_with(c.error)) << c.profile << " -> " << r.error().text;
    }
  }
  // "{}" passes with a proper realm, so this error can come only from the realm text.
  EXPECT_EQ(validate_profile("{}", "not a network").error().text, "realm network is unknown");
}

TEST(Profile, FirewallRules) {
  // Makes the rule the sole inbound entry, which is why the messages below name inbound[0].
  auto inbound = [](const std::string& rule) { return "firewall:\n  inbound:\n    - " + rule + "\n"; };
  const Case cases[] = {
      {inbound("{port: 22, cidr: 0.0.0.0/0}"), "profile firewall.inbound[0].cidr must lie inside the realm network"},
      {inbound("{port: 22, cidr: 10.0.0.0/8}"), "profile firewall.inbound[0].cidr must lie inside the realm network"},
      {inbound("{port: 22, cidr: any}"), "profile firewall.inbound[0].cidr must lie inside the realm network"},
      {inbound("{port: any, host: ANY}"), "profile firewall.inbound[0].host must name one realm node"},
      {inbound("{port: any, host: '  '}"), "profile firewall.inbound[0].host must name one realm node"},
      {inbound("{port: any, proto: tcp, local_cidr: 10.42.0.0/24}"),
       "profile firewall.inbound[0] must select a realm group, host, or network"},
      {inbound("{port: any, groups: []}"), "profile firewall.inbound[0].groups must list realm role groups"},
      {inbound("{port: any, groups: [role:agent, admins]}"), "profile firewall.inbound[0].groups must list realm role groups"},
      {inbound("{port: any, group: Role:agent}"), "profile firewall.inbound[0].group must be a realm role group"},
      {inbound("{port: any, group: role:host, proto: sctp}"), "profile firewall.inbound[0].proto is unsupported"},
      {inbound("{port: [1], group: role:host}"), "profile setting firewall.inbound[0].port must be a scalar"},
      {inbound("{port: 1, group: role:host, code: 1}"), "profile contains unsupported setting firewall.inbound[0].code"},
      {inbound("7"), "profile section \"firewall.inbound[0]\" must be a mapping"},
      {"firewall:\n  outbound: {}\n", "profile firewall.outbound must be a list"},
      {"firewall:\n  conntrack:\n    tcp_timeout: 12m\n    max: 1\n", "profile contains unsupported setting firewall.conntrack.max"},
  };
  for (const auto& c : cases) {
    auto r = validate_profile(c.profile, "10.42.0.0/16");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.profile << " -> " << r.error().text;
    } else {
      ASSERT_FALSE(r) << c.profile;
      // The whole message is compared, so the index and the dotted path of the setting are part of
      // what is tested.
      EXPECT_EQ(r.error().text, c.error) << c.profile;
    }
  }
}

TEST(Profile, TheSharedAcceptedProfilesPass) {
  for (const auto& profile : accepted_profiles_for_tests()) {
    auto r = validate_profile(profile, "10.42.0.0/16");
    EXPECT_TRUE(r) << profile << " -> " << r.error().text;
  }
}

// Both faults are refused on their own in the first table. Together, the one written first must be
// named, so a check that judged the known sections before looking for unknown ones would fail
// here.
TEST(Profile, FirstFaultInDocumentOrderDecides) {
  auto r = validate_profile("sshd: {}\ntun:\n  mtu: 1\n", "10.42.0.0/16");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "profile contains unsupported section \"sshd\"");
}

// Nine lines whose aliases would expand to ten to the ninth nodes.
std::string alias_bomb() {
  // a0 holds ten scalars and each later list holds the one before it ten times, so a8 alone stands
  // for 10 * 10^8 scalars, while the text stays at a few hundred bytes.
  std::string text = "a0: &a0 [x,x,x,x,x,x,x,x,x,x]\n";
  for (int n = 1; n <= 8; ++n) {
    std::string previous = "*a" + std::to_string(n - 1);
    text += "a" + std::to_string(n) + ": &a" + std::to_string(n) + " [" + previous;
    // The first reference is already in the text, so nine more make ten.
    for (int i = 1; i < 10; ++i) text += "," + previous;
    text += "]\n";
  }
  return text;
}

// The position expected is that of the first anchor: in the fourth row the & is the seventh
// character of the second line. In the first row the alias stands inside the mapping it names, so
// a walk that followed it would not end; the refusal has to come first.
TEST(Profile, AnchorsAndAliasesAreRefusedBeforeAnyWalk) {
  const std::string refused = "profile is not valid YAML: anchors and aliases are not allowed";
  const Case cases[] = {
      {"pki: &a {blocklist: *a}", refused + " (line 1, column 6)"},
      {alias_bomb(), refused + " (line 1, column 5)"},
      {"tun: &t {dev: a}\n", refused + " (line 1, column 6)"},
      {"pki:\n  ca: &c ca.crt\n", refused + " (line 2, column 7)"},
      {"pki:\n  blocklist: &b [a, *b]\n", refused + " (line 2, column 14)"},
      {"? &k tun\n: {}\n", refused + " (line 1, column 3)"},
  };
  for (const auto& c : cases) {
    auto r = validate_profile(c.profile, "10.42.0.0/16");
    ASSERT_FALSE(r) << c.profile;
    EXPECT_EQ(r.error().text, c.error) << c.profile;
  }
  // An alias without its anchor is refused by the reader itself.
  auto dangling = validate_profile("pki:\n  blocklist: [a, *b]\n", "10.42.0.0/16");
  ASSERT_FALSE(dangling);
  // Only the start is compared, since the rest is the reader's own wording.
  EXPECT_TRUE(dangling.error().text.starts_with("profile is not valid YAML: ")) << dangling.error().text;
  // A nesting far deeper than any profile is refused by the reader, not by the stack.
  auto deep = validate_profile(std::string(100000, '[') + std::string(100000, ']'), "10.42.0.0/16");
  // This runs in the test process itself, so a reader that recursed through all 100,000 levels
  // could end the whole program instead of failing one check.
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().text.starts_with("profile is not valid YAML: ")) << deep.error().text;
}

// Scalars are classified by plain scanners: every number form of the core schema, and what only
// looks like one.
TEST(Profile, ScalarKindsOfTheCoreSchema) {
  // A port that passes was read as an integer from 0 to 65535: 0o17 is 15 and 0x1F is 31.
  auto port = [](const std::string& value) { return validate_profile("listen:\n  port: " + value + "\n", "10.42.0.0/16"); };
  for (const char* integer : {"0", "+7", "-0", "4242", "0o17", "0x1F", "0xff"}) EXPECT_TRUE(port(integer)) << integer;
  // Near misses and other kinds: 0o8 has a digit octal lacks, 0x has no digits at all, and the
  // quoted '7' is text whatever it holds.
  for (const char* other : {"0x", "0o8", "0o", "1_000", "12a", "+", "0xg", "1.5", ".5", "1e3", ".inf", ".NaN", "'7'"}) {
    EXPECT_FALSE(port(other)) << other;
  }
  // tun.dev takes only text: a number or a float form is not text.
  auto device = [](const std::string& value) { return validate_profile("tun:\n  dev: " + value + "\n", "10.42.0.0/16"); };
  for (const char* number : {"1.", ".5", "-1.5e-3", "1e5", "+.INF", ".nan", "12"}) EXPECT_FALSE(device(number)) << number;
  // 1e lacks its exponent digits and nan and inf lack the leading dot, so these stay text. They
  // are also short and made of letters and digits, so the interface name rule has no other reason
  // to refuse them.
  for (const char* text : {"e5", "1e", "nan", "inf", "x1", "a1b2"}) EXPECT_TRUE(device(text)) << text;
}

// Scalars of any length are read without recursion: a profile of 60,000 digits (or more) is read
// and judged in a child that must end normally.
TEST(Profile, LongScalarsEndNormally) {
  for (size_t digits : {60000u, 500000u}) {
    // The codes 3 to 6 tell which of the four checks went wrong; 0 means that all four came out as
    // expected.
    int code = testing::run_in_forked_child([] { return true; }, [&] {
      std::string numbers(digits, '7');
      auto blocklist = validate_profile("pki: {blocklist: [" + numbers + "]}", "10.42.0.0/16");
      // The same digits are refused bare, as an integer, and accepted quoted, as text, so length
      // is not what decides. error() is read only after the left side has ruled out acceptance.
      if (blocklist || blocklist.error().text != "profile pki.blocklist must contain only strings") return 3;
      auto quoted_digits = validate_profile("pki: {blocklist: ['" + numbers + "']}", "10.42.0.0/16");
      if (!quoted_digits) return 4;
      auto device = validate_profile("tun: {dev: " + std::string(digits, 'a') + "}", "10.42.0.0/16");
      if (device) return 5;
      // Takes the scanner through a fraction and an exponent that are both at full length.
      auto fraction = validate_profile("tun: {dev: 1." + numbers + "e" + numbers + "}", "10.42.0.0/16");
      if (fraction) return 6;
      return 0;
    });
    EXPECT_EQ(code, 0) << digits << " digits";
  }
}

}  // namespace
}  // namespace quelby::sorvaned
