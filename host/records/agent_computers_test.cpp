/*
 * Checks how computer records pass from the daemon's JSON into Vm and out again to the interface.
 * Reading knows 13 members and fills gaps with the struct's defaults; writing puts out 17. The
 * list test runs one answer through both the lenient and the strict reader, so their treatment of
 * a bad element can be compared.
 */
#include "host/records/agent_computers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quelby::records {
namespace {

using foundation::read_json_text;
using ::testing::HasSubstr;
using nlohmann::json;

// The array form goes by position and may stop early: ["boom",5] sets message and at, with the
// integer 5 read as 5.0, and leaves code empty. In the last case the host's own members and an
// unknown key are skipped without an error.
TEST(Vm, ReadsTheDaemonsFormWithDefaults) {
  const std::pair<const char*, std::function<bool(const Vm&)>> cases[] = {
      {R"(["vm-1"])",
       [](const Vm& v) { return v.name == "vm-1" && v.managed && v.role == "agent" && !v.setup_failure; }},
      {R"({"name":"a","setup_failure":null,"managed":false,"role":"foreign"})",
       [](const Vm& v) { return !v.setup_failure && !v.managed && v.role == "foreign"; }},
      {R"({"name":"a","setup_failure":["boom",5]})",
       [](const Vm& v) { return v.setup_failure && v.setup_failure->message == "boom" && v.setup_failure->at == 5.0; }},
      {R"({"name":"a","setup_failure":{"message":"m","at":null,"code":"c"}})",
       [](const Vm& v) { return v.setup_failure && !v.setup_failure->at && v.setup_failure->code == "c"; }},
      {R"({"name":"a","orphaned":true,"verdict":"placed","assigned_people":{"everyone":true},"x":{}})",
       [](const Vm& v) { return !v.orphaned && !v.verdict && v.assigned_people.is_null(); }},
  };
  for (const auto& [input, check] : cases) {
    auto vm = read_json_text<Vm>(input);
    ASSERT_TRUE(vm) << input << ": " << vm.error();
    EXPECT_TRUE(check(*vm)) << input;
  }
}

// An array may fall short of the 13 members but not run over, and [] fails only because name is
// required. Null is refused for managed, a plain bool, though optional members take it.
TEST(Vm, RefusesWhatTheRulesRefuse) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"vm_state":"running"})", "missing field `name`"},
      {R"({"name":"a","setup_failure":"broken"})", "expected struct SetupFailure"},
      {R"({"name":"a","setup_failure":{"at":1}})", "missing field `message`"},
      {R"({"name":"a","setup_failure":["m",1,"c",4]})", "invalid length 4, expected struct SetupFailure with 3 elements"},
      {R"({"name":"a","managed":"yes"})", "invalid type"},
      {R"({"name":"a","managed":null})", "null"},
      {R"({"name":"a","name":"a"})", "duplicate field `name`"},
      {R"({"name":"a","vm_state":1})", "invalid type"},
      {R"([])", "invalid length 0, expected struct Vm with 13 elements"},
      {R"(["a",null,null,null,null,null,null,null,null,null,true,null,"agent",null])",
       "invalid length 14, expected struct Vm with 13 elements"},
  };
  for (const auto& [input, message] : cases) {
    auto vm = read_json_text<Vm>(input);
    ASSERT_FALSE(vm) << input;
    EXPECT_THAT(vm.error(), HasSubstr(message)) << input;
  }
}

// Comparing the whole text also fixes the member order and the nulls written for unset members.
TEST(Vm, WritesAllSeventeenMembers) {
  Vm vm;
  vm.name = "vm-1";
  vm.vm_state = "running";
  vm.setup_failure = SetupFailure{"m", 5.0, std::nullopt};
  vm.assigned_people = json::parse(R"([{"name":"Ada"}])");
  vm.assigned_to_you = true;
  EXPECT_EQ(write_vm(vm),
            R"({"name":"vm-1","vm_state":"running","agent_name":null,"agent_display_name":null,)"
            R"("guest_profile":null,"vnc_url":null,"error":null,"assigned_agent_name":null,)"
            R"("setup_failure":{"message":"m","at":5.0,"code":null},"activity":null,"managed":true,)"
            R"("owner_host_id":null,"role":"agent","orphaned":null,"verdict":null,"assigned_to_you":true,)"
            R"("assigned_people":[{"name":"Ada"}]})");
  // JSON has no number for infinity, so the writer gives null, as for an absent time.
  vm.setup_failure->at = std::numeric_limits<double>::infinity();
  EXPECT_THAT(write_vm(vm), HasSubstr(R"("at":null)"));
  EXPECT_EQ(vm_list_json({}), "[]");
  EXPECT_THAT(vm_list_json({vm, vm}), ::testing::StartsWith(R"([{"name":"vm-1")"));
}

// Indexes count from 0 in schema order, so role, the last of 13, is 12. Matching is
// case-sensitive.
TEST(Vm, KeyIndexes) {
  EXPECT_EQ(read_vm_key("name"), 0u);
  EXPECT_EQ(read_vm_key("role"), 12u);
  EXPECT_EQ(read_vm_key("orphaned"), std::nullopt);
  EXPECT_EQ(read_setup_failure_key("code"), 2u);
  EXPECT_EQ(read_setup_failure_key("Code"), std::nullopt);
}

TEST(VmList, LenientReadingDropsBadElementsStrictReadingFails) {
  // Elements 0 and 2 read, the latter in array form. Element 1 has no name, and a bad
  // setup_failure costs element 3 the whole record. Lenient reading leaves a and c; strict reading
  // stops at element 1.
  auto answer = json::parse(R"({"vms":[{"name":"a"},{"vm_state":"running"},["c"],{"name":"d","setup_failure":"x"}]})");
  auto lenient = parse_vm_list(answer);
  ASSERT_EQ(lenient.size(), 2u);
  EXPECT_EQ(lenient[0].name, "a");
  EXPECT_EQ(lenient[1].name, "c");
  auto strict = strict_vm_list(answer);
  ASSERT_FALSE(strict);
  EXPECT_THAT(strict.error(), HasSubstr("missing field `name`"));

  EXPECT_TRUE(parse_vm_list(json::parse(R"({"vms":{"name":"a"}})")).empty());
  EXPECT_TRUE(parse_vm_list(json::parse(R"({})")).empty());
  auto missing = strict_vm_list(json::parse(R"({"list":[]})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "the answer has no list of computers");
  auto good = strict_vm_list(json::parse(R"({"vms":[["a"],{"name":"b"}]})"));
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->size(), 2u);
}

}  // namespace
}  // namespace quelby::records
