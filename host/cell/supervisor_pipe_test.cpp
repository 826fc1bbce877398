/*
 * Tests both ends of the supervisor pipe: the request parser and answer bytes as plain functions,
 * then the listener, the client and the status fallback over real pipes. The pipe tests share a
 * fixture that gives the account's pipe name. Each plays one end itself, with a PipeDaemon that
 * sends canned answers or a thread that drips bytes, and runs the real code on the other. Since
 * they all use the same name, a test that needs two servers in turn must let the first go before
 * starting the second. Two tests need root to act as a second account and are skipped without it.
 */
#include "host/cell/supervisor_pipe.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "host/cell/supervisor_client.hpp"
#include "host/foundation/messages.hpp"
#include "host/cell/supervisor_for_tests.hpp"
#include "host/cell/supervisor_refresh.hpp"
#include "host/records/cell_home_fixture_for_tests.hpp"
#include "host/records/cell_supervisor_status.hpp"
#include "testing/bounded_wait.hpp"
#include "testing/eventually.hpp"
#include "testing/forged_details.hpp"
#include "testing/other_account.hpp"
#include "testing/pipe_daemon.hpp"
#include "testing/shown_language.hpp"

namespace quelby::cell {
namespace {

using namespace std::chrono_literals;

TEST(SupervisorRequestParsing, Table) {
  struct Case {
    std::string bytes;
    std::optional<SupervisorRequest> request;
  };
  // The second row shows that runs of blanks, tabs and bare line feeds all separate, and the third
  // that no line end is needed. The fifth holds a good request after an empty first line, yet is
  // refused: only the first line is looked at. The last has a byte that is not UTF-8.
  const Case cases[] = {
      {"GET /status HTTP/1.0\r\nHost: localhost\r\n\r\n", SupervisorRequest{"GET", "/status"}},
      {"POST  /drain\tHTTP/1.0\n\n", SupervisorRequest{"POST", "/drain"}},
      {"GET /status", SupervisorRequest{"GET", "/status"}},
      {"GET\r\n\r\n", std::nullopt},
      {"\r\nGET /status HTTP/1.0\r\n\r\n", std::nullopt},
      {"", std::nullopt},
      {std::string("GET /st\xff HTTP/1.0\r\n\r\n"), std::nullopt},
  };
  // The bytes are printed on a mismatch, as the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(parse_supervisor_request(c.bytes), c.request) << c.bytes;
}

TEST(SupervisorResponse, HeadAndBody) {
  records::CellSupervisorStatus status;
  status.schema = 1;
  status.state = "ready";
  // The expected length and body come from the same serializer the answer uses, so this test pins
  // the head and the joining, not the JSON itself.
  const std::string body = records::serialize_cell_supervisor_status(status);
  EXPECT_EQ(supervisor_response_bytes(200, status),
            "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body);
  // The reason words do not follow the code: only 200 has words of its own.
  EXPECT_TRUE(supervisor_response_bytes(503, status).starts_with("HTTP/1.0 503 Bad Request\r\n"));
  EXPECT_TRUE(supervisor_response_bytes(400, status).starts_with("HTTP/1.0 400 Bad Request\r\n"));
}

class SupervisorPipe : public records::test_support::CellHomeTest {
 protected:
  std::string pipe_name() { return *supervisor_pipe_name(); }
  // The PipeDaemon options take the base name, while the supervisor's functions take the full one.
  std::string base_name() { return *platform::pipe_base_name(pipe_name()); }
};

TEST_F(SupervisorPipe, OneServerPerAccountAndPresenceWithoutConnecting) {
  auto first = serve_supervisor_pipe(pipe_name());
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(supervisor_pipe_present(pipe_name()));
  // A name with the same prefix that nobody serves must not count as present.
  EXPECT_FALSE(supervisor_pipe_present(R"(\\.\pipe\quelby-cell-supervisor-S-1-5-21-0)"));
  auto none = accept_supervisor_connection(*first);
  // Two levels: the outer value says that accept did not fail, the inner one whether a client was
  // waiting.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);  // nobody connected, and the presence test made no connection
  // The first listener is still in scope and holds the name, so this second one must fail.
  auto second = serve_supervisor_pipe(pipe_name());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().text.starts_with("serve the Vizavuru Dizo supervisor pipe: ")) << second.error().text;
}

TEST_F(SupervisorPipe, NamesAnotherAccountTookFirstNeitherBlockNorPassForTheSupervisor) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second account needs root";
  testing::open_pipe_namespace_to_everyone(root());
  // The names are planted as the other account but for this account's uid, before any server of
  // this account exists, so the later serve has to cope with names already taken.
  ASSERT_TRUE(testing::plant_pipe_names(testing::other_account_uid, ::geteuid(), base_name()));
  testing::PipeDaemon::Options options;
  options.pipe_name = base_name();
  options.foreign_owner = true;
  auto foreign = testing::PipeDaemon::start(options);
  ASSERT_TRUE(foreign) << foreign.error();
  // Neither the planted names nor the other account's live server pass for a running supervisor.
  EXPECT_FALSE(supervisor_pipe_present(pipe_name()));
  EXPECT_FALSE(account_supervisor_pipe_present());

