// A guard over the host daemon's update status. The status names no request, so a telling that
// writes the owner's result and then the status, killed between the two, leaves an owner told and
// a status never written, which no later start could tell from one written. Every write of the
// status therefore goes through the recordings of host/update/update_files.cpp, which note the status
// as due before the owner's result and write a status still due before any other. A new place that
// names the status's file fails this guard until it is listed with why it is sound, and a listed
// one that is gone fails it too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/checked_places.hpp"
#include "testing/guard_verdict.hpp"
#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

std::vector<std::size_t> status_file_uses(const std::vector<std::string>& lines) {
  std::vector<std::size_t> found;
  for (std::size_t n = 0; n < lines.size(); ++n)
    if (quelby::testing::code_outside_texts(lines[n]).find("update_status_path(") != std::string::npos)
      found.push_back(n + 1);
  return found;
}

const quelby::testing::AllowedPlaces status_uses_allowed = {
    {{"host/update/update_files.hpp", "std::filesystem::path update_status_path(const std::filesystem::path& state_dir);"},
     "the declaration of the status's name"},
    {{"host/update/update_files.cpp", "fs::path update_status_path(const fs::path& state_dir) { return update_folder(state_dir) / \"status.json\"; }"},
     "the definition of the status's name"},
    {{"host/update/update_files.cpp", "auto current = read_small_file(update_status_path(state_dir), status_file_limit);"},
     "a read: the event number the next status takes"},
    {{"host/update/update_files.cpp", "if (auto written = replace_update_file(update_status_path(state_dir), document); !written) {"},
     "the one write of the status, reached only through the recordings, with a status due noted or written first"},
    {{"host/update/update_files.cpp", "!file_holds(update_status_path(state_dir), due->status, status_file_limit) &&"},
     "a read: whether the status a telling cut short owed was written"},
    {{"host/update/update_files.cpp", "auto held = read_small_file(update_status_path(state_dir), status_file_limit);"},
     "a read: the status a note of a status due was to replace, and whether one was written since"},
};

TEST(UpdateStatusWrites, EveryPlaceThatNamesTheStatusFileIsListed) {
  quelby::testing::expect_every_source_place_listed(
      QUELBY_TREE, quelby::testing::is_shipped_product_source, status_uses_allowed,
      [](const std::filesystem::path&, const std::vector<std::string>& lines) { return status_file_uses(lines); }, 100,
      "write the host daemon's update status only through record_update_result or record_update_status: a status "
      "written beside the owner's result with nothing noted between is lost by a kill between the two, and no "
      "later start can tell it from one written",
      quelby::testing::MatchIn::code);
}

TEST(UpdateStatusWrites, TheReadingFindsEveryUseOfTheStatusFile) {
  quelby::testing::expect_samples_read(
      status_file_uses,
      {{"a write", "write_json_value_atomic(update_status_path(dir), document);", {1}},
       {"a read", "auto x = read_small_file(update_status_path(dir), 10);", {1}},
       {"in a text or a comment", "say(\"update_status_path(dir)\");  // update_status_path(dir)", {}}});
}

}  // namespace QUELBY_FILE_SCOPE
