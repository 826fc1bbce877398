#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "host/records/cell_supervisor_status.hpp"
#include "host/records/supervisor_records.hpp"
#include "host/records/cell_home_fixture_for_tests.hpp"
#include "testing/machine_root_fixture.hpp"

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

class CellSupervisorStatusFile : public test_support::CellHomeTest {
 protected:
  void SetUp() override {
    CellHomeTest::SetUp();
    std::filesystem::create_directories(cells_root());
  }
};

TEST_F(CellSupervisorStatusFile, EveryWriteRenewsTheTimeAndReplacesTheFile) {
  EXPECT_FALSE(read_supervisor_status_file());
  auto status = read_cell_supervisor_status(kMinimal);
  ASSERT_TRUE(status);
  platform::ManualClock clock;
  ASSERT_TRUE(write_supervisor_status_file(*status, clock));
  EXPECT_EQ(status->updated_at, 1735689600u);
  auto path = supervisor_status_path();
  ASSERT_TRUE(path);
  std::ifstream in(*path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), cell_supervisor_status_to_json(*status));
  EXPECT_EQ(read_supervisor_status_file(), *status);
  std::ofstream(*path, std::ios::trunc) << "{}";
  EXPECT_FALSE(read_supervisor_status_file());
}

}  // namespace
}  // namespace quelby::records
