/*
 * Checks the JSON writer and the time functions against tables of exact expected texts, then
 * checks that the record decoders put their time fields through the same normalisation. The first
 * two tests loop over local case tables and name the failing row in their output; the last sends
 * one time with zero milliseconds through the bundle, node status and metadata decoders. The tests
 * share no state.
 */
#include "sorvaned/internal/records.hpp"

#include <gtest/gtest.h>

namespace quelby::sorvaned {
namespace {

using json = nlohmann::json;

// Each text a value may hold, written in a member's name and in its value, as the files and the
// answers on a terminal hold it: what a terminal or a reader acts on is an escape that reads back as
// the same character, what no one acts on stands as it is, and a byte that is no UTF-8 is U+FFFD.
TEST(Records, JsonTextEscapesWhatAReaderOrATerminalActsOn) {
  struct Case {
    const char* what;
    std::string text;
    std::string written;        // as the files hold it
    std::string written_ascii;  // as the answers on standard output hold it
    // False where the input is not valid UTF-8: U+FFFD has replaced bytes in the output, so
    // parsing it cannot give the input back.
    bool reads_back;
  };
  // Literals are split, as in "\x7f" "b", because a hex escape takes in every hex digit after it,
  // and b is one. The NUL row passes its length, as a plain literal would end at the NUL. The cut
  // sequence of two bytes gives one U+FFFD, the three surrogate bytes give three.
  const Case cases[] = {
      {"DEL", "a\x7f" "b", "a\\u007fb", "a\\u007fb", true},
      {"NUL", std::string("a\0b", 3), "a\\u0000b", "a\\u0000b", true},
      {"escape and a line end", "\x1b[2J\n", "\\u001b[2J\\n", "\\u001b[2J\\n", true},
      {"C1 controls", "\xc2\x80\xc2\x9b" "6n\xc2\x9f", "\\u0080\\u009b6n\\u009f", "\\u0080\\u009b6n\\u009f", true},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029", "a\\u2028b\\u2029", true},
      {"direction marks", "\xd8\x9c\xe2\x80\x8e\xe2\x80\xae\xe2\x81\xa6", "\\u061c\\u200e\\u202e\\u2066",
       "\\u061c\\u200e\\u202e\\u2066", true},
      {"plain letters past ASCII", "caf\xc3\xa9 \xf0\x9f\x99\x82", "caf\xc3\xa9 \xf0\x9f\x99\x82",
       "caf\\u00e9 \\ud83d\\ude42", true},
      {"quote, backslash and solidus", "\"\\/", "\\\"\\\\/", "\\\"\\\\/", true},
      {"a byte that is no UTF-8", "a\xff" "b", "a\xef\xbf\xbd" "b", "a\\ufffdb", false},
      {"a cut sequence", "a\xe2\x80", "a\xef\xbf\xbd", "a\\ufffd", false},
      {"a surrogate in UTF-8", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "\\ufffd\\ufffd\\ufffd", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A list holding a pair that starts with a string becomes an object, so this is one member
    // with the text as both name and value.
    const json value = {{c.text, c.text}};
    const std::string quoted = "\"" + c.written + "\"";
    EXPECT_EQ(json_text(value), "{" + quoted + ":" + quoted + "}");
    const std::string quoted_ascii = "\"" + c.written_ascii + "\"";
    EXPECT_EQ(json_text(value, -1, true), "{" + quoted_ascii + ":" + quoted_ascii + "}");
    const nlohmann::ordered_json ordered = {{"k", c.text}};
    EXPECT_EQ(json_text(ordered, 2), "{\n  \"k\": " + quoted + "\n}");
    if (c.reads_back) {
      EXPECT_EQ(json::parse(json_text(value)), value);
      EXPECT_EQ(json::parse(json_text(value, 2, true)), value);
    }
  }
}

TEST(Records, TimesAreKeptInTheOneFormTheNodeWrites) {
  struct Case {
    std::string text;
    std::string normalized;  // empty: not a time
  };
  // The offset is kept, not converted: ".50+01:00" becomes ".5+01:00", while "z", "+00:00" and
  // "-00:00" all become "Z". Ten fractional digits are cut to nine. 29 February passes in 2028, a
  // leap year, and not in 2027; second 60 is refused.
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
    // Both functions must refuse the same texts, or a time could be kept that no later comparison
    // can read.
    if (c.normalized.empty()) {
      EXPECT_FALSE(normalized) << c.text << " -> " << normalized.value_or("");
      EXPECT_FALSE(time_from_text(c.text)) << c.text;
    } else {
      // Stops the test on an empty result, since the next check dereferences it.
      ASSERT_TRUE(normalized) << c.text;
      EXPECT_EQ(*normalized, c.normalized) << c.text;
      EXPECT_EQ(time_from_text(c.text), time_from_text(c.normalized)) << c.text;
    }
  }
  // Unlike the normalised text, time_text converts to UTC: half a second past midnight at +01:00
  // is 23:00:00.5 the day before, here in the previous year.
  EXPECT_EQ(time_text(*time_from_text("2026-01-01T00:00:00.5+01:00")), "2025-12-31T23:00:00.5Z");
}

TEST(Records, EveryRecordNormalisesTheTimesItReads) {
  const std::string sent = "2027-01-01T00:00:00.000Z";
  // The other keys are left out and the decode must still succeed, so an absent key is no error.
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
  // 30 February has the right shape but is no calendar day: the whole record is refused, with the
  // field named.
  EXPECT_EQ(bundle_from_json(json{{"certificate_expires_at", "2027-02-30T00:00:00Z"}}).error().text,
            "field certificate_expires_at is not an RFC 3339 time");
}

}  // namespace
}  // namespace quelby::sorvaned
