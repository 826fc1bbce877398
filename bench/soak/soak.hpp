// Shared parts of the soak runs: how long a run lasts (a command-line option), samples of the
// process under test (open descriptors, threads, resident memory, zombie children) taken at the
// start, every 30 s and at the end, the tally of requests, and the closing report with its
// verdict. A soak is a GoogleTest program that CI never runs.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quelby::soak {

using namespace std::chrono_literals;

// `--duration-s N` (default 600), `--cycles N` (default 1000) and `--sample-s N` (default 30),
// read by the soak's main before GoogleTest sees the arguments.
struct Options {
  std::chrono::seconds duration{600};
  int cycles = 1000;
  std::chrono::seconds sample_every{30};
};
Options& options();

struct Sample {
  double at_s = 0;
  int fds = -1;
  int threads = -1;
  long rss_kib = -1;
  int zombies = -1;  // children of the process that ended and were never waited for
};

// One look at /proc/<pid>; -1 in a field that could not be read.
inline Sample sample_process(pid_t pid, double at_s) {
  Sample s;
  s.at_s = at_s;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  int fds = 0;
  for (auto it = std::filesystem::directory_iterator(proc / "fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++fds;
  }
  if (!ec) s.fds = fds;
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stoi(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::stol(line.substr(6));
  }
  int zombies = 0;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::ifstream stat(it->path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // pid (comm) state ppid …: the command may hold spaces and parentheses, so read after the last ')'.
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 4 > text.size()) continue;
    char state = text[close + 2];
    long ppid = std::strtol(text.c_str() + close + 4, nullptr, 10);
    if (ppid == pid && state == 'Z') ++zombies;
  }
  s.zombies = zombies;
  return s;
}

// Counts of what the clients asked: answered, refused cleanly (a clear error at once: no server,
// busy, the peer gone), failed (no answer within the client's limit, or a broken answer).
struct Tally {
  std::atomic<std::uint64_t> answered{0}, refused{0}, failed{0};
  std::mutex mutex;
  std::vector<std::string> failures;  // the first few, for the report

  void fail(const std::string& why) {
    ++failed;
    std::lock_guard lock(mutex);
    if (failures.size() < 10) failures.push_back(why);
  }
};

// Samples the process every `options().sample_every` on a thread of its own while it lives.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid), start_(std::chrono::steady_clock::now()) {
    take();
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!stopping_) {
        if (cv_.wait_for(lock, options().sample_every, [this] { return stopping_; })) break;
        lock.unlock();
        take();
        lock.lock();
      }
    });
  }
  ~Sampler() { stop(); }
  // The closing sample; the samples so far.
  const std::vector<Sample>& stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return samples_;
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
    take();
    return samples_;
  }
  // A sample now, beside the timed ones: a run shorter than a few sampling periods still gets
  // samples past its warm-up to compare.
  void take() {
    auto s = sample_process(pid_, std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
    std::lock_guard lock(samples_mutex_);
    samples_.push_back(s);
    std::printf("  sample t=%6.0fs fds=%d threads=%d rss=%ld KiB zombies=%d\n", s.at_s, s.fds, s.threads, s.rss_kib,
                s.zombies);
    std::fflush(stdout);
  }

 private:
  pid_t pid_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_, samples_mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<Sample> samples_;
  std::thread thread_;
};

// The most of each figure over samples [from, to): a process's descriptors and threads rise and
// fall with what it is doing at the moment, so the early and the late peaks are compared.
inline Sample peak(const std::vector<Sample>& samples, std::size_t from, std::size_t to) {
  Sample p = samples[from];
  for (std::size_t i = from; i < to; ++i) {
    p.fds = std::max(p.fds, samples[i].fds);
    p.threads = std::max(p.threads, samples[i].threads);
    p.rss_kib = std::max(p.rss_kib, samples[i].rss_kib);
    p.zombies = std::max(p.zombies, samples[i].zombies);
  }
  return p;
}

// Prints the figures and checks them: no failed request, and the peaks of descriptors, threads and
// zombies in the last third of the run no more than in the first third after the first sample
// (the warm-up), plus `slack`; resident memory no more than 10 % (and 4 MiB) above it.
inline void report_and_check(const std::string& name, const std::vector<Sample>& samples, Tally& tally,
                             const std::string& extra = {}, int slack = 0) {
  ASSERT_GE(samples.size(), 2u);
  const Sample& first = samples.front();
  const Sample& last = samples.back();
  const std::size_t third = std::max<std::size_t>(1, samples.size() / 3);
  const Sample early = samples.size() > 2 ? peak(samples, 1, 1 + third) : first;
  const Sample late = peak(samples, samples.size() - third, samples.size());
  std::printf("SOAK %s: %.0f s, samples %zu; first/last: fds %d/%d, threads %d/%d, rss %ld/%ld KiB, zombies %d/%d; "
              "early/late peaks: fds %d/%d, threads %d/%d, rss %ld/%ld KiB; requests answered %llu, refused cleanly "
              "%llu, failed %llu%s%s\n",
              name.c_str(), last.at_s, samples.size(), first.fds, last.fds, first.threads, last.threads, first.rss_kib,
              last.rss_kib, first.zombies, last.zombies, early.fds, late.fds, early.threads, late.threads,
              early.rss_kib, late.rss_kib, static_cast<unsigned long long>(tally.answered.load()),
              static_cast<unsigned long long>(tally.refused.load()), static_cast<unsigned long long>(tally.failed.load()),
              extra.empty() ? "" : "; ", extra.c_str());
  std::fflush(stdout);
  {
    std::lock_guard lock(tally.mutex);
    for (const auto& why : tally.failures) std::printf("  failed: %s\n", why.c_str());
  }
  EXPECT_EQ(tally.failed.load(), 0u);
  EXPECT_GT(tally.answered.load(), 0u);
  EXPECT_LE(late.fds, early.fds + slack);
  EXPECT_LE(late.threads, early.threads + slack);
  EXPECT_LE(late.zombies, std::max(early.zombies, 0) + slack);
  EXPECT_LE(late.rss_kib, early.rss_kib + std::max<long>(early.rss_kib / 10, 4096));
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace quelby::soak
