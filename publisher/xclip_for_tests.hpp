// Another program owning the X clipboard in tests: xclip keeps offering one text until the next
// offer or the end of the test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "publisher/x11_tools.hpp"
#include "testing/eventually.hpp"
#include "testing/quiet_writes.hpp"

namespace quelby::publisher::testing {

class XclipOwner {
 public:
  explicit XclipOwner(std::string display) : display_(std::move(display)) {}
  ~XclipOwner() { end(); }
  XclipOwner(const XclipOwner&) = delete;
  XclipOwner& operator=(const XclipOwner&) = delete;

  // Returns once xclip hands out `text` as `target`.
  void offer(const std::string& text, const std::string& target = "UTF8_STRING") {
    // One owner at a time, so that the wait below sees the new one.
    end();
    auto options = tool_options("xclip", {"-selection", "clipboard", "-t", target, "-i"}, display_);
    ASSERT_TRUE(options);
    options->stdin_target = platform::StdioTarget::pipe();
    auto started = platform::start_process(*options);
    ASSERT_TRUE(started);
    // A tool that ended early fails the write (EPIPE).
    ASSERT_TRUE(quelby::testing::write_all_without_sigpipe(started->stdin_pipe(), text));
    started->close_stdin();
    owners_.push_back(std::move(*started));
    const bool offered = quelby::testing::eventually(
        [&] {
          auto out = run_tool("xclip", {"-selection", "clipboard", "-t", target, "-o"}, display_);
          return out && *out == text;
        },
        quelby::testing::eventually_limit, std::chrono::milliseconds(50));
    if (!offered) FAIL() << "xclip never offered the text";
  }
  // What the clipboard's owner hands out now, as another program reads it (a program that a loaded
  // machine may start slowly: bounded generously).
  std::string text() {
    auto out = run_tool("xclip", {"-selection", "clipboard", "-o"}, display_, quelby::testing::eventually_limit);
    return out ? *out : "<" + out.error() + ">";
  }
  void end() {
    for (auto& p : owners_) {
      (void)p.kill();
      (void)p.wait();
    }
    owners_.clear();
  }

 private:
  std::string display_;
  std::vector<platform::Process> owners_;
};

}  // namespace quelby::publisher::testing