  // Serving must succeed although the foreign daemon is still running under the same base name.
  auto listener = serve_supervisor_pipe(pipe_name());
  ASSERT_TRUE(listener) << listener.error().text;
  EXPECT_TRUE(supervisor_pipe_present(pipe_name()));
  // The account's own client reaches its own supervisor.
  auto client = connect_supervisor_pipe(pipe_name(), test_support::wide_client_limits().connect);
  ASSERT_TRUE(client) << client.error().text();
  // An unreadable peer uid becomes 1, which cannot match: this test only gets here as uid 0.
  EXPECT_EQ(client->peer_uid().value_or(1), ::geteuid());
  // Assigning an empty server destroys the live one. Presence must end with it, even though the
  // foreign daemon still serves.
  listener->server = platform::PipeServer();
  EXPECT_FALSE(supervisor_pipe_present(pipe_name()));
  // Neither the presence checks nor the client's connection sent the foreign server a request.
  EXPECT_TRUE((*foreign)->requests().empty());
}

TEST_F(SupervisorPipe, ASlowClientCannotHoldTheServerPastItsLimit) {
  auto listener = serve_supervisor_pipe(pipe_name());
  ASSERT_TRUE(listener);
  std::atomic<int> sent{0};
  std::atomic<bool> stop{false};
  std::thread client([&] {
    auto connection = platform::connect_pipe(pipe_name(), quelby::testing::eventually_limit);
    if (!connection) return;
    // The head lacks the blank line that ends it, so the read can finish only by its limit or by
    // the connection closing.
    const std::string head = "GET /status HTTP/1.0\r\nHost: localhost\r\n";
    for (char c : head) {
      // Lets the test end the drip early rather than wait for all 39 bytes, which take 7.8 s.
      if (stop) break;
      if (!connection->write_all(std::string_view(&c, 1))) break;
      ++sent;
      std::this_thread::sleep_for(200ms);
    }
  });
  std::optional<platform::PipeConnection> connection;
  bool accept_failed = false;
  // Accept does not wait for a client, so it is polled until the thread has connected. A failure
  // ends the polling at once, to be reported apart from a client that never came.
  const bool connected = quelby::testing::eventually([&] {
    auto accepted = accept_supervisor_connection(*listener);
    if (!accepted) accept_failed = true;
    else if (*accepted) connection = std::move(**accepted);
    return accept_failed || connection.has_value();
  });
  ASSERT_FALSE(accept_failed);
  ASSERT_TRUE(connected);
  // Uses the default limit of 2 s, in which about ten bytes arrive at one per 200 ms.
  auto request = read_supervisor_request(*connection);
  // Read before the client is stopped, so the count is what had been sent when the server gave up.
  const int sent_when_done = sent;
  stop = true;
  // The thread works on locals of this test by reference, so it must end before they do.
  client.join();
  EXPECT_FALSE(request);
  // The head had 39 bytes to go at one per 200 ms; the server gave up long before.
  EXPECT_LT(sent_when_done, 20);
}

TEST_F(SupervisorPipe, ClientRefusesAPipeOfAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "serving as another account needs root";
  testing::PipeDaemon::Options options;
  options.pipe_name = base_name();
  options.foreign_owner = true;
  auto daemon = testing::PipeDaemon::start(options);
  ASSERT_TRUE(daemon) << daemon.error();
  // The daemon is live and would take a request, so the refusal can only come from the check of
  // who owns the pipe.
  auto answer = supervisor_request("GET", "/status", test_support::wide_client_limits());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "native.cell_supervisor.unreachable");
  EXPECT_EQ(answer.error().text,
            "Vizavuru Dizo supervisor is not reachable: the Vizavuru Dizo supervisor's pipe belongs to another account");
  {
    quelby::testing::ScopedShownLanguage german("de");
    // The same error object is shown in German although its text field is English: the wording
    // comes from the catalog, by the error's code.
    EXPECT_EQ(foundation::localized_text(answer.error()),
              "Der Supervisor von Vizavuru Dizo ist nicht erreichbar: die Pipe des Supervisors von Vizavuru Dizo "
              "gehört einem anderen Konto");
  }
  // The client refused before sending anything, so the foreign server learned nothing of the
  // request.
  EXPECT_TRUE((*daemon)->requests().empty());
}

