// The held-value search keeps some of its tables for the thread from search to search: what one
// search of a thread left there must never change what the next one finds, whatever values it
// searched, on whichever thread, and also where the last one ended in a throw.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "host/diagnostics/held_secrets.hpp"

namespace {

// Armed by a test on its own thread: the Nth allocation there fails, all others are as always.
thread_local long allocations_until_failure = -1;

}  // namespace

void* operator new(std::size_t size) {
  if (allocations_until_failure > 0 && --allocations_until_failure == 0) {
    allocations_until_failure = -1;
    throw std::bad_alloc();
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
// The allocation above is malloc's, so its release is free's (the compiler cannot see they pair).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop

namespace quelby::diagnostics {
namespace {

// A value's characters split over lines at every column, under prefixes that change, and on
// crowded lines whose words repeat (where the search reuses the walks it made for a word).
std::string text_with(const std::vector<std::string>& values) {
  std::string text = "start of the log\n";
  for (const std::string& value : values) {
    for (std::size_t column = 2; column < value.size(); column += 3) {
      for (std::size_t at = 0; at < value.size(); at += column)
        text += std::string(at / column % 2 ? "e: " : "o: ") + value.substr(at, column) + "\n";
      text += "ab ba ab " + value.substr(0, column) + " ab ba " + value.substr(0, column) + "\n" +
              value.substr(column) + " ba ab\n";
    }
  }
  return text + "end\n";
}

std::string searched(const std::string& text, const std::vector<std::string>& values) {
  std::string out = text;
  redact_held_secret_texts(out, held_secret_texts(values));
  return out;
}

// The same search on a thread that never searched before.
std::string searched_on_a_new_thread(const std::string& text, const std::vector<std::string>& values) {
  std::string out;
  std::thread([&] { out = searched(text, values); }).join();
  return out;
}

bool holds_a_piece(const std::string& text, const std::string& value) {
  for (std::size_t at = 0; at + min_held_secret_bytes <= value.size(); ++at)
    if (text.find(value.substr(at, min_held_secret_bytes)) != std::string::npos) return true;
  return false;
}

const std::string first_value = "Hq7rVw2LmZ9xK4tBn8pYcE1aDf6g";
const std::string second_value = "Zt5uWq3RkN8vYp2XcM6bJh9aLs4d";
const std::string third_value = "ab ba ab ab ba ab ba ab ab ba";

TEST(HeldSearchThreadTables, TwoThreadsSearchingAtOnceEachFindTheirOwnValuesAsAFreshThreadDoes) {
  const std::string text = text_with({first_value, second_value});
  const std::vector<std::string> first{first_value}, second{second_value};
  const std::string first_expected = searched_on_a_new_thread(text, first);
  const std::string second_expected = searched_on_a_new_thread(text, second);
  ASSERT_FALSE(holds_a_piece(first_expected, first_value));
  ASSERT_FALSE(holds_a_piece(second_expected, second_value));
  ASSERT_NE(first_expected, second_expected);

  std::atomic<int> differing{0};
  auto search_again_and_again = [&](const std::vector<std::string>& values, const std::string& expected) {
    for (int round = 0; round < 40; ++round)
      if (searched(text, values) != expected) ++differing;
  };
  std::thread one(search_again_and_again, first, first_expected);
  std::thread other(search_again_and_again, second, second_expected);
  one.join();
  other.join();
  EXPECT_EQ(differing.load(), 0);
}

TEST(HeldSearchThreadTables, AThreadWhoseHeldValuesChangedSearchesAsAFreshThread) {
  // Removed, added and replaced values, each search on the thread that made the ones before.
  const std::vector<std::vector<std::string>> sets = {
      {first_value}, {first_value, second_value}, {second_value}, {third_value}, {first_value, third_value}, {second_value}};
  const std::string text = text_with({first_value, second_value, third_value});
  std::vector<std::string> expected;
  for (const auto& values : sets) expected.push_back(searched_on_a_new_thread(text, values));
  std::thread([&] {
    for (int pass = 0; pass < 2; ++pass)
      for (std::size_t i = 0; i < sets.size(); ++i) {
        const std::string out = searched(text, sets[i]);
        EXPECT_EQ(out, expected[i]) << "held set " << i << ", pass " << pass;
        for (const std::string& value : sets[i]) EXPECT_FALSE(holds_a_piece(out, value)) << value;
      }
  }).join();
}

TEST(HeldSearchThreadTables, ASearchCutShortByAFailedAllocationLeavesTheNextAsAFreshOne) {
  const std::string text = text_with({first_value, second_value});
  const std::vector<std::string> first{first_value}, second{second_value};
  const std::string first_expected = searched_on_a_new_thread(text, first);
  const std::string second_expected = searched_on_a_new_thread(text, second);
  std::thread([&] {
    // Builds both indexes before, so each failure falls in the search itself.
    searched(text, first);
    searched(text, second);
    int thrown = 0;
    for (long nth = 1; nth < 4000; nth += 7) {
      const std::vector<std::string>& values = nth % 2 ? first : second;
      const std::vector<std::string> texts = held_secret_texts(values);
      std::string out = text;
      allocations_until_failure = nth;
      try {
        redact_held_secret_texts(out, texts);
      } catch (const std::bad_alloc&) {
        ++thrown;
      }
      allocations_until_failure = -1;
      ASSERT_EQ(searched(text, first), first_expected) << "after a failure at allocation " << nth;
      ASSERT_EQ(searched(text, second), second_expected) << "after a failure at allocation " << nth;
    }
    EXPECT_GT(thrown, 0);
  }).join();
}

}  // namespace
}  // namespace quelby::diagnostics
