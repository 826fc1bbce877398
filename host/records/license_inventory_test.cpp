/*
 * Checks how licence records are read in object and array form, and which message each kind of bad
 * input gets. One valid component text is the base; helpers wrap it in an inventory or swap one
 * piece of it, so a refusal can be traced to a single change. The last test uses the single-record
 * readers directly on a text source.
 */
#include "host/records/license_inventory.hpp"

#include "host/records/record_test_cases.hpp"

namespace quelby::records {
namespace {

using testing_support::expect_reads;

// The component is an object while its licence file is an array, so one read covers both forms
// nested in each other.
const std::string component =
    R"({"kind":"python-distribution","name":"Mlx","normalized_name":"mlx","version":"0.1",)"
    R"("declared_license_expression":"MIT","license_metadata_value":"","license_metadata_sha256":"",)"
    R"("license_classifiers":["OSI Approved"],"license_files":[["LICENSE","ab",12]],"metadata_sha256":"m"})";

// The extra text goes in just before components and must bring its own trailing comma, or the
// result is not valid JSON.
std::string inventory(const std::string& components, const std::string& extra = "") {
  return R"({"schema_version":1,"runtime_release":"r","python_version":"3.12.4","requirements_lock_sha256":"l",)"
         R"("component_count":1,)" +
         extra + R"("components":)" + components + "}";
}

// Swaps the number in a finished inventory. The text must contain the count of 1 that inventory()
// writes; if find came back empty-handed, replace would throw std::out_of_range.
std::string replace_count(std::string text, const std::string& count) {
  const std::string from = R"("component_count":1)";
  return text.replace(text.find(from), from.size(), R"("component_count":)" + count);
}

TEST(LicenseInventory, ReadsNestedRecordsInBothForms) {
  // The notes member is unknown to the schema and holds nested values, so the reader has to step
  // over a whole subtree and still find components after it.
  auto read = parse_license_inventory(inventory("[" + component + "]", R"("notes":{"a":{"b":[]}},)"));
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->components.size(), 1u);
  ASSERT_EQ(read->components[0].license_files.size(), 1u);
  EXPECT_EQ(read->components[0].license_files[0], (LicenseFile{"LICENSE", "ab", 12}));
  auto array = parse_license_inventory(R"([1,"r","3.12.4","l",0,[]])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_TRUE(array->components.empty());
}

TEST(LicenseInventory, RefusalsFollowTheReadingRules) {
  // Works on a copy, so cases do not affect each other. It replaces the first match, and the piece
  // to replace must occur in the component text.
  auto with_component = [](const std::string& from, const std::string& to) {
    std::string c = component;
    c.replace(c.find(from), from.size(), to);
    return inventory("[" + c + "]");
  };
  // Each pair is an input and the message it should give, with an empty message for input that
  // must read. Surplus array elements give "trailing characters" while short arrays give a length
  // error, which is the effect of surplus_as_trailing. 4294967296 is one above the largest 32-bit
  // unsigned value, so schema_version refuses it.
  expect_reads(parse_license_inventory,
               {
                   {with_component(R"("declared_license_expression":"MIT")", R"("declared_license_expression":"")"), ""},
                   {with_component(R"("declared_license_expression":"MIT")", R"("declared_license_expression":null)"),
                    "invalid type: null, expected a string for field `declared_license_expression`"},
                   {with_component(R"("name":"Mlx")", R"("name":"Mlx","name":"Mlx")"), "duplicate field `name`"},
                   {with_component(R"("kind":"python-distribution",)", ""), "missing field `kind`"},
                   {with_component(R"(["LICENSE","ab",12])", R"(["LICENSE","ab"])"),
                    "invalid length 2, expected struct LicenseFile with 3 elements"},
                   {with_component(R"(["LICENSE","ab",12])", R"(["LICENSE","ab",12,1])"), "trailing characters"},
                   {with_component(R"(["LICENSE","ab",12])", R"(["LICENSE","ab",0])"), ""},
                   {with_component(R"(["LICENSE","ab",12])", R"(["LICENSE","ab",12,])"), "trailing comma"},
                   {with_component(R"(["OSI Approved"])", R"(["OSI Approved",1])"), "expected a string for field `license_classifiers`"},
                   {inventory("[]"), ""},
                   {inventory("[]", R"("component_count":-1,)"), "duplicate field `component_count`"},
                   {replace_count(inventory("[]"), "-1"), "invalid value: integer `-1`, expected u64"},
                   {replace_count(inventory("[]"), "2.0"), "invalid type: floating point `2.0`, expected u64"},
                   {R"([4294967296,"r","p","l",0,[]])", "invalid value: integer `4294967296`, expected u32"},
                   {R"([1,"r","p","l",0])", "invalid length 5, expected struct LicenseInventory with 6 elements"},
                   {R"([1,"r","p","l",0,[],7])", "trailing characters"},
                   {inventory("[]") + "\n", ""},
                   {inventory("[]") + "\nx", "trailing characters"},
                   {"null", "invalid type: null, expected struct LicenseInventory"},
               });
}

TEST(LicenseInventory, OneRecordAtTheReadersPlace) {
  // White space before the record must not disturb the read.
  auto source = foundation::make_text_source(R"( ["mlx","mlx","1","MIT",[],0] )");
  RuntimeDependency dependency;
  ASSERT_TRUE(read_runtime_dependency(*source, dependency));
  EXPECT_EQ(dependency.declared_license_expression, "MIT");
  // Five elements stand where six are needed. The shortage shows at the closing bracket, which is
  // the 26th character of this text, hence column 26 in the message.
  auto too_short = foundation::make_text_source(R"(["mlx","mlx","1","MIT",[]])");
  auto refused = read_runtime_dependency(*too_short, dependency);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid length 5, expected struct RuntimeDependency with 6 elements at line 1 column 26");
  auto short_component = foundation::make_text_source(R"(["python-distribution","n"])");
  LicenseComponent c;
  EXPECT_THAT(read_license_component(*short_component, c).error(),
              ::testing::HasSubstr("invalid length 2, expected struct LicenseComponent with 10 elements"));
  // The largest 64-bit unsigned value must arrive exactly; a detour through a double would round
  // it up to 2 to the power 64.
  auto file = foundation::make_text_source(R"({"path":"p","sha256":"s","size_bytes":18446744073709551615})");
  LicenseFile f;
  ASSERT_TRUE(read_license_file(*file, f));
  EXPECT_EQ(f.size_bytes, 18446744073709551615u);
}

}  // namespace
}  // namespace quelby::records
