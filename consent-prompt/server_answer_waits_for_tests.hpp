// Test support for the tests of the prompt that assert why a click did not count. A server the
// machine gave no time for half a second is, to the prompt, a server another program held: it
// rightly voids the click and tells a hold, whatever the test made happen around the click. A test
// asserting another cause repeats such a try; one asserting a hold it made itself does too, since
// the hold told may have been the machine's. ServerAnswerWaits measures the server's own answers
// meanwhile, and said_by_an_unstarved_try makes the tries.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "consent-prompt/prompt_state.hpp"
#include "testing/eventually.hpp"
#include "testing/x_extension_tables.hpp"
// After the test framework: Xlib's macros would clash with its names.
#include <X11/Xlib.h>

namespace quelby::consent_prompt_tests {

// What the prompt says of a click made while the server kept it waiting.
inline constexpr std::string_view told_held = "held the screen";
// Half the prompt's bound on a wait of the server: the test's own connection is served beside the
// prompt's, not as it, so a wait of its own this long shows a server the machine starved.
inline constexpr long starved_ms = consent_prompt::longest_server_wait_ms / 2;

// The longest a connection of the test's own waited for the nested server's answer while it ran,
// asked again and again (each wait measured on this process's clock, so a test kept from running
// makes it longer, never shorter): a server that could not answer within the prompt's bound on it
// (the machine gave it no time) is one the prompt rightly tells as held, whatever held it. A wait
// across a hold the test's own program made on purpose (OwnServerHold) says nothing of the
// machine and is not counted.
class ServerAnswerWaits {
 public:
  explicit ServerAnswerWaits(const std::string& display) : tables_(display) {
    thread_ = std::thread([this, display] {
      Display* d = XOpenDisplay(display.c_str());
      if (d == nullptr) {
        opened_ = false;
        return;
      }
      while (!stop_) {
        const long marks = own_hold_marks_;
        const bool holding = own_holds_ > 0;
        const auto asked = std::chrono::steady_clock::now();
        XSync(d, False);
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        const bool across_own_hold = holding || own_holds_ > 0 || marks != own_hold_marks_;
        if (!across_own_hold && waited.count() > longest_ms_) longest_ms_ = waited.count();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      XCloseDisplay(d);
    });
  }
  ~ServerAnswerWaits() { stop(); }
  ServerAnswerWaits(const ServerAnswerWaits&) = delete;
  ServerAnswerWaits& operator=(const ServerAnswerWaits&) = delete;
  // Ends the asking; the longest wait is final then.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool opened() const { return opened_; }
  long longest_ms() const { return longest_ms_; }

  // A hold of the server by the test's own program begins, or ends.
  void own_hold_begins() {
    ++own_holds_;
    ++own_hold_marks_;
  }
  void own_hold_ends() {
    ++own_hold_marks_;
    --own_holds_;
  }

  // The measure of the try running now, if any: a test's hold marks itself on it.
  static std::atomic<ServerAnswerWaits*>& current() {
    static std::atomic<ServerAnswerWaits*> running{nullptr};
    return running;
  }

 private:
  // Made before the asking thread starts, dropped after it ended.
  testing::XExtensionTables tables_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> opened_{true};
  std::atomic<long> longest_ms_{0};
  std::atomic<int> own_holds_{0};
  std::atomic<long> own_hold_marks_{0};
  std::thread thread_;
};

// While it lives, the test's own program holds the server on purpose (made before its grab, ended
// after it let go): the try's measure counts no wait across it.
class OwnServerHold {
 public:
  OwnServerHold() : waits_(ServerAnswerWaits::current().load()) {
    if (waits_ != nullptr) waits_->own_hold_begins();
  }
  ~OwnServerHold() {
    if (waits_ != nullptr) waits_->own_hold_ends();
  }
  OwnServerHold(const OwnServerHold&) = delete;
  OwnServerHold& operator=(const OwnServerHold&) = delete;

 private:
  ServerAnswerWaits* waits_;
};

// One try of a click whose void cause a test asserts: the whole of it, from the prompt's start,
// putting everything the prompt said (standard error, and what it read of the face) into `said`.
// Its own assertions are those that hold however the click was voided; the cause is asserted on
// the words said_by_an_unstarved_try hands back.
using SaidTry = std::function<void(std::string& said)>;

// Whether a try's words and the measure of the server meanwhile show a starved try: told held
// while the test's own connection waited starved_ms or longer for the server's answer.
inline bool starved_try(std::string_view said, long longest_wait_ms) {
  return said.find(told_held) != std::string_view::npos && longest_wait_ms >= starved_ms;
}

// Whether the test failed fatally or skipped so far, as the test framework knows it.
inline bool ended_by_framework() { return ::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped(); }

// Makes tries of `one_try` on `display` until one was not starved, for as long as the suite waits
// for anything; `between` ends what a try left behind (other programs' connections, the prompt's
// window) before the next. True with that try's words in `said`. False when the test is to end at
// once: a try failed fatally or skipped (as `ended` tells it: a test that holds back its results
// asks them), or every try was starved (the test is skipped then, saying so: such a machine cannot
// tell a busy server from a held one). A try told held is never taken as a pass when the server
// was starved meanwhile, so a test of a hold of its own making stays as strong.
inline bool said_by_an_unstarved_try(const std::string& display, std::string& said, const SaidTry& one_try,
                                     const std::function<void()>& between = {},
                                     const std::function<bool()>& ended = ended_by_framework) {
  long starved = 0, longest_seen = 0;
  for (const auto until = testing::eventually_deadline();;) {
    said.clear();
    long longest = 0;
    {
      ServerAnswerWaits waits(display);
      ServerAnswerWaits::current() = &waits;
      one_try(said);
      ServerAnswerWaits::current() = nullptr;
      waits.stop();
      if (ended()) return false;
      if (!waits.opened()) {
        ADD_FAILURE() << "the test's own connection to the display " << display << " was refused";
        return false;
      }
      longest = waits.longest_ms();
    }
    longest_seen = std::max(longest_seen, longest);
    if (!starved_try(said, longest)) return true;
    ++starved;
    std::cerr << "the prompt told a hold while the display server once took " << longest
              << " ms to answer the test's own connection; the try is made again\n";
    if (std::chrono::steady_clock::now() >= until) break;
    if (between) between();
    if (ended()) return false;
  }
  [&] {
    GTEST_SKIP() << "in each of " << starved << " tries the prompt told a hold while the machine kept the display "
                 << "server from answering within " << starved_ms << " ms (once " << longest_seen
                 << " ms), so no try could tell a busy server from a held one";
  }();
  return false;
}

}  // namespace quelby::consent_prompt_tests
