// The held-value search keeps some of its tables for the thread from search to search: what one
// search of a thread left there must never change what the next one finds, whatever values it
// searched, on whichever thread, and also where the last one ended in a throw.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <cstdlib>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/diagnostics/held_index_builds_for_tests.hpp"
#include "host/diagnostics/held_secrets.hpp"
#include "testing/eventually.hpp"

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
// Every other plain form is replaced too, so that each block is malloc's and each release free's,
// whichever form the library asks (its temporary buffers take the nothrow one): a form left to
// the runtime would pair its own allocation with the release here, which the address sanitizer
// stops as a mismatch. The aligned forms are left to the runtime, whole.
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return ::operator new(size, std::nothrow);
}
// The allocations above are malloc's, so their releases are free's (the compiler cannot see they pair).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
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

// Values of a few alphabets (some of few characters, some holding a marker) written in forms the
// search reads over lines: split at a column under prefixes, hex dumps of any width, hex and
// UTF-16, with markers, brackets and short words around.
std::vector<std::string> random_values(std::mt19937& random) {
  static const std::string alphabets[] = {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                                          "0123456789abcdef", "ab[]redactd", "ab"};
  std::vector<std::string> values(1 + random() % 3);
  for (std::string& value : values) {
    const std::string& alphabet = alphabets[random() % 4];
    for (std::size_t n = 12 + random() % 30; value.size() < n;) value += alphabet[random() % alphabet.size()];
    if (random() % 5 == 0) value.insert(random() % value.size(), "[redacted]");
  }
  return values;
}

std::string random_text(std::mt19937& random, const std::vector<std::string>& values) {
  static const char* digits = "0123456789abcdef";
  static const char* words[] = {"error ", "[redacted]", "[", "]", "\n", "key: ", "0x", "redac", "ted]", " ", "ab ba "};
  std::string text;
  for (int form = 0; form < 3; ++form) {
    for (int n = random() % 4; n > 0; --n) text += words[random() % std::size(words)];
    const std::string& value = values[random() % values.size()];
    const std::size_t column = 1 + random() % value.size();
    switch (random() % 4) {
      case 0:
        for (std::size_t at = 0; at < value.size(); at += column)
          text += std::string(random() % 2 ? "o: " : "[redacted] ") + value.substr(at, column) + "\n";
        break;
      case 1:
        for (std::size_t at = 0; at < value.size(); at += column) {
          std::string hex, chars;
          for (std::size_t k = at; k < std::min(value.size(), at + column); ++k) {
            hex += {digits[std::uint8_t(value[k]) >> 4], digits[value[k] & 15], ' '};
            chars += value[k];
          }
          text += "0000" + std::to_string(at) + ": " + hex + " " + chars + "\n";
        }
        break;
      case 2:
        for (char c : value) text += {c, '\0'};
        break;
      default:
        text += "[redacted]" + value + "[redacted]";
    }
  }
  return text;
}

// Cases with what a thread that never searched before answers for each.
struct HeldSearchCase {
  std::vector<std::string> values;
  std::string text, expected;
};
std::vector<HeldSearchCase> random_cases(unsigned seed, int count) {
  std::mt19937 random(seed);
  std::vector<HeldSearchCase> cases(count);
  for (HeldSearchCase& one : cases) {
    one.values = random_values(random);
    one.text = random_text(random, one.values);
    one.expected = searched_on_a_new_thread(one.text, one.values);
  }
  return cases;
}

TEST(HeldSearchThreadTables, ManySearchesOfChangingValuesOnOneThreadAnswerAsFreshThreads) {
  const std::vector<HeldSearchCase> cases = random_cases(7, 300);
  std::thread([&] {
    for (std::size_t i = 0; i < cases.size(); ++i)
      EXPECT_EQ(searched(cases[i].text, cases[i].values), cases[i].expected) << "search " << i;
  }).join();
}

TEST(HeldSearchThreadTables, TwoThreadsSearchingOtherValuesAtOnceAnswerAsFreshThreads) {
  const std::vector<HeldSearchCase> first = random_cases(11, 150), second = random_cases(13, 150);
  std::atomic<int> differing{0};
  auto search_each = [&](const std::vector<HeldSearchCase>& cases) {
    for (int round = 0; round < 3; ++round)
      for (const HeldSearchCase& one : cases)
        if (searched(one.text, one.values) != one.expected) ++differing;
  };
  std::thread one(search_each, std::cref(first));
  std::thread other(search_each, std::cref(second));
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
  const std::vector<HeldSearchCase> cases = random_cases(17, 10);
  std::thread([&] {
    // Builds both indexes before, so each failure falls in the search itself.
    searched(text, first);
    searched(text, second);
    int thrown = 0;
    for (long nth = 1; nth < 4000; nth += 23) {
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
      for (const HeldSearchCase& one : cases)
        ASSERT_EQ(searched(one.text, one.values), one.expected) << "after a failure at allocation " << nth;
    }
    EXPECT_GT(thrown, 0);
  }).join();
}

