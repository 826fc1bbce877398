/*
 * Runs the status reader on real files: each test builds JSON text, the fixture writes it under
 * the test's root, and read_sorvane_status turns it into a record or an error. The built bodies
 * carry the mark of the test process itself, because a status without a running writer still reads
 * successfully but comes back disconnected. Tests of refusals compare code and message as one
 * string, while tests of accepted files look at the fields. The last test varies the writer mark
 * alone to separate the fields that are reset from those that stay.
 */
#include "host/clients/sorvane_status.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "platform/writer_mark.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/machine_root_fixture.hpp"

namespace quelby::clients {
namespace {

class SorvaneStatusTest : public testing::MachineRootTest {
 protected:
  // The same file name is used for each call, so a later text replaces the earlier one and a path
  // returned before then shows the new content. The temporary stream closes at the end of its
  // statement, so the bytes are on file before the path is returned. Binary mode keeps the byte
  // count exact, which the size cases depend on.
  std::filesystem::path write(const std::string& text) {
    auto path = root() / "status-under-test.json";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // "<ok>" says that the read succeeded, not that the network is connected: a status with a dead
  // writer gives it too.
  std::string error_of(const std::string& text) {
    auto status = read_sorvane_status(write(text));
    return status ? "<ok>" : status.error().code + ": " + status.error().message;
  }
};

// The mark of a writer that runs: the test process itself.
std::string running_writer() {
  return R"(,"writer":)" + platform::writer_mark_json(*platform::this_process_mark()).dump();
}

// The extra text goes last, right before the closing brace, so it has to start with a comma. The
// result always ends in "}", which the size test uses to insert padding.
std::string status_json(const std::string& extra = "", const std::string& address = "100.64.0.2",
                        const std::string& mode = "hybrid") {
  return R"({"schema_version":1,"backend":"sorvane","connected":true,"address":")" + address + R"(","mode":")" + mode +
         R"(","nebula_version":"1.10.3")" + running_writer() + extra + "}";
}

TEST_F(SorvaneStatusTest, Locations) {
  auto data = platform::known_folder_path(platform::KnownFolder::ProgramData);
  ASSERT_TRUE(data);
  EXPECT_EQ(sorvane_state_dir(), *data / "Quelby" / "Sorvane");
  EXPECT_EQ(sorvane_node_file_candidates(), std::vector<std::filesystem::path>{sorvane_state_dir() / "node.json"});
  {
    // The override lives in its own block so that it is gone before the default path is checked
    // below. The blank in the value shows that it is taken whole.
    testing::ScopedEnv env(sorvane_status_env, "/any where/x.json");
    EXPECT_EQ(sorvane_status_file_path(), "/any where/x.json");
  }
  EXPECT_EQ(sorvane_status_file_path(), sorvane_state_dir() / "status.json");
}

TEST_F(SorvaneStatusTest, OrderedChecks) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string invalid = "status_invalid: ";
  // Several rows break more than one rule, so the expected message also fixes the order of the
  // checks. 65537 blanks are no JSON either, yet the size is reported; schema 2 comes without a
  // nebula_version, yet the schema is reported.
  const Case cases[] = {
      {std::string(65537, ' '), invalid + "Sorvane status exceeded 64 KiB"},
      {status_json() + " x", ""},
      {R"({"schema_version":2,"backend":"sorvane","connected":true,"address":"1.2.3.4","mode":"hybrid"})",
       invalid + "Sorvane status uses an unsupported schema"},
      {R"({"schema_version":1,"backend":"Sorvane","connected":true,"address":"1.2.3.4","mode":"hybrid"})",
       invalid + "Sorvane status uses an unsupported schema"},
      {status_json("", "10.0.0.1/24"), invalid + "Sorvane status contains an invalid address"},
      {status_json("", "10.0.0.01"), invalid + "Sorvane status contains an invalid address"},
      {status_json("", "fd00::1"), invalid + "Sorvane status contains an invalid address"},
      {status_json("", "10.0.0.1", "Hybrid"), invalid + "Sorvane status contains an invalid mode"},
      {R"({"schema_version":1,"backend":"sorvane","connected":true,"address":"1.2.3.4","mode":"hybrid"})",
       invalid + "Sorvane status does not report the approved Nebula runtime"},
      {status_json(R"(,"path":"relay")"), invalid + "Sorvane status contains an invalid path"},
      {status_json(R"(,"path":"quelby-relay")", "1.2.3.4", "local-only"),
       invalid + "Local-only Sorvane status reported a prohibited cloud relay"},
      {status_json(R"(,"path":"quelby-relay")"), "<ok>"},
      {status_json("", "1.2.3.4", "local-only"), "<ok>"},
  };
  for (const auto& c : cases) {
    std::string got = error_of(c.text);
    // An empty expected error stands for a parse failure, whose tail is the parser's own wording,
    // so just the start is compared.
    if (c.error.empty()) {
      EXPECT_TRUE(got.starts_with(invalid + "Sorvane status is invalid: ")) << got;
    }
    else
      EXPECT_EQ(got, c.error) << c.text.substr(0, 200);
  }
  // 256 is one more than an unsigned byte holds. It is expected to fail as an unreadable record,
  // unlike 2, which is read and then refused as an unsupported schema.
  std::string schema256 = error_of(R"({"schema_version":256,"backend":"sorvane","connected":true,"address":"1.2.3.4","mode":"hybrid"})");
  EXPECT_TRUE(schema256.starts_with(invalid + "Sorvane status is invalid: ")) << schema256;
  // A file that isn't there has its own code, so callers can tell it from one with bad content.
  auto missing = read_sorvane_status(root() / "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "status_unavailable");
  EXPECT_TRUE(missing.error().message.starts_with("Sorvane status is unavailable: "));
}

