/*
 * Covers the written form of an install record, the rules for reading it, and the separate check
 * on its package. The reading cases show that package content is hardly restricted at that stage,
 * while the last test starts from one complete package and breaks a single member at a time.
 */
#include "host/records/linux_image.hpp"

#include "host/records/record_test_cases.hpp"

namespace quelby::records {
namespace {

using testing_support::expect_reads;

TEST(InstallRecord, CompactFormWithPackageInKeyOrder) {
  InstallRecord record;
  // The keys are given out of order on purpose: template_name comes first here and last in the
  // expected text, since the JSON library keeps object keys sorted.
  record.package = nlohmann::json::parse(
      R"({"template_name":"k2k-template-ubuntu-2604-arm64","release":"r","archive_bytes":5,"source_rev":"x"})");
  EXPECT_EQ(install_record_to_json(record),
            R"({"schema":1,"package":{"archive_bytes":5,"release":"r","source_rev":"x",)"
            R"("template_name":"k2k-template-ubuntu-2604-arm64"},"initialized":false,"sequence":null})");
  // Sets the members that were still at their defaults, so the round trip would show if either
  // were lost.
  record.initialized = true;
  record.sequence = 12;
  auto back = parse_install_record(install_record_to_json(record));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, record);
}

TEST(InstallRecord, ReadingFollowsTheRules) {
  // A key repeated inside package is allowed and the last value wins, so b ends as 3. The same
  // repetition among the record's own members is an error, as the schema case below shows. The
  // unknown extra member is ignored.
  auto read = parse_install_record(R"({"initialized":true,"package":{"b":1,"a":2,"b":3},"schema":2,"extra":{}})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->schema, 2u);
  EXPECT_EQ(read->package.dump(), R"({"a":2,"b":3})");
  EXPECT_EQ(read->sequence, std::nullopt);
  // An empty message marks input that must read. An array passes as a package, because only null
  // is refused there. For schema, 1.0 is refused though its value is whole: the written form of
  // the number decides.
  expect_reads(parse_install_record,
               {
                   {R"({"schema":1,"package":{},"initialized":false,"sequence":null})", ""},
                   {R"({"schema":1,"package":{},"initialized":false,"sequence":-1})", "invalid value: integer `-1`, expected u64"},
                   {R"({"schema":1,"package":{},"initialized":null})", "invalid type: null, expected a boolean"},
                   {R"({"schema":1,"initialized":false})", "missing field `package`"},
                   {R"({"schema":1,"package":null,"initialized":false})", "invalid type: null, expected a JSON value other than null"},
                   {R"({"schema":1,"package":[1,"x"],"initialized":false})", ""},
                   {R"({"schema":1,"package":{}})", "missing field `initialized`"},
                   {R"({"package":{},"initialized":false})", "missing field `schema`"},
                   {R"({"schema":1,"schema":1,"package":{},"initialized":false})", "duplicate field `schema`"},
                   {R"({"schema":1.0,"package":{},"initialized":false})", "invalid type: floating point `1.0`, expected u32"},
                   {R"({"schema":1,"package":{},"initialized":false}})", "trailing characters"},
               });
}

TEST(InstallRecord, PackageRules) {
  // The size is 2 to the power 36, too large for 32 bits, and source_revisions is a member the
  // check does not know and must tolerate.
  const auto good = nlohmann::json::parse(
      R"({"guest_profile":"ubuntu-26.04-arm64","template_name":"k2k-template-ubuntu-2604-arm64","release":"2026.1",)"
      R"("archive_bytes":68719476736,"archive_sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
      R"("source_revisions":{"kernel":"x"}})");
  EXPECT_TRUE(check_image_package(good));
  struct Case {
    const char* what;
    const char* key;
    nlohmann::json value;  // null: the member is removed
  };
  // Each row spoils one member of the good package. The sizes 0 and -1 come from C++ int values,
  // so they are stored as signed, while the parsed size in the good package is unsigned; together
  // they reach both branches of the size test. 1000.0 is stored as floating point and fails for
  // that reason alone.
  const Case cases[] = {
      {"other profile", "guest_profile", "ubuntu-24.04-arm64"},
      {"no template", "template_name", nullptr},
      {"empty release", "release", ""},
      {"release not text", "release", 5},
      {"zero bytes", "archive_bytes", 0},
      {"negative bytes", "archive_bytes", -1},
      {"fractional bytes", "archive_bytes", 1000.0},
      {"upper-case digest", "archive_sha256", "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"},
      {"short digest", "archive_sha256", "0123"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one row's damage out of the next.
    nlohmann::json package = good;
    if (c.value.is_null()) package.erase(c.key);
    else package[c.key] = c.value;
    auto checked = check_image_package(package);
    ASSERT_FALSE(checked) << c.what;
    EXPECT_EQ(checked.error().code, "native.linux_image.package_metadata_incomplete");
    EXPECT_EQ(checked.error().text, "Linux image package metadata is incomplete");
  }
  // A value that is not an object must be refused before any member is looked up.
  EXPECT_FALSE(check_image_package(nlohmann::json::array()));
}

}  // namespace
}  // namespace quelby::records