// The steps of index builds a test watches, each build of the texts it holds kept waiting until
// the test lets it go (then failing, if asked).
class HeldBuilds {
 public:
  explicit HeldBuilds(std::vector<std::string> held) : held_(std::move(held)) {
    watch_index_builds_for_tests([this](IndexBuildStep step, const std::vector<std::string>& texts) {
      if (texts != held_) return;
      std::unique_lock lock(mutex_);
      if (step == IndexBuildStep::waiting) {
        ++waiting_;
        changed_.notify_all();
        return;
      }
      ++building_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return let_go_; });
      if (fail_) {
        fail_ = false;
        throw std::bad_alloc();
      }
    });
  }
  ~HeldBuilds() {
    let_go();
    watch_index_builds_for_tests(nullptr);
  }
  void let_go(bool failing = false) {
    std::lock_guard lock(mutex_);
    let_go_ = true;
    fail_ = failing;
    changed_.notify_all();
  }
  int building() {
    std::lock_guard lock(mutex_);
    return building_;
  }
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  const std::vector<std::string> held_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int building_ = 0, waiting_ = 0;
  bool let_go_ = false, fail_ = false;
};

// A search on a thread of its own: its answer or its failure. Its end lets the held builds go
// first, so a test that fails while one is held still ends.
struct SearchThread {
  SearchThread(HeldBuilds& builds, const std::string& text, const std::vector<std::string>& texts)
      : builds(builds), thread([this, text, texts] {
          std::string out = text;
          try {
            redact_held_secret_texts(out, texts);
            answer = out;
          } catch (const std::bad_alloc&) {
            failed = true;
          }
          done = true;
        }) {}
  ~SearchThread() {
    builds.let_go();
    if (thread.joinable()) thread.join();
  }
  HeldBuilds& builds;
  std::string answer;
  bool failed = false;
  std::atomic<bool> done{false};
  std::thread thread;
};

// A value no search of this program searched before, so no index of its texts is kept (also where
// a test runs again in the same program).
std::string value_not_searched_yet() {
  static std::mt19937 random(std::random_device{}());
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static int made = 0;
  std::string value = "unsearched" + std::to_string(++made) + "-";
  while (value.size() < 32) value += alphabet[random() % alphabet.size()];
  return value;
}

TEST(HeldSearchIndexBuilds, ASearchOfOtherValuesGoesOnWhileAnotherListsIndexIsBuilt) {
  const std::string held_value = value_not_searched_yet(), other_value = value_not_searched_yet();
  const std::vector<std::string> held = held_secret_texts({held_value}), other = held_secret_texts({other_value});
  const std::string text = text_with({held_value, other_value});
  HeldBuilds builds(held);
  SearchThread first(builds, text, held);
  ASSERT_TRUE(quelby::testing::eventually([&] { return builds.building() == 1; })) << "the held build never began";
  SearchThread another(builds, text, other);
  EXPECT_TRUE(quelby::testing::eventually([&] { return another.done.load(); }))
      << "a search of another list waited for the held build";
  SearchThread same(builds, text, held);
  EXPECT_TRUE(quelby::testing::eventually([&] { return builds.waiting() == 1; }))
      << "a search of the list being built did not wait for that build";
  // The same list's searches cannot end before the one build of its index does.
  EXPECT_FALSE(first.done.load());
  EXPECT_FALSE(same.done.load());
  builds.let_go();
  first.thread.join();
  same.thread.join();
  another.thread.join();
  EXPECT_EQ(builds.building(), 1) << "the list waited for was built again";
  ASSERT_FALSE(first.failed || same.failed || another.failed);
  EXPECT_EQ(same.answer, first.answer);
  EXPECT_FALSE(holds_a_piece(first.answer, held_value));
  EXPECT_FALSE(holds_a_piece(another.answer, other_value));
  EXPECT_NE(another.answer.find(secret_marker), std::string::npos);
}

TEST(HeldSearchIndexBuilds, AFailedBuildIsToldToEverySearchWaitingForItAndNotKept) {
  const std::string value = value_not_searched_yet();
  const std::vector<std::string> held = held_secret_texts({value});
  const std::string text = text_with({value});
  {
    HeldBuilds builds(held);
    SearchThread first(builds, text, held);
    ASSERT_TRUE(quelby::testing::eventually([&] { return builds.building() == 1; })) << "the held build never began";
    SearchThread same(builds, text, held);
    ASSERT_TRUE(quelby::testing::eventually([&] { return builds.waiting() == 1; }))
        << "a search of the list being built did not wait for that build";
    builds.let_go(true);
    first.thread.join();
    same.thread.join();
    EXPECT_TRUE(first.failed);
    EXPECT_TRUE(same.failed) << "a search waiting for a failed build was told it succeeded";
  }
  // The next search builds the index again and finds the value.
  HeldBuilds builds(held);
  builds.let_go();
  SearchThread next(builds, text, held);
  next.thread.join();
  EXPECT_EQ(builds.building(), 1) << "the failed build was kept";
  ASSERT_FALSE(next.failed);
  EXPECT_FALSE(holds_a_piece(next.answer, value));
}

}  // namespace
}  // namespace quelby::diagnostics