TEST_F(SupervisorPipe, ClientAnswerChecks) {
  testing::PipeDaemon::Options options;
  options.pipe_name = base_name();
  auto daemon = testing::PipeDaemon::start(options);
  ASSERT_TRUE(daemon) << daemon.error();
  records::CellSupervisorStatus status;
  status.schema = 1;
  status.state = "ready";
  status.ready = true;
  status.detail = "English";
  const std::string body = records::serialize_cell_supervisor_status(status);

  struct Case {
    std::string raw;
    // No code means that the answer must be accepted.
    std::optional<std::string> code;
  };
  // The first row claims a length of 1 for a longer body and still passes, so the client does not
  // cut the body by Content-Length. A status line without reason words is rejected even with code
  // 200. The fourth row has no blank line between head and body, and the fifth has a good head
  // with a body that is not UTF-8.
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n" + body, std::nullopt},
      {"HTTP/1.0 200\r\n\r\n" + body, "native.cell_supervisor.rejected"},
      {"HTTP/1.0 503 Bad Request\r\n\r\n" + body, "native.cell_supervisor.rejected"},
      {"HTTP/1.0 200 OK\r\n" + body, "native.cell_supervisor.invalid_response"},
      {"HTTP/1.0 200 OK\r\n\r\n\xff", "native.cell_supervisor.response_not_utf8"},
  };
  for (const auto& c : cases) {
    (*daemon)->set_answer(c.raw);
    auto answer = supervisor_request("GET", "/healthz", test_support::wide_client_limits());
    if (!c.code) {
      ASSERT_TRUE(answer) << answer.error().text;
      EXPECT_EQ(answer->state, "ready");
      continue;
    }
    ASSERT_FALSE(answer) << c.raw;
    EXPECT_EQ(answer.error().code, c.code) << c.raw;
  }
  (*daemon)->set_answer("HTTP/1.0 200 OK\r\n\r\nnot json");
  // Kept out of the table because this failure is told by the start of its text, not by a code.
  auto unparsed = supervisor_request("GET", "/status", test_support::wide_client_limits());
  ASSERT_FALSE(unparsed);
  EXPECT_TRUE(unparsed.error().text.starts_with("parse Vizavuru Dizo supervisor status: "));
  auto requests = (*daemon)->requests();
  ASSERT_FALSE(requests.empty());
  // The daemon keeps every request it got, so the last one is the /status request just made, not a
  // /healthz one from the table. Its bytes are pinned whole, with a Content-Length of 0 for the
  // missing body.
  EXPECT_EQ(requests.back().raw,
            "GET /status HTTP/1.0\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(SupervisorPipe, AModeChangeThatNeverConvergesTimesOut) {
  testing::PipeDaemon::Options options;
  options.pipe_name = base_name();
  records::CellSupervisorStatus stale;
  stale.schema = 1;
  stale.state = "ready";
  stale.ready = true;
  stale.updated_at = 5;  // long before the request
  // The same old answer is given to every request, so a mode change that waits for a newer status
  // never sees one.
  options.answer = "HTTP/1.0 200 OK\r\n\r\n" + records::serialize_cell_supervisor_status(stale);
  auto daemon = testing::PipeDaemon::start(options);
  ASSERT_TRUE(daemon) << daemon.error();
  // A status file that claims a fresh ready state does not count: only the supervisor's answer does.
  records::CellSupervisorStatus file_claim = stale;
  std::filesystem::create_directories(cells_root());
  ASSERT_TRUE(records::write_supervisor_status_file(file_claim));
  // The clock is manual, so the 75 s of waiting are counted in its list of sleeps.
  platform::ManualClock clock;
  auto changed = change_supervisor_mode("/drain", clock);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code, "native.cell_supervisor.mode_timeout");
  // 75 s at 250 ms each make 300 sleeps; a change to either value shows here.
  EXPECT_EQ(clock.sleeps().size(), 300u);  // every 250 ms for 75 s
  // The first request is the mode change itself; the later ones are the polls for its effect.
  EXPECT_EQ((*daemon)->requests().front().method, "POST");
  EXPECT_EQ((*daemon)->requests().front().path, "/drain");
}

