// Failures of the daemon: a lower-case text that wraps its cause after ": ", and the kind of a
// controller answer, which stays recognisable through every wrapping (a caller tests the chain for
// "node is revoked" by kind, never by text).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quelby::sorvaned {

enum class ErrorKind {
  none,
  invalid_request,
  authentication_failed,
  revoked,
  not_found,
  already_exists,
  credential_used,
  credential_expired,
  // A local resource (a port) another process holds; trying again later may succeed.
  resource_busy,
  // The overlay engine itself refused an engine file.
  engine_refused,
  // The overlay engine ran on an engine file and ended without judging it (ended by a signal, past
  // its bounds, without a reason, or on a failure of the machine it names): the same file may pass
  // the next time, or be what makes the engine fail each time.
  engine_unjudged,
  // An enrolment answer the daemon's own checks refuse: it can never be installed.
  answer_refused,
  // A node file that was read but holds no record of this build (cut short, empty, another shape).
  torn_file,
  // A kept enrolment answer whose key no longer reads: it can never be installed, a new grant is
  // needed.
  lost_key,
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::none;
};

inline Error make_error(std::string text) { return Error{std::move(text), ErrorKind::none}; }
// "<context>: <cause>", keeping the cause's kind.
inline Error wrap(std::string_view context, const Error& cause) {
  return Error{std::string(context) + ": " + cause.text, cause.kind};
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(make_error(std::move(text))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// %q of the failure texts: the value in double quotes with escapes.
std::string quoted(std::string_view text);
// A std::string argument takes this one, not std::quoted, which argument-dependent lookup finds
// wherever <iomanip> is included.
inline std::string quoted(const std::string& text) { return quoted(std::string_view(text)); }
inline std::string quoted(const char* text) { return quoted(std::string_view(text)); }

}  // namespace quelby::sorvaned
