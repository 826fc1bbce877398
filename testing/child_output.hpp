// What a child that a test started printed on its standard output, read as every read of another
// program's output is: within a deadline and a cap. A child that says more or takes longer than a
// test ever needs is a failure of the read, not a test that hangs or fills the memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/error.hpp"
#include "platform/process.hpp"
#include "testing/eventually.hpp"
#include "testing/sanitizer_waits.hpp"

namespace quelby::testing {

inline constexpr std::size_t child_output_cap = std::size_t{64} << 20;

// The whole output up to its end; an error (a timeout) when the cap or `limit` came first.
inline platform::OsResult<std::string> stdout_of(platform::Process& process,
                                                 std::chrono::milliseconds limit = eventually_limit,
                                                 std::size_t cap = child_output_cap) {
  auto read = process.read_stdout_to_end(cap, std::chrono::steady_clock::now() + sanitizer_scaled(limit));
  if (!read) return std::unexpected(read.error());
  if (!read->finished()) return std::unexpected(platform::os_error_from_code(platform::win_error::timeout));
  return std::move(read->text);
}

}  // namespace quelby::testing