TEST_F(SupervisorPipe, StatusFallsBackToTheStatusFile) {
  // With neither a pipe nor a file there is nothing to report.
  EXPECT_FALSE(read_supervisor_status(test_support::wide_client_limits()));
  records::CellSupervisorStatus status;
  status.schema = 1;
  // The state is "error" and not "ready", because a ready file without a live supervisor is
  // rewritten on reading, as a later test shows.
  status.state = "error";
  std::filesystem::create_directories(cells_root());
  ASSERT_TRUE(records::write_supervisor_status_file(status));
  auto read = read_supervisor_status(test_support::wide_client_limits());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->state, "error");
}

TEST_F(SupervisorPipe, ASupervisorAnsweringAByteAtATimeIsGivenOneLimitForTheWholeAnswer) {
  auto listener = serve_supervisor_pipe(pipe_name());
  ASSERT_TRUE(listener) << listener.error().text;
  std::atomic<bool> asked_ended = false;
  std::thread dripping([&] {
    auto connection = listener->server.accept(quelby::testing::eventually_limit);
    if (!connection) return;
    char request[512];
    (void)connection->read_some(std::span<char>(request, sizeof request));
    // The JSON string opened here is never closed: after the head only 'x' bytes follow, so the
    // answer stays incomplete however long the client reads.
    const std::string head = "HTTP/1.0 200 OK\r\n\r\n{\"schema\":1,\"pad\":\"";
    // Runs until the request has ended or the wait for it has run out; both set the flag.
    for (std::size_t i = 0; !asked_ended; ++i) {
      const char byte = i < head.size() ? head[i] : 'x';
      if (!connection->write_all(std::string_view(&byte, 1))) break;
      std::this_thread::sleep_for(100ms);
    }
  });
  // A read limit of seconds, many times the pause between bytes, rather than the program's ten.
  auto asked = std::async(std::launch::async, [&] {
    // In 2 s about twenty bytes arrive. A limit that started again with each read would never run
    // out, as the gaps are only 100 ms.
    auto answer = supervisor_request("GET", "/status", SupervisorClientLimits{.get = std::chrono::seconds(2)});
    asked_ended = true;
    return answer;
  });
  // A byte every 100 ms, each well within the limit of one read: a MiB of them would take a day.
  const bool ended = quelby::testing::eventually([&] { return asked_ended.load(); });
  // Before the request ends by itself, the dripping stops and the connection closes.
  asked_ended = true;
  // Joined before the request's result is looked at: the thread's connection closes as it ends,
  // which lets a request that is still reading finish instead of hanging the test.
  dripping.join();
  ASSERT_TRUE(ended) << "the request still read a minute later";
  // Waits with a bound, so that get below cannot block for good.
  ASSERT_TRUE(quelby::testing::future_ready_within(asked, "the status request's answer"));
  auto answer = asked.get();

  ASSERT_FALSE(answer);
  // The failure must be one of reading the answer, not of connecting or parsing.
  EXPECT_NE(answer.error().text.find("read Vizavuru Dizo supervisor response"), std::string::npos) << answer.error().text;
}

