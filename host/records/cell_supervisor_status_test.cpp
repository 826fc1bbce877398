#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/records/supervisor_records.hpp"

namespace quelby::records {
namespace {

using foundation::NativeError;
using ::testing::HasSubstr;

constexpr const char* kMinimal =
    R"({"schema":1,"state":"starting","cellId":"cell_abc","customerId":-5,"generation":3,"runtimeRelease":"cell-1",)"
    R"("coordinatorRevision":"rev","runtimePath":"","ready":false,"usingPreviousRuntime":false,)"
    R"("consecutiveFailures":0,"detail":"","updatedAt":1700000000})";

std::string with(std::string_view member) {
  std::string text = kMinimal;
  text.insert(1, std::string(member) + ",");
  return text;
}

TEST(CellSupervisorStatusReading, ReadsTheStatusAndWritesItBackInBothForms) {
  auto status = read_cell_supervisor_status(kMinimal);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->supervisor_revision, "");
  EXPECT_EQ(status->customer_id, -5);
  EXPECT_FALSE(status->child_pid);
  const std::string compact = serialize_cell_supervisor_status(*status);
  EXPECT_EQ(compact,
            R"({"schema":1,"supervisorRevision":"","state":"starting","cellId":"cell_abc","customerId":-5,)"
            R"("generation":3,"runtimeRelease":"cell-1","coordinatorRevision":"rev","runtimePath":"",)"
            R"("childPid":null,"ready":false,"usingPreviousRuntime":false,"consecutiveFailures":0,"detail":"",)"
            R"("updatedAt":1700000000})");
  EXPECT_EQ(compact.back(), '}');
  const std::string file = cell_supervisor_status_to_json(*status);
  EXPECT_TRUE(file.ends_with("\n  \"updatedAt\": 1700000000\n}\n")) << file;
  EXPECT_THAT(file, HasSubstr("\n  \"childPid\": null,\n"));
  EXPECT_THAT(file, ::testing::Not(HasSubstr("detailCode")));
  EXPECT_THAT(file, ::testing::Not(HasSubstr("detailParams")));
  auto back = read_cell_supervisor_status(file);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *status);

  auto null_pid = read_cell_supervisor_status(with(R"("childPid":null)"));
  ASSERT_TRUE(null_pid);
  EXPECT_EQ(serialize_cell_supervisor_status(*null_pid), compact);
}

TEST(CellSupervisorStatusReading, TheCodedMessageComesAfterDetailWithSortedParameters) {
  auto status = read_cell_supervisor_status(kMinimal);
  ASSERT_TRUE(status);
  status->state = "error";
  status->detail = "no qualified Vizavuru Dizo runtime is available; current: a; previous: b";
  status->detail_code = "native.cell_supervisor.no_runtime";
  status->detail_params = {{"previous", NativeError::plain("b")}, {"current", NativeError::plain("a")}};
  const std::string compact = serialize_cell_supervisor_status(*status);
  EXPECT_THAT(compact, HasSubstr(R"("detail":"no qualified Vizavuru Dizo runtime is available; current: a; previous: b",)"
                                 R"("detailCode":"native.cell_supervisor.no_runtime",)"
                                 R"("detailParams":{"current":"a","previous":"b"},"updatedAt":1700000000})"));
  auto back = read_cell_supervisor_status(cell_supervisor_status_to_json(*status));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *status);
}

TEST(CellSupervisorStatusReading, RefusesWhatTheRulesRefuse) {
  struct Case {
    std::string text;
    const char* detail;
  };
  std::string without_state = kMinimal;
  const std::string state_member = R"("state":"starting",)";
  without_state.erase(without_state.find(state_member), state_member.size());
  const Case cases[] = {
      {with(R"("detailParams":null)"), "null"},
      {with(R"("generation":-1)"), ""},
      {with(R"("consecutiveFailures":4294967296)"), ""},
      {without_state, "missing field `state`"},
      {std::string(kMinimal) + "{}", ""},
  };
  for (const auto& c : cases) {
    auto status = read_cell_supervisor_status(c.text);
    ASSERT_FALSE(status) << c.text;
    EXPECT_THAT(status.error(), HasSubstr(c.detail)) << c.text;
  }
  auto null_code = read_cell_supervisor_status(with(R"("detailCode":null)"));
  ASSERT_TRUE(null_code);
  EXPECT_FALSE(null_code->detail_code);
}

}  // namespace
}  // namespace quelby::records
