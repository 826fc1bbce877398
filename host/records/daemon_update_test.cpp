/*
 * Pins the JSON forms of the daemon update failure: the indented file text, the one-line event
 * text, and a reader that takes an object or a positional array. One shared coded failure feeds
 * both writer tests and the round trip, while the table tests hand literal documents to the
 * parser. Written texts are compared whole, so member order, spacing and the file's final newline
 * are part of the contract.
 */
#include "host/records/daemon_update.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quelby::records {
namespace {

using foundation::NativeError;
using ::testing::HasSubstr;

// Nests one coded error inside another, so the tests meet both kinds of parameter: plain text for
// {path} and a code with its own text for {error}. Filling the template gives the detail "Could
// not install C:\k2k: denied".
DaemonUpdateFailure coded_failure() {
  auto message = NativeError::coded("native.daemon_update.install_failed", "Could not install {path}: {error}",
                                    {{"path", NativeError::plain("C:\\k2k")},
                                     {"error", NativeError::coded("native.io.denied", "denied")}});
  return DaemonUpdateFailure::from_message("rev-9", message, 1700000000, "C:\\logs\\daemon.log");
}

TEST(DaemonUpdateFailure, WritesTheFileForm) {
  auto failure = coded_failure();
  // Parameters come out in key order, "error" before "path", although they were given the other
  // way round. A plain parameter is written as a bare string, a coded one as an object with its
  // code, params and text.
  EXPECT_EQ(daemon_update_failure_to_json(failure),
            "{\n"
            "  \"revision\": \"rev-9\",\n"
            "  \"detail\": \"Could not install C:\\\\k2k: denied\",\n"
            "  \"detailCode\": \"native.daemon_update.install_failed\",\n"
            "  \"detailParams\": {\n"
            "    \"error\": {\n"
            "      \"code\": \"native.io.denied\",\n"
            "      \"params\": {},\n"
            "      \"text\": \"denied\"\n"
            "    },\n"
            "    \"path\": \"C:\\\\k2k\"\n"
            "  },\n"
            "  \"occurredAt\": 1700000000,\n"
            "  \"logPath\": \"C:\\\\logs\\\\daemon.log\"\n"
            "}\n");
  // With no code, both detailCode and detailParams are left out instead of being written as null
  // or {}. A zero occurredAt is still written.
  DaemonUpdateFailure plain{"r", "failed", std::nullopt, {}, 0, "l"};
  EXPECT_EQ(daemon_update_failure_to_json(plain),
            "{\n  \"revision\": \"r\",\n  \"detail\": \"failed\",\n  \"occurredAt\": 0,\n  \"logPath\": \"l\"\n}\n");
}

TEST(DaemonUpdateFailure, WritesTheEventWithRetryingLast) {
  DaemonUpdateFailedEvent event{coded_failure(), true};
  EXPECT_EQ(daemon_update_failed_event_to_json(event),
            R"({"revision":"rev-9","detail":"Could not install C:\\k2k: denied",)"
            R"("detailCode":"native.daemon_update.install_failed",)"
            R"("detailParams":{"error":{"code":"native.io.denied","params":{},"text":"denied"},"path":"C:\\k2k"},)"
            R"("occurredAt":1700000000,"logPath":"C:\\logs\\daemon.log","retrying":true})");
  // A false retrying is written too, so a reader of the event finds the member in either case.
  event = {{"r", "failed", std::nullopt, {}, 3, "l"}, false};
  EXPECT_EQ(daemon_update_failed_event_to_json(event),
            R"({"revision":"r","detail":"failed","occurredAt":3,"logPath":"l","retrying":false})");
}

TEST(DaemonUpdateFailure, FileRoundTripsAndRebuildsTheMessage) {
  auto failure = coded_failure();
  auto back = parse_daemon_update_failure(daemon_update_failure_to_json(failure));
  // Stops the test here on a failed read, since the lines below dereference the result.
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, failure);
  // The file holds no message object; message() has to rebuild it from the saved code and
  // parameters.
  EXPECT_EQ(back->message().code, "native.daemon_update.install_failed");
  EXPECT_EQ(back->message().params.size(), 2u);
}

TEST(DaemonUpdateFailure, ReadsTheAcceptedForms) {
  // A null detailCode reads as none and a left-out detailParams as an empty map. The unknown key
  // "retrying" is skipped, so an event's text also reads as a failure. The array form takes its
  // values in the order the writer uses.
  const std::pair<const char*, DaemonUpdateFailure> cases[] = {
      {R"({"revision":"r","detail":"d","detailCode":null,"occurredAt":1,"logPath":"l","retrying":true})",
       {"r", "d", std::nullopt, {}, 1, "l"}},
      {R"(["r","d",null,{},2,"l"])", {"r", "d", std::nullopt, {}, 2, "l"}},
      {R"(["r","d","k",{"p":"x"},2,"l"])", {"r", "d", "k", {{"p", NativeError::plain("x")}}, 2, "l"}},
  };
  for (const auto& [input, expected] : cases) {
    auto failure = parse_daemon_update_failure(input);
    ASSERT_TRUE(failure) << input << ": " << failure.error();
    EXPECT_EQ(*failure, expected) << input;
  }
}

TEST(DaemonUpdateFailure, RefusesWhatTheRulesRefuse) {
  // The written form of a number counts: 1.0 is refused although its value is whole. Null is
  // refused for detailParams but accepted for detailCode, and an array needs exactly six elements.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"revision":"r","detail":"d","occurredAt":1})", "missing field `logPath`"},
      {R"({"detail":"d","occurredAt":1,"logPath":"l"})", "missing field `revision`"},
      {R"({"revision":"r","detail":"d","occurredAt":-1,"logPath":"l"})", "expected u64"},
      {R"({"revision":"r","detail":"d","occurredAt":1.0,"logPath":"l"})", "expected u64"},
      {R"({"revision":"r","revision":"r","detail":"d","occurredAt":1,"logPath":"l"})", "duplicate field `revision`"},
      {R"({"revision":"r","detail":"d","detailParams":null,"occurredAt":1,"logPath":"l"})", "invalid type"},
      {R"(["r","d",null,{}])", "invalid length 4, expected struct DaemonUpdateFailure with 6 elements"},
      {R"(["r","d",null,{},1,"l",true])", "invalid length 7, expected struct DaemonUpdateFailure with 6 elements"},
      {R"({"revision":"r","detail":"d","occurredAt":1,"logPath":"l"}{"revision":"r"})", ""},
      {R"(true)", "expected struct DaemonUpdateFailure"},
  };
  for (const auto& [input, message] : cases) {
    auto failure = parse_daemon_update_failure(input);
    ASSERT_FALSE(failure) << input;
    EXPECT_THAT(failure.error(), HasSubstr(message)) << input;
  }
}

}  // namespace
}  // namespace quelby::records
