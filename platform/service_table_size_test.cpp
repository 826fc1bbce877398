// The service table with a service's entry grown far past its ordinary size: a hundred times it, at
// the cap its reader puts on an entry, and past that cap. What the table takes it reads back whole
// and changes again without loss; what it could not read back it should refuse to write, saying why,
// the entry staying as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include "platform/service_manager.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::platform {
namespace {

namespace fs = std::filesystem;

class ServiceTableSizeTest : public quelby::testing::MachineRootTest {
 protected:
  void TearDown() override {
    (void)shut_down_services();
    quelby::testing::MachineRootTest::TearDown();
  }
};

// The largest entry the table's reader takes.
constexpr std::size_t entry_cap = 1 << 20;

// The size of the largest entry file whose name holds `name` (the table keys names without case).
std::uintmax_t entry_size(const std::string& name) {
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  std::uintmax_t largest = 0;
  for (const auto& file : fs::recursive_directory_iterator(service_table_dir())) {
    if (file.is_regular_file() && lower(file.path().filename().string()).find(lower(name)) != std::string::npos)
      largest = std::max(largest, file.file_size());
  }
  return largest;
}

// The service made with an ordinary entry, its size in the table.
struct Made {
  ServiceHandle service;
  std::uintmax_t ordinary = 0;
};

std::optional<Made> make_service(const ServiceConfig& config) {
  auto manager = ServiceManager::connect(manager_access::all);
  EXPECT_TRUE(manager) << manager.error().text();
  if (!manager) return std::nullopt;
  auto service = manager->create_service(config, service_access::all);
  EXPECT_TRUE(service) << service.error().text();
  if (!service) return std::nullopt;
  const std::uintmax_t ordinary = entry_size(config.name);
  EXPECT_GT(ordinary, 0u) << "no entry of the service found in " << service_table_dir();
  return Made{std::move(*service), ordinary};
}

ServiceConfig grown_config() {
  ServiceConfig config;
  config.name = "Grown";
  config.display_name = "Grown service";
  config.command_line = "\"/bin/true\"";
  return config;
}

TEST_F(ServiceTableSizeTest, AnEntryAHundredTimesItsSizeOrNearTheReadersCapReadsAndChangesWhole) {
  auto made = make_service(grown_config());
  ASSERT_TRUE(made);
  const ServiceHandle& service = made->service;
  // The description is what grows an entry: its other fields are names, paths and numbers.
  const std::vector<std::pair<const char*, std::size_t>> rows = {
      {"a hundred times its size", static_cast<std::size_t>(made->ordinary) * 100},
      {"just under the reader's cap", entry_cap - static_cast<std::size_t>(made->ordinary) - 4096},
  };
  for (const auto& [what, size] : rows) {
    SCOPED_TRACE(what);
    const std::string description(size, 'd');
    auto before = service.query_config();
    ASSERT_TRUE(before) << before.error().text();
    auto set = service.set_description(description);
    ASSERT_TRUE(set) << set.error().text();
    EXPECT_LE(entry_size("Grown"), entry_cap);
    auto read = service.query_config();
    ASSERT_TRUE(read) << "an entry the table wrote could not be read back: " << read.error().text();
    EXPECT_EQ(read->description, description);
    EXPECT_EQ(read->display_name, before->display_name);
    ServiceConfig changed = *read;
    changed.display_name = std::string("Grown, ") + what;
    auto written = service.change_config(changed);
    ASSERT_TRUE(written) << written.error().text();
    auto again = service.query_config();
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->display_name, changed.display_name);
    EXPECT_EQ(again->description, description);
  }
}

// A description that would grow the entry past what the table's reader takes is refused with that
// cause ("The file size exceeds the limit allowed and cannot be saved. (223)"), and the entry stays
// as it was: written, it read as too large, and the service could no longer be queried.
TEST_F(ServiceTableSizeTest, ADescriptionPastTheReadersCapIsRefusedAndTheEntryStaysAsItWas) {
  auto made = make_service(grown_config());
  ASSERT_TRUE(made);
  const ServiceHandle& service = made->service;
  ASSERT_TRUE(service.set_description("kept"));
  auto set = service.set_description(std::string(entry_cap + 1, 'd'));
  EXPECT_FALSE(set) << "an entry past what its reader takes was written";
  auto read = service.query_config();
  ASSERT_TRUE(read) << "the entry is lost after a description past the cap: " << read.error().text();
  EXPECT_EQ(read->description, "kept");
  if (!set) {
    EXPECT_EQ(set.error().code, 223u) << set.error().text();
  }
}

}  // namespace
}  // namespace quelby::platform