TEST_F(SorvaneStatusTest, ExactlyTheCapIsReadAndFillsTheRecord) {
  std::string body = status_json(R"(,"peer_paths":[{},{}],"relay_id":"r1")");
  // Blanks before the closing brace are legal JSON, so the text grows without changing its
  // meaning. A body of 300 bytes loses its brace and gains 65236 blanks and a brace: 299 + 65237 =
  // 65536.
  body.replace(body.size() - 1, 1, std::string(65536 - body.size(), ' ') + "}");
  ASSERT_EQ(body.size(), 65536u);
  auto status = read_sorvane_status(write(body));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->installed && status->configured && status->connected);
  EXPECT_EQ(status->ip, "100.64.0.2");
  EXPECT_EQ(status->peer_count, 2u);
  EXPECT_EQ(status->relay_id, "r1");
  EXPECT_EQ(status->engine_version, "1.10.3");
  EXPECT_EQ(status->detail_code, records::PrivateNetworkDetailCode::connected);
  EXPECT_EQ(status->detail, "Connected and managed automatically by Quelby Sorvane.");

  std::string idle = status_json();
  // 16 is the length of "connected":true with its quotes. The writer mark still names this running
  // process, so not_ready below comes from the file's own value and not from the liveness check.
  idle.replace(idle.find("\"connected\":true"), 16, "\"connected\":false");
  status = read_sorvane_status(write(idle));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->detail_code, records::PrivateNetworkDetailCode::not_ready);
  EXPECT_EQ(status->peer_count, 0u);
  EXPECT_TRUE(status->installed && status->configured);
}

// A status is live only while the process that wrote it runs in this start of the computer: a
// daemon killed, crashed or from before a restart left history, never "connected".
TEST_F(SorvaneStatusTest, AStatusWhoseWriterIsGoneIsNotConnected) {
  const auto self = *platform::this_process_mark();
  platform::ProcessOptions options;
  options.program = "/bin/true";
  auto ended = platform::start_process(options);
  ASSERT_TRUE(ended);
  const pid_t gone = ended->pid();
  // The process must have ended before its id is used, or the case for an ended process could find
  // it running.
  ASSERT_TRUE(quelby::testing::ended_within(*ended, "/bin/true"));
  // Everything here claims a working connection, so each field that the reader resets for a dead
  // writer visibly changes.
  auto with = [&](const std::string& writer) {
    return R"({"schema_version":1,"backend":"sorvane","connected":true,"address":"100.64.0.2","mode":"hybrid",)"
           R"("nebula_version":"1.10.3","path":"direct","controller_ready":true,"lighthouse_ready":true,)"
           R"("peer_paths":[{}],"relay_id":"r1")" +
           writer + "}";
  };
  auto mark = [&](platform::WriterMark m) { return R"(,"writer":)" + platform::writer_mark_json(m).dump(); };
  // The reading process's own mark with one thing changed.
  auto changed = [&](const std::function<void(platform::WriterMark&)>& change) {
    // Starting from a copy of a mark known to be live means that a case can fail the liveness
    // check just through what it changes.
    platform::WriterMark m = self;
    change(m);
    return mark(m);
  };
  struct Case {
    std::string name, writer;
    bool live;
  };
  const Case cases[] = {
      {"the reading process's own", mark(self), true},
      {"none", "", false},
      {"not an object", R"(,"writer":"me")", false},
      {"an ended process", changed([&](platform::WriterMark& m) { m.pid = gone; }), false},
      {"another start of the computer",
       changed([](platform::WriterMark& m) { m.computer_start = "0000-before-the-restart"; }), false},
      {"a later process with the same id", changed([](platform::WriterMark& m) {
         // The process id stays that of a running process, so the start time alone has to give the
         // difference away. The tick count is optional and is moved along when present, so neither
         // value still matches.
         ++m.process_start;
         if (m.process_start_ticks) ++*m.process_start_ticks;
       }),
       false},
  };
  for (const auto& c : cases) {
    auto status = read_sorvane_status(write(with(c.writer)));
    // A missing, malformed or outdated mark must not turn the read into an error; it merely takes
    // the connection away.
    ASSERT_TRUE(status) << c.name << ": " << status.error().message;
    EXPECT_EQ(status->connected, c.live) << c.name;
    EXPECT_EQ(status->detail_code, c.live ? records::PrivateNetworkDetailCode::connected
                                          : records::PrivateNetworkDetailCode::not_ready)
        << c.name;
    EXPECT_EQ(status->path, c.live ? "direct" : "disconnected") << c.name;
    EXPECT_EQ(status->peer_count, c.live ? 1u : 0u) << c.name;
    EXPECT_EQ(status->lighthouse_ready, c.live) << c.name;
    EXPECT_EQ(status->controller_ready, c.live) << c.name;
    EXPECT_EQ(status->relay_id.has_value(), c.live) << c.name;
    // What the node is stays shown.
    EXPECT_EQ(status->ip, "100.64.0.2") << c.name;
    EXPECT_EQ(status->engine_version, "1.10.3") << c.name;
  }
}

}  // namespace
}  // namespace quelby::clients
