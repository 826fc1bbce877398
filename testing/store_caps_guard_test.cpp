// A store read whole and written back whole is only as safe as the cap its reader puts on the file:
// without one, a file grown by a fault or by someone who may write it is read whole into memory
// before anything judges it. In the platform layer, the records and the IT helper, every function
// that reads a file whole goes through one of the capped readers with a cap it names, or is listed
// here with why it needs none (a kernel file of a fixed small form, read in one bounded piece). A
// new reader of either kind fails this guard until its cap is seen or it is listed.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

const std::initializer_list<const char*> store_folders = {"platform", "host/records", "it-helper"};

// The readers that read a file (or a descriptor) whole under a cap given as their second argument.
const std::vector<std::string> capped_readers = {
    "read_file_capped(",      "read_private_file(",  "read_file_private_to_current_user(",
    "read_capped_file(",      "read_capped_descriptor(", "read_state_file(",
    "read_descriptor_capped(", "read_own_file_keeping_oversize_aside(",
};

// Reads of a whole file that no cap bounds.
bool reads_without_a_cap(const std::string& code) {
  for (const char* way : {"std::ifstream", "istreambuf_iterator", "rdbuf()", "fopen(", "std::fstream"}) {
    if (code.find(way) != std::string::npos) return true;
  }
  return false;
}

const std::map<std::string, std::string> read_without_a_cap = {
    {"platform/process_facts.cpp:boot_time_seconds", "/proc/stat, line by line up to its btime line; the kernel's"},
    {"platform/process_facts.cpp:read_boottime_offset_ticks",
     "/proc/self/timens_offsets, a few short lines the kernel writes, read as numbers"},
    {"platform/process_facts.cpp:read_stat_of", "the first line of a process's stat file; the kernel's"},
    {"platform/process_facts.cpp:ids_in_the_table", "/proc/self/status, line by line; the kernel's"},
    {"platform/process_facts.cpp:process_account_uid", "/proc/<pid>/status, line by line; the kernel's"},
    {"platform/local_listener.cpp:loopback_port_holding_process", "/proc/<pid>/comm, one line of at most 16 bytes"},
    {"platform/boot_identity.cpp:current_boot_id",
     "the boot id, read in one piece of one more than the longest accepted text"},
    {"platform/console_user.cpp:console_user", "the seat's state file of the login manager, line by line; no store"},
};

// A cap that is no bound: the largest size there is.
bool unbounded(const std::string& cap) {
  for (const char* none : {"numeric_limits", "SIZE_MAX", "max()", "-1", "~0"}) {
    if (cap.find(none) != std::string::npos) return true;
  }
  return false;
}

TEST(StoreCaps, EveryWholeFileReadOfTheStoresIsCappedOrListedWithWhyItNeedsNone) {
  EXPECT_TRUE(quelby::testing::found_as_listed(
      quelby::testing::flagged_functions(QUELBY_TREE, store_folders, quelby::testing::top_level_functions,
                                         reads_without_a_cap, {})
          .found,
      read_without_a_cap,
      " reads a file whole without a cap: read it through a capped reader (read_file_capped and its "
      "kin) with a cap named for the file, or list it with why no cap is needed",
      " is listed but no longer reads a file without a cap"));
}

TEST(StoreCaps, EveryCappedReadNamesABoundedCap) {
  std::vector<std::string> unbounded_reads;
  std::size_t reads = 0;
  quelby::testing::for_each_shipped_source(
      QUELBY_TREE, store_folders, [&](const std::string& relative, const std::filesystem::path& file) {
        for (const auto& function : quelby::testing::top_level_functions(file)) {
          for (const auto& reader : capped_readers) {
            for (auto at = function.code.find(reader); at != std::string::npos; at = function.code.find(reader, at + 1)) {
              // A definition or declaration of the reader itself names its parameter, no cap.
              if (at > 0 && (std::isalnum(static_cast<unsigned char>(function.code[at - 1])) ||
                             function.code[at - 1] == '_'))
                continue;
              const auto arguments = quelby::testing::call_arguments(function.code, at + reader.size() - 1);
              if (arguments.size() < 2) continue;
              ++reads;
              if (unbounded(arguments[1]))
                unbounded_reads.push_back(relative + ":" + function.name + " reads with the cap " + arguments[1]);
            }
          }
        }
      });
  EXPECT_GT(reads, 20u) << "the capped reads of the stores were not found: the guard reads nothing";
  EXPECT_TRUE(unbounded_reads.empty()) << ::testing::PrintToString(unbounded_reads);
}

}  // namespace
