/*
 * Pins down what the catalog reader refuses, what it tolerates and what the embedded catalog
 * holds. The refusals are compared as whole error texts, position included, so a change of wording
 * or of column counting in the JSON reader shows up here. The tolerant cases check the resulting
 * table instead.
 */
#include "host/foundation/catalog_table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/foundation/messages.hpp"

namespace quelby::foundation {
namespace {

TEST(CatalogTable, RefusedDocumentsNameWhatIsWrong) {
  // Columns count from 1. A missing field is reported at the closing brace, column 20 in the first
  // case, and a duplicate at the colon after the repeated name, column 28 for `published`. With
  // both fields absent, `published` is the one named. Names are case-sensitive: `Published` is
  // passed over as unknown, so the required field counts as missing.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"published":["en"]})", "missing field `messages` at line 1 column 20"},
      {R"({})", "missing field `published` at line 1 column 2"},
      {R"({"messages":{}})", "missing field `published` at line 1 column 15"},
      {R"({"published":[],"published":[],"messages":{}})", "duplicate field `published` at line 1 column 28"},
      {R"({"published":[],"messages":{},"messages":{}})", "duplicate field `messages` at line 1 column 41"},
      {R"({"published":[],"messages":{"en":{"k":null}}})", "invalid type: null, expected a string for field `messages` at line 1 column 42"},
      {R"({"published":[],"messages":{"en":null}})", "invalid type: null, expected a map for field `messages` at line 1 column 37"},
      {R"({"published":[],"messages":{"en":["x"]}})", "invalid type: sequence, expected a map for field `messages` at line 1 column 33"},
      {R"({"published":[1],"messages":{}})", "invalid type: integer `1`, expected a string for field `published` at line 1 column 15"},
      {R"({"published":"en","messages":{}})", "invalid type: string \"en\", expected a sequence for field `published` at line 1 column 17"},
      {R"([["en"],{}])", "invalid type: sequence, expected struct Table at line 1 column 1"},
      {R"("catalog")", "invalid type: string \"catalog\", expected struct Table at line 1 column 9"},
      {R"({"Published":[],"messages":{}})", "missing field `published` at line 1 column 30"},
  };
  for (const auto& [document, error] : cases) {
    auto table = read_catalog_table(document);
    // Leaves the test on an unexpected success, since error() may not be called on a result that
    // holds a value.
    ASSERT_FALSE(table) << document;
    EXPECT_EQ(table.error(), error) << document;
  }
  auto trailing = read_catalog_table(R"({"published":[],"messages":{}} x)");
  ASSERT_FALSE(trailing);
  EXPECT_THAT(trailing.error(), ::testing::HasSubstr("trailing characters"));
}

TEST(CatalogTable, ReadsLooselyWhereTheDocumentMayVary) {
  auto empty = read_catalog_table("{\"published\":[],\"messages\":{}}\n\n");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->published.empty());
  EXPECT_TRUE(empty->messages.empty());

  // The unknown `version` is skipped with its nested value, and repeated list entries stay. Unlike
  // the two top-level fields, map keys may repeat: the later "b" wins for `k`, and the two `fr`
  // entries count once, which leaves de, fr and de2.
  auto table = read_catalog_table(R"({"version":{"x":[1]},"published":["en","xx","en"],)"
                                  R"("messages":{"de":{"k":"a","k":"b","e":""},"fr":{},"de2":{"o":"p"},"fr":{"z":"1"}}})");
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ(table->published, (std::vector<std::string>{"en", "xx", "en"}));
  EXPECT_EQ(table->messages.at("de").at("k"), "b");
  EXPECT_EQ(table->messages.at("de").at("e"), "");
  EXPECT_EQ(table->messages.at("fr").size(), 1u);
  EXPECT_EQ(table->messages.size(), 3u);
}

TEST(CatalogTable, DeliveredDocumentReads) {
  auto table = read_catalog_table(embedded_catalog_document());
  ASSERT_TRUE(table) << table.error();
  // Order matters in this comparison, so adding or reordering a published language means changing
  // this list, and a new one the count below too.
  EXPECT_EQ(table->published, (std::vector<std::string>{"en", "de", "es", "fr", "it", "pt-BR", "he"}));
  EXPECT_EQ(table->messages.size(), 7u);
}

}  // namespace
}  // namespace quelby::foundation
