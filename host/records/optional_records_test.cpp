/*
 * Pins down how optional records are read from text and from parsed values. The first two tests go
 * through the shared rule in depth with a few record types: none for null, a record, or a refusal
 * whose wording is matched. The last one runs the named readers briefly, to show that they lead to
 * the right record.
 */
#include "host/records/optional_records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quelby::records {
namespace {

using ::testing::HasSubstr;

// Reads a HelpSession member value at the start of text, as a parent's reader would.
OptionalRecord<HelpSession> help_session_at(std::string_view text) {
  // The source is a local that lasts until the reader returns. One value is read and the rest of
  // the text is not checked, which lets the cases below end in a comma.
  auto source = foundation::make_text_source(text);
  return read_optional_help_session(*source);
}

TEST(OptionalRecords, TextForm) {
  // Whitespace before the value is skipped and the comma after it is left alone. The assertion
  // looks at the outer result, the expectation at the optional inside it.
  auto none = help_session_at(" \r\n\tnull,");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  auto session = help_session_at(R"({"agent":"it","control":true,"endsAt":3})");
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(*session, (HelpSession{"it", true, 3}));

  // `nul,` has a wrong character where the last letter is due, while `nu` simply ends, hence two
  // different messages. The quoted "null" starts with a quote, not `n`, so it reaches the record's
  // reader and is refused as a string.
  const std::pair<const char*, const char*> refused[] = {
      {"nul,", "expected ident"},
      {"nu", "EOF while parsing a value"},
      {"", "EOF while parsing a value"},
      {R"("null")", "expected struct HelpSession"},
      {"0", "expected struct HelpSession"},
      {R"({"agent":"it"})", "missing field `control`"},
  };
  for (const auto& [text, message] : refused) {
    auto read = help_session_at(text);
    ASSERT_FALSE(read) << text;
    EXPECT_THAT(read.error(), HasSubstr(message)) << text;
  }
}

TEST(OptionalRecords, ValueForm) {
  // The last row passes as an object and fails in a member: -1 does not fit an unsigned 32-bit
  // number, and the whole read fails instead of giving a partly filled record.
  const std::pair<const char*, const char*> refused[] = {
      {"0", "invalid type: integer `0`, expected struct ItCareStatus"},
      {"true", "expected struct ItCareStatus"},
      {R"("x")", "expected struct ItCareStatus"},
      {R"({"devices":-1,"networkWatch":{"devices":-1}})", "expected u32"},
  };
  for (const auto& [json, message] : refused) {
    auto read = optional_it_care_status_from_value(nlohmann::json::parse(json));
    ASSERT_FALSE(read) << json;
    EXPECT_THAT(read.error(), HasSubstr(message)) << json;
  }
  auto none = optional_it_care_status_from_value(nlohmann::json(nullptr));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto array = optional_hosting_status_from_value(nlohmann::json::parse("[true,3]"));
  // Both layers are asserted, because the next line dereferences the result and then the optional.
  ASSERT_TRUE(array && *array);
  EXPECT_EQ((*array)->offered_seats, 3u);
  auto object = optional_take_turns_status_from_value(nlohmann::json::parse(R"({"key":"on_disk"})"));
  ASSERT_TRUE(object && *object);
  EXPECT_EQ((*object)->key, "on_disk");
}

TEST(OptionalRecords, EachNamedReaderHandsOverToItsRecord) {
  // Generic over the reader, as the functions return different types; the result is returned by
  // value and so outlives the local source.
  auto text = [](auto reader, std::string_view input) {
    auto source = foundation::make_text_source(input);
    return reader(*source);
  };
  // `value()` throws if the read failed, which fails the test; what is then tested is the
  // optional, so `{}` must give a record and not none.
  EXPECT_TRUE(text(read_optional_it_care_status, "{}").value());
  EXPECT_TRUE(text(read_optional_hosting_status, "{}").value());
  EXPECT_TRUE(text(read_optional_take_turns_status, "{}").value());
  EXPECT_TRUE(text(read_optional_host_agent_consent, "{}").value());
  EXPECT_TRUE(text(read_optional_partner_sharing_status, "{}").value());
  EXPECT_TRUE(text(read_optional_network_watch_status, "{}").value());
  EXPECT_FALSE(text(read_optional_network_watch_status, "null").value());
  // The record's name in the refusal shows which reader was reached, something `{}` cannot tell
  // because several records accept it.
  EXPECT_THAT(text(read_optional_host_agent_consent, "1").error(), HasSubstr("struct HostAgentConsent"));
  EXPECT_THAT(text(read_optional_partner_sharing_status, "1").error(), HasSubstr("struct PartnerSharingStatus"));
  EXPECT_EQ(text(read_optional_company_enrollment, R"({"state":"approved"})").value()->state, "approved");
  // Builds a JSON string value directly; nothing is parsed here, and the bare word would not be
  // valid JSON text.
  EXPECT_THAT(optional_company_enrollment_from_value(nlohmann::json("approved")).error(),
              HasSubstr("expected struct CompanyEnrollment"));
  EXPECT_TRUE(optional_host_agent_consent_from_value(nlohmann::json::object()).value());
  EXPECT_FALSE(optional_partner_sharing_status_from_value(nlohmann::json(nullptr)).value());
}

}  // namespace
}  // namespace quelby::records
