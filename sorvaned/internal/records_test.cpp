#include "sorvaned/internal/records.hpp"

#include <gtest/gtest.h>

namespace quelby::sorvaned {
namespace {

using json = nlohmann::json;

TEST(Records, TimesAreKeptInTheOneFormTheNodeWrites) {
  struct Case {
    std::string text;
    std::string normalized;  // empty: not a time
  };
  const Case cases[] = {
      {"2027-01-01T00:00:00.000Z", "2027-01-01T00:00:00Z"},
      {"2027-01-01T00:00:00Z", "2027-01-01T00:00:00Z"},
      {"2027-01-01T00:00:00z", "2027-01-01T00:00:00Z"},
      {"2027-01-01T00:00:00+00:00", "2027-01-01T00:00:00Z"},
      {"2027-01-01T00:00:00-00:00", "2027-01-01T00:00:00Z"},
      {"2027-01-01T00:00:00.500Z", "2027-01-01T00:00:00.5Z"},
      {"2027-01-01T00:00:00.123456789Z", "2027-01-01T00:00:00.123456789Z"},
      {"2027-01-01T00:00:00.1234567891Z", "2027-01-01T00:00:00.123456789Z"},
      {"2026-01-01T00:00:00.50+01:00", "2026-01-01T00:00:00.5+01:00"},
      {"2026-06-30T23:59:59.000-05:30", "2026-06-30T23:59:59-05:30"},
      {"2028-02-29T12:00:00Z", "2028-02-29T12:00:00Z"},
      {"2027-02-29T12:00:00Z", ""},
      {"2027-04-31T00:00:00Z", ""},
      {"2027-01-01T24:00:00Z", ""},
      {"2027-01-01T00:00:60Z", ""},
      {"2027-01-01T00:00:00", ""},
      {"2027-01-01T00:00:00.Z", ""},
      {"2027-01-01 00:00:00Z", ""},
      {"2027-+1-01T00:00:00Z", ""},
      {"2027-01-01T00:00:00+24:00", ""},
      {"2027-01-01T00:00:00+0100", ""},
      {"2027-01-01T00:00:00Zjunk", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto normalized = normalized_time_text(c.text);
    if (c.normalized.empty()) {
      EXPECT_FALSE(normalized) << c.text << " -> " << normalized.value_or("");
      EXPECT_FALSE(time_from_text(c.text)) << c.text;
    } else {
      ASSERT_TRUE(normalized) << c.text;
      EXPECT_EQ(*normalized, c.normalized) << c.text;
      EXPECT_EQ(time_from_text(c.text), time_from_text(c.normalized)) << c.text;
    }
  }
  EXPECT_EQ(time_text(*time_from_text("2026-01-01T00:00:00.5+01:00")), "2025-12-31T23:00:00.5Z");
}

TEST(Records, EveryRecordNormalisesTheTimesItReads) {
  const std::string sent = "2027-01-01T00:00:00.000Z";
  auto bundle = bundle_from_json(json{{"certificate_expires_at", sent}});
  ASSERT_TRUE(bundle) << bundle.error().text;
  EXPECT_EQ(bundle->certificate_expires_at, "2027-01-01T00:00:00Z");
  auto status = node_status_from_json(
      json{{"certificate_expires_at", sent}, {"runtime_status", {{"reported_at", sent}, {"last_handshake_at", sent}}}});
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(status->certificate_expires_at, "2027-01-01T00:00:00Z");
  EXPECT_EQ(status->runtime_status->reported_at, "2027-01-01T00:00:00Z");
  EXPECT_EQ(status->runtime_status->last_handshake_at, "2027-01-01T00:00:00Z");
  auto metadata = metadata_from_json(
      json{{"version", 1}, {"certificate_expires_at", sent}, {"installed_at", sent}, {"updated_at", sent}});
  ASSERT_TRUE(metadata) << metadata.error().text;
  for (const auto* field : {&metadata->certificate_expires_at, &metadata->installed_at, &metadata->updated_at}) {
    EXPECT_EQ(*field, "2027-01-01T00:00:00Z");
  }
  EXPECT_EQ(bundle_from_json(json{{"certificate_expires_at", "2027-02-30T00:00:00Z"}}).error().text,
            "field certificate_expires_at is not an RFC 3339 time");
}

}  // namespace
}  // namespace quelby::sorvaned
