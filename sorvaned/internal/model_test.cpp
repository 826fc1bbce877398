/*
 * Pins down the role, endpoint and address rules, including the exact refusal texts. Endpoint
 * rules run from a table in which each refused row breaks one rule, so its expected text shows
 * which check answered.
 */
#include "sorvaned/internal/model.hpp"

#include <gtest/gtest.h>

namespace quelby::sorvaned {
namespace {

TEST(Model, RolesAndGroups) {
  EXPECT_TRUE(validate_role("inference-node"));
  // Roles match by exact case, so the capital letter alone causes the refusal.
  auto refused = validate_role("Relay");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "unsupported node role \"Relay\"");
  EXPECT_EQ(role_group("cell"), "role:cell");
  EXPECT_EQ(all_role_groups().size(), 7u);
  EXPECT_EQ(all_role_groups().front(), "role:agent");
}

TEST(Model, EndpointRules) {
  struct Case {
    Endpoint endpoint;
    std::string error;  // empty: accepted
  };
  const std::string n128(128, 'n');
  const Case cases[] = {
      {{"lh1", "10.42.0.1", "", 0, "customer"}, ""},
      {{n128, "fd00::1", "lh.example", 4242, "quelby"}, ""},
      {{n128 + "n", "10.42.0.1", "", 0, "customer"}, "endpoint node name is required and must be at most 128 characters"},
      {{" lh", "10.42.0.1", "", 0, "customer"}, "endpoint node name is required and must be at most 128 characters"},
      {{"", "10.42.0.1", "", 0, "customer"}, "endpoint node name is required and must be at most 128 characters"},
      {{"lh", "10.1.0.1/24", "", 0, "customer"}, "invalid overlay IP \"10.1.0.1/24\": "},
      {{"lh", "10.42.0.1", "", 0, "Customer"}, "invalid endpoint scope \"Customer\""},
      {{"lh", "10.42.0.1", "", 4242, "customer"}, "endpoint port requires a host"},
      {{"lh", "10.42.0.1", "h", 0, "customer"}, "invalid endpoint port 0"},
      {{"lh", "10.42.0.1", "h", 65536, "customer"}, "invalid endpoint port 65536"},
  };
  for (const auto& c : cases) {
    auto r = validate_endpoint(c.endpoint);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.endpoint.node_name << ": " << r.error().text;
    } else {
      // Stops here on an accepted endpoint, since error() may only be read from a failed result.
      ASSERT_FALSE(r) << c.error;
      // Only the start is compared: the overlay IP refusal goes on with parse_ip's own reason
      // after the colon.
      EXPECT_TRUE(r.error().text.starts_with(c.error)) << r.error().text;
    }
  }
}

TEST(Model, PrefixesAndAddresses) {
  auto realm = parse_prefix("10.42.0.7/16");
  ASSERT_TRUE(realm);
  EXPECT_EQ(realm->masked().text(), "10.42.0.0/16");
  EXPECT_TRUE(realm->contains(*parse_ip("10.42.200.1")));
  EXPECT_FALSE(realm->contains(*parse_ip("10.43.0.1")));
  EXPECT_FALSE(realm->contains(*parse_ip("::ffff:10.42.0.1")));
  EXPECT_FALSE(parse_prefix("10.42.0.0"));
  // An IPv4 length may be at most 32.
  EXPECT_FALSE(parse_prefix("10.42.0.0/33"));
  EXPECT_FALSE(parse_ip("fe80::1%eth0"));
}

}  // namespace
}  // namespace quelby::sorvaned