TEST_F(SupervisorPipe, TheStatusFileOfASupervisorThatIsGoneIsHistoryNeverReady) {
  // The last file of a supervisor killed while its Cell served.
  records::CellSupervisorStatus last;
  last.schema = 1;
  last.state = "ready";
  last.ready = true;
  last.child_pid = 4321;
  last.cell_id = "cell-1";
  last.runtime_release = "cell-2";
  std::filesystem::create_directories(cells_root());
  ASSERT_TRUE(records::write_supervisor_status_file(last));
  // No pipe is served at this point, so the file is read as that of a supervisor that is gone.
  auto read = read_supervisor_status(test_support::wide_client_limits());
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->ready);
  EXPECT_EQ(read->state, "error");
  // The pid may belong to another process by now, so it is not passed on.
  EXPECT_FALSE(read->child_pid);
  // The reader puts this code in place of what the file says; the detail texts below are the words
  // for it.
  EXPECT_EQ(read->detail_code, "native.cell_supervisor.unreachable");
  EXPECT_EQ(read->runtime_release, "cell-2") << "what the file tells of the past stays";
  // The owner is told why in their language, every word of it.
  const std::pair<const char*, const char*> told[] = {
      {"en", "Vizavuru Dizo supervisor is not reachable: no Vizavuru Dizo supervisor is running"},
      {"de", "Der Supervisor von Vizavuru Dizo ist nicht erreichbar: Es läuft kein Supervisor von Vizavuru Dizo"},
      {"he", "אין גישה לרכיב הפיקוח של Vizavuru Dizo: לא פועל רכיב פיקוח של Vizavuru Dizo"},
  };
  // The file is read again under each language, as the detail is worded when the status is read.
  for (const auto& [language, text] : told) {
    quelby::testing::ScopedShownLanguage shown_language(language);
    auto shown = read_supervisor_status(test_support::wide_client_limits());
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->detail, text) << language;
  }
  // While a supervisor of the account serves its pipe the file is its own: a refused request
  // falls back to it as it stands.
  auto supervisor = test_support::serve_refusing_supervisor();
  ASSERT_TRUE(supervisor);
  read = read_supervisor_status(test_support::wide_client_limits());
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->ready);
  // The same file that lost its pid above now keeps it; only the served pipe differs.
  EXPECT_EQ(read->child_pid, 4321u);
}

// The supervisor's answer and its status file are another program's writing: a detail in either is
// shown only as the supervisor's coded words rebuilt from the catalog, or quoted as what it
// reported, cleaned and cut; a real failure it stored keeps its words.
TEST_F(SupervisorPipe, ADetailOfItsAnswerOrFileIsShownOnlyAsTheSupervisorsOwnWords) {
  auto cases = testing::forged_details();
  // The forged cases are joined by a plain failure without a catalog code, which must come out as
  // quoted words that the supervisor reported.
  cases.push_back({"a failure of its own",
                   foundation::NativeError::plain("start the Vizavuru Dizo runtime: Permission denied (os error 13)"),
                   testing::reported_en("start the Vizavuru Dizo runtime: Permission denied (os error 13)")});
  std::filesystem::create_directories(cells_root());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    records::CellSupervisorStatus status;
    status.schema = 1;
    status.state = "error";
    status.detail = c.stored.text;
    status.detail_code = c.stored.code;
    for (const auto& [name, param] : c.stored.params) status.detail_params.emplace(name, param);
    {
      // The daemon lives in this inner block, so its pipe is gone before the refusing supervisor
      // below takes the account's name.
      testing::PipeDaemon::Options options;
      options.pipe_name = base_name();
      options.answer = "HTTP/1.0 200 OK\r\n\r\n" + records::serialize_cell_supervisor_status(status);
      auto daemon = testing::PipeDaemon::start(options);
      ASSERT_TRUE(daemon) << daemon.error();
      auto answered = read_supervisor_status(test_support::wide_client_limits());
      ASSERT_TRUE(answered);
      EXPECT_EQ(answered->detail, c.shown) << "in its answer";
    }
    ASSERT_TRUE(records::write_supervisor_status_file(status));
    // Needed for the file half: without a served pipe the reader would replace the stored detail
    // with its "not reachable" words, and the check would not see the detail at all.
    auto supervisor = test_support::serve_refusing_supervisor();
    ASSERT_TRUE(supervisor);
    auto stored = read_supervisor_status(test_support::wide_client_limits());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->detail, c.shown) << "in its file";
  }
}

}  // namespace
}  // namespace quelby::cell
