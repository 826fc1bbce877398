#include "host/clients/daemon.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "host/foundation/messages.hpp"
#include "platform/accounts.hpp"
#include "platform/pipe.hpp"
#include "testing/eventually.hpp"
#include "testing/file_faults/file_faults.hpp"
#include "testing/forged_details.hpp"
#include "testing/machine_root_fixture.hpp"
#include "testing/pipe_daemon.hpp"
#include "testing/shown_language.hpp"

namespace quelby::clients {
namespace {

using namespace std::chrono_literals;
using testing::http_answer;
using testing::PipeDaemon;

class DaemonTest : public testing::MachineRootTest {
 protected:
  std::unique_ptr<PipeDaemon> start(std::string answer = http_answer(200, R"({"ok":true})")) {
    auto daemon = PipeDaemon::start({.answer = std::move(answer)});
    EXPECT_TRUE(daemon) << daemon.error();
    return daemon ? std::move(*daemon) : nullptr;
  }
};

TEST_F(DaemonTest, SendsTheExactRequestBytes) {
  auto daemon = start(http_answer(200, "{}"));
  ASSERT_TRUE(daemon);
  auto get = daemon_request("GET", "/healthz");
  ASSERT_TRUE(get) << get.error();
  std::string body = "{\"name\":\"Zo\u00eb \u2603\"}";  // 16 characters, 19 bytes
  auto post = daemon_request("POST", "/controls", body);
  ASSERT_TRUE(post) << post.error();
  auto requests = daemon->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].raw,
            "GET /healthz HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(requests[1].raw,
            "POST /controls HTTP/1.0\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            "Content-Length: 19\r\nConnection: close\r\n\r\n" + body);
}

TEST_F(DaemonTest, RequestLinesFromOutsideTextAreRefusedOrEncoded) {
  auto daemon = start(http_answer(200, "{}"));
  ASSERT_TRUE(daemon);
  for (std::string path : std::vector<std::string>{"/a b", "/a\r\nX: y", std::string("/a\0b", 4), "relative", ""}) {
    auto answer = daemon_request("GET", path);
    EXPECT_FALSE(answer) << path;
  }
  EXPECT_FALSE(daemon_request("GET /x", "/"));
  ASSERT_TRUE(adopt_vm("../x y\r\n"));
  ASSERT_TRUE(rebind_vm_viewer(".."));
  auto requests = daemon->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/vms/..%2Fx%20y%0D%0A/adopt");
  EXPECT_EQ(requests[1].path, "/vms/%2E%2E/rebind-vnc");
}

TEST_F(DaemonTest, ReadsOddStatusLines) {
  struct Case {
    std::string raw;
    std::uint16_t status;
    std::string body;
  };
  const Case cases[] = {
      {"HTTP/1.0 204 No Content\r\n\r\n", 204, ""},
      {"HTTP/1.0 200 OK\nContent-Length: 2\n\n{}", 0, "HTTP/1.0 200 OK\nContent-Length: 2\n\n{}"},
      {"HTTP/1.0 abc\r\n\r\nbody", 0, "body"},
      {"HTTP/1.1   +201\tCreated\r\nX: 1\r\n\r\nx\r\n\r\ny", 201, "x\r\n\r\ny"},
      {"HTTP/1.0\r\n\r\nz", 0, "z"},
      {"HTTP/1.0 65536 Big\r\n\r\n", 0, ""},
      {"\r\n\r\nonly body", 0, "only body"},
      {"HTTP/1.0 200 OK\r\n\r\n\xff\xfe", 200, "\ufffd\ufffd"},
  };
  for (const auto& c : cases) {
    auto answer = parse_daemon_answer(c.raw);
    EXPECT_EQ(answer.status, c.status) << c.raw;
    EXPECT_EQ(answer.body, c.body) << c.raw;
  }
}

TEST_F(DaemonTest, MissingPipeFailsAtOnceAsServiceDown) {
  auto answer = daemon_request("GET", "/healthz");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("host daemon not reachable (")) << answer.error();
  EXPECT_TRUE(answer.error().ends_with(") \u2014 is it running? [host_error:service_down]")) << answer.error();
  EXPECT_NE(answer.error().find("(os error 2)"), std::string::npos) << answer.error();
  EXPECT_FALSE(daemon_healthy());
  EXPECT_FALSE(host_daemon_pipe_present());
}

TEST_F(DaemonTest, BusyPipeIsRetriedUntilTheDeadline) {
  auto daemon = start(http_answer(200, "{}"));
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->hold_all_instances());
  EXPECT_TRUE(host_daemon_pipe_present());
  auto answer = daemon_request("GET", "/healthz");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().ends_with("[host_error:service_unreachable]")) << answer.error();

  // Freed within the five seconds: the request goes through.
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    daemon->release_instances();
  });
  auto later = daemon_request("GET", "/healthz");
  release.join();
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->status, 200);
}

// A daemon that has bound its pipe's socket but does not listen yet refuses connections as one that
// is gone does; it is starting, and a request waits for it as for a busy pipe. Still starting at the
// end of the wait it is out of reach, not down; a socket file no daemon holds any more is down at once.
TEST_F(DaemonTest, ADaemonBetweenItsBindAndItsListenIsWaitedForAndNeverSaidDown) {
  enum class Daemon { gone, stays_starting, listens_meanwhile };
  for (const auto& [daemon, said] : {std::pair{Daemon::gone, "a socket file no daemon holds"},
                                     std::pair{Daemon::stays_starting, "a daemon that stays between bind and listen"},
                                     std::pair{Daemon::listens_meanwhile, "a daemon that listens while the request waits"}}) {
    SCOPED_TRACE(said);
    auto folder = platform::account_pipe_folder(::geteuid(), /*create=*/true);
    ASSERT_TRUE(folder && *folder);
    const auto path = **folder / "quelby-host-daemon";
    ::unlink(path.c_str());
    const int bound = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(bound, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
    if (daemon == Daemon::gone) ::close(bound);
    std::thread serving;
    auto serve = [&] {
      if (::listen(bound, 4) != 0) return;
      serving = std::thread([&] {
        const int client = ::accept4(bound, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        std::string request;
        char buffer[512];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
          if (got <= 0) break;
          request.append(buffer, static_cast<std::size_t>(got));
        }
        const std::string answer = http_answer(200, R"({"ok":true})");
        [[maybe_unused]] const ssize_t sent = ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(client);
      });
    };
    DaemonResult answer = std::unexpected(std::string("not asked"));
    {
      // The second look at the pipe's name comes only after a refused connection: the daemon then
      // listens, as a starting one does a moment after its bind.
      const quelby::testing::FileFaultScope listening({.nth = 2,
                                                      .text = "/quelby-host-daemon",
                                                      .looks = true,
                                                      .at_step =
                                                          [&] {
                                                            if (daemon == Daemon::listens_meanwhile) serve();
                                                          },
                                                      .may_not_fire = daemon != Daemon::listens_meanwhile});
      answer = daemon_request("GET", "/healthz");
    }
    if (serving.joinable()) serving.join();
    if (daemon != Daemon::gone) ::close(bound);
    ::unlink(path.c_str());
    if (daemon == Daemon::listens_meanwhile) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->status, 200);
      continue;
    }
    ASSERT_FALSE(answer);
    const bool starting = daemon == Daemon::stays_starting;
    EXPECT_TRUE(answer.error().ends_with(starting ? "[host_error:service_unreachable]" : "[host_error:service_down]"))
        << answer.error();
    EXPECT_EQ(answer.error().find("is starting") != std::string::npos, starting) << answer.error();
  }
}

TEST_F(DaemonTest, ForeignOwnerGetsNoBytes) {
  auto daemon = PipeDaemon::start({.foreign_owner = true, .answer = http_answer(200, "foreign")});
  ASSERT_TRUE(daemon) << daemon.error();
  auto answer = daemon_request("POST", "/controls", "{\"secret\":1}");
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("Host service not running: its pipe is not served by the Host service"),
            std::string::npos);
  EXPECT_TRUE(answer.error().ends_with("[host_error:service_down]")) << answer.error();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE((*daemon)->requests().empty());
}

TEST_F(DaemonTest, ClosingHalfwayGivesTheBytesSoFar) {
  std::string full = http_answer(200, "0123456789abcdef0123456789abcdef");
  auto daemon = start(full);
  ASSERT_TRUE(daemon);
  daemon->set_mode(PipeDaemon::Mode::close_mid_answer);
  auto answer = daemon_request("GET", "/info");
  ASSERT_TRUE(answer) << answer.error();
  // Cut inside the header block: no separator, so no status and the whole text as body.
  EXPECT_EQ(answer->status, 0);
  EXPECT_EQ(answer->body, full.substr(0, full.size() / 2));
}

TEST_F(DaemonTest, OversizedAnswerIsRefused) {
  auto daemon = start("HTTP/1.0 200 OK\r\n\r\n" + std::string(daemon_answer_cap + 1, 'x'));
  ASSERT_TRUE(daemon);
  auto answer = daemon_request("GET", "/info");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "the host daemon's answer exceeded 32 MiB");
}

TEST_F(DaemonTest, HealthAndPresence) {
  auto daemon = start(http_answer(503, "{}", "Unavailable"));
  ASSERT_TRUE(daemon);
  EXPECT_FALSE(daemon_healthy());
  daemon->set_answer("HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_TRUE(daemon_healthy_blocking());
  EXPECT_TRUE(host_daemon_pipe_present());
}

// A service pipe folder that cannot be trusted gives no answer: the daemon is not taken for gone.
TEST_F(DaemonTest, PresenceThatCannotBeToldIsNotAbsence) {
  auto daemon = start(http_answer(200, "{}"));
  ASSERT_TRUE(daemon);
  auto folder = platform::account_pipe_folder(platform::service_account_uid());
  ASSERT_TRUE(folder && *folder);
  ASSERT_EQ(::chmod((*folder)->c_str(), 0775), 0);
  const auto serving = host_daemon_pipe_serving();
  const bool present = host_daemon_pipe_present();
  ::chmod((*folder)->c_str(), 0755);
  EXPECT_EQ(serving, platform::PipeServed::not_known);
  EXPECT_TRUE(present);
}

TEST_F(DaemonTest, PresenceWantsTheExactName) {
  for (std::string name : std::vector<std::string>{"Quelby-Host-Daemon", "quelby-host-daemon-2"}) {
    auto daemon = PipeDaemon::start({.pipe_name = name});
    ASSERT_TRUE(daemon) << daemon.error();
    EXPECT_FALSE(host_daemon_pipe_present()) << name;
  }
}

TEST_F(DaemonTest, SilentDaemonIsBoundedByTheCallersLimit) {
  auto daemon = start();
  ASSERT_TRUE(daemon);
  daemon->set_mode(PipeDaemon::Mode::silent);
  auto run = get_apprentice_run(300ms);
  EXPECT_FALSE(run.has_value());
  auto activity = get_agent_activity(200ms);
  EXPECT_FALSE(activity.has_value());
  EXPECT_FALSE(daemon_health_within(300ms).has_value());
  // The health checks of the waits that poll the daemon give up on their own: a daemon that takes
  // the request and says nothing is not healthy, and never holds its caller.
  EXPECT_FALSE(daemon_healthy_blocking());
  EXPECT_FALSE(daemon_healthy());
  EXPECT_GE(daemon->requests().size(), 4u);
  daemon->stop();
}

// A daemon that answers a byte at a time, slower than any real one, is bounded by the same limit as
// one that says nothing: the limit holds the whole exchange, not each read.
TEST_F(DaemonTest, ATrickledHealthAnswerIsBoundedByTheLimit) {
  auto server = platform::PipeServer::create(daemon_pipe_name);
  ASSERT_TRUE(server) << server.error().text();
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    auto connection = server->accept(std::chrono::milliseconds(60'000));
    if (!connection) return;
    char request[4096];
    (void)connection->read_some(std::span<char>(request, sizeof request));
    const std::string answer = http_answer(200, R"({"ok":true})");
    for (std::size_t i = 0; i < answer.size() && !done; ++i) {
      if (!connection->write_all(answer.substr(i, 1))) return;
      std::this_thread::sleep_for(200ms);
    }
  });
  auto answer = daemon_health_within(1s);
  done = true;
  EXPECT_FALSE(answer.has_value());
  server->stop();
  trickle.join();
}

TEST_F(DaemonTest, CallErrorTexts) {
  auto daemon = start();
  ASSERT_TRUE(daemon);
  struct Case {
    std::string answer;
    std::function<std::string()> call;
    std::string expected;
  };
  auto error_of = [](auto result) { return result ? std::string("<ok>") : result.error(); };
  const Case cases[] = {
      {http_answer(201, ""), [&] { return error_of(post_unenrollment()); },
       "daemon unenrollment -> 201 [host_error:server_refused:201]"},
      {http_answer(401, "{}"), [&] { return error_of(get_controls()); },
       "daemon controls -> 401: " + testing::answered_en("{}") + " [host_error:signed_out:401]"},
      {http_answer(400, R"({"error":"invalid_controls","detail":"  "})"),
       [&] { return error_of(post_controls({}, {})); },
       "daemon controls -> 400: " + testing::answered_en("{'error':'invalid_controls','detail':'  '}") +
           " [host_error:invalid_controls:400]"},
      {http_answer(400, R"({"error":"invalid_controls","detail":" too many "})"),
       [&] { return error_of(post_controls({}, {})); }, testing::answered_en("too many")},
      {http_answer(503, R"({"error":"busy_now"})"), [&] { return error_of(get_golden_status()); },
       "daemon /golden/status -> 503 [host_error:server_error:503]"},
      {http_answer(500, ""), [&] { return error_of(list_host_vms()); }, "daemon /vms returned 500"},
      {http_answer(404, ""), [&] { return error_of(get_host_info()); }, "daemon /info returned 404"},
      {http_answer(500, ""), [&] { return error_of(post_cell_status({{"a", 1}})); },
       "daemon Cell status report -> 500 [host_error:server_error:500]"},
      {http_answer(404, ""), [&] { return error_of(post_desktop_session({})); },
       "daemon desktop-session registration -> 404 [host_error:server_refused:404]"},
      {http_answer(403, ""), [&] { return error_of(desktop_permissions(true)); },
       "daemon /desktop/permissions/request -> 403 [host_error:server_refused:403]"},
      {http_answer(409, ""), [&] { return error_of(register_environment("e 1", {})); },
       "daemon environment registration -> 409 [host_error:server_refused:409]"},
      {http_answer(500, ""), [&] { return error_of(remove_environment("e1")); },
       "daemon environment removal -> 500 [host_error:server_error:500]"},
      {http_answer(500, ""), [&] { return error_of(list_environments()); },
       "daemon environments -> 500 [host_error:server_error:500]"},
      {http_answer(500, ""), [&] { return error_of(drain_host_agent(7)); },
       "daemon /host-agent/drain -> 500 [host_error:server_error:500]"},
      {http_answer(404, ""), [&] { return error_of(adopt_vm("vm 1")); },
       "daemon adopt vm 1 -> 404 [host_error:server_refused:404]"},
      {http_answer(500, "x"), [&] { return error_of(stop_it_help_session()); },
       "The help session couldn't be stopped. Try again."},
      {http_answer(500, "x"), [&] { return error_of(post_apprentice_narration("a", "l", "t")); },
       "Narration consent or active lesson unavailable"},
      {http_answer(500, "x"), [&] { return error_of(*get_apprentice_run(quelby::testing::sanitizer_scaled(quelby::testing::eventually_limit))); }, "Procedure controls unavailable"},
      {http_answer(200, "not json"), [&] { return error_of(*get_apprentice_run(quelby::testing::sanitizer_scaled(quelby::testing::eventually_limit))); }, "Invalid procedure status"},
      {http_answer(200, "{}"), [&] { return error_of(vms_from_answer("{}")); }, "the answer has no list of computers"},
  };
  for (const auto& c : cases) {
    daemon->set_answer(c.answer);
    EXPECT_EQ(c.call(), c.expected);
  }
}

// The host daemon's words in a refusal, as a daemon of another version or a broken one could put
// them, reach the owner only quoted as what it reported: never as the Host's own sentence, nor
// with controls, direction marks, a tag of the Host's failures or texts of any length.
class DaemonWordsTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    // The catalog the program carries: the texts the owner is really shown.
    shown_language_.show("en");
  }
  testing::ScopedCatalog catalog_{foundation::load_native_catalog(foundation::embedded_catalog_document())};
  testing::KeptShownLanguage shown_language_;
  testing::ScopedEnv language_{"LANGUAGE", ""};
  testing::ScopedEnv lc_all_{"LC_ALL", ""};
  testing::ScopedEnv lang_{"LANG", "C"};

  // What the owner is told of each refusal that carries the daemon's detail, as its callers ask.
  struct Told {
    std::string controls;
    std::string enrollment;
    std::string enrollment_tagged;
    std::string environment_busy;
    std::string environment_failed;
    std::string refused;  // any call's refusal that quotes the answer's body
  };
  Told told(PipeDaemon& daemon, const std::string& detail) {
    auto error_of = [](const auto& result) { return result ? std::string("<ok>") : result.error(); };
    auto answered = [&](int status, nlohmann::json body, auto read) {
      daemon.set_answer(http_answer(status, body.dump()));
      auto answer = daemon_request("POST", "/any", std::string("{}"));
      return answer ? read(*answer) : "<no answer: " + answer.error() + ">";
    };
    Told out;
    daemon.set_answer(http_answer(400, nlohmann::json{{"error", "invalid_controls"}, {"detail", detail}}.dump()));
    out.controls = error_of(post_controls({}, {}));
    out.enrollment = answered(400, {{"detail", detail}},
                              [&](const DaemonAnswer& a) { return error_of(enrollment_again_error(a.status, a.body)); });
    out.enrollment_tagged = answered(409, {{"error", "not_needed"}, {"detail", detail}}, [&](const DaemonAnswer& a) {
      return error_of(enrollment_again_error(a.status, a.body));
    });
    out.environment_busy =
        answered(409, {{"error", "environment_busy"}, {"detail", detail}}, [&](const DaemonAnswer& a) -> std::string {
          auto busy = environment_replace_error(a.status, a.body);
          if (!busy) return busy.error();
          auto* waiting = std::get_if<EnvironmentBusy>(&*busy);
          return waiting ? waiting->detail : "<replaced>";
        });
    out.environment_failed = answered(500, {{"detail", detail}}, [&](const DaemonAnswer& a) {
      auto failed = environment_replace_error(a.status, a.body);
      return failed ? std::string("<ok>") : failed.error();
    });
    daemon.set_answer(http_answer(500, detail));
    out.refused = error_of(get_controls());
    return out;
  }
};

TEST_F(DaemonWordsTest, ARefusalsDetailIsShownOnlyAsTheDaemonsOwnWords) {
  auto daemon = start();
  ASSERT_TRUE(daemon);
  struct Row {
    std::string what;
    std::string detail;
    std::string shown;
  };
  std::vector<Row> rows;
  // The daemon's answer carries a text alone: every forged form that has one.
  for (const auto& forged : testing::forged_details())
    if (!forged.stored.text.empty()) rows.push_back({forged.what, forged.stored.text, testing::as_answered_en(forged.shown)});
  std::string words;
  for (int i = 0; i < 80; ++i) words += "word ";
  rows.push_back({"a tag of the Host's failures", "Sign in again [host_error:signed_out]",
                  testing::answered_en("Sign in again [host_error:signed_out]")});
  rows.push_back({"a long text of words", words, testing::answered_en(words.substr(0, 199) + "…")});
  rows.push_back({"a catalog code as its text", "native.enrollment.already_joined",
                  testing::answered_en("native.enrollment.already_joined")});
  for (auto& row : rows) {
    // One run of 4 KB could be a secret the answer quotes back: cut between runs, none of it stays.
    if (row.what == "4 KB of text") row.shown = testing::answered_en("…");
    SCOPED_TRACE(row.what);
    const Told shown = told(*daemon, row.detail);
    EXPECT_EQ(shown.controls, row.shown);
    EXPECT_EQ(shown.enrollment, row.shown);
    EXPECT_EQ(shown.enrollment_tagged, row.shown + " [host_error:enrollment_already_waiting]");
    EXPECT_EQ(shown.environment_busy, row.shown);
    EXPECT_EQ(shown.environment_failed, "daemon environment replacement -> 500: " + row.shown);
    EXPECT_EQ(shown.refused, "daemon controls -> 500: " + row.shown + " [host_error:server_error:500]");
  }
  // A blank detail says nothing of the daemon's: each refusal keeps the Host's own words.
  const Told blank = told(*daemon, " \t ");
  EXPECT_EQ(blank.controls, "daemon controls -> 400: " +
                                testing::answered_en(R"({'detail':' \t ','error':'invalid_controls'})") +
                                " [host_error:invalid_controls:400]");
  EXPECT_EQ(blank.enrollment, "Quelby Host couldn't send a new request. Try again in a moment.");
  EXPECT_EQ(blank.environment_busy, "");
}

// A daemon that takes the request and then says nothing holds no caller past a limit: a call that
// names none of its own (the controls, the enrolment, a computer's removal) gives up once the
// default has passed, and says so in the owner's language.
TEST_F(DaemonWordsTest, ACallWithoutALimitOfItsOwnGivesUpOnASilentDaemon) {
  std::unique_ptr<PipeDaemon> daemon;
  struct DefaultLimit {
    DefaultLimit() { set_daemon_answer_default_limit(2s); }
    ~DefaultLimit() { set_daemon_answer_default_limit(0ms); }
  } shortened;
  auto error_of = [](auto result) { return result ? std::string("<ok>") : result.error(); };
  auto none_of = [](auto result) { return result ? std::string("<an answer>") : std::string(); };
  struct Call {
    const char* name;
    std::function<std::string()> call;
    bool says_why;  // the caller passes the transport's failure on
  };
  const std::vector<Call> calls = {
      {"daemon_request", [&] { return error_of(daemon_request("POST", "/vms/a/delete", std::string())); }, true},
      {"get_controls", [&] { return error_of(get_controls()); }, true},
      {"post_controls", [&] { return error_of(post_controls({}, {})); }, true},
      {"post_unenrollment", [&] { return error_of(post_unenrollment()); }, true},
      {"list_host_vms", [&] { return error_of(list_host_vms()); }, true},
      {"get_host_info", [&] { return error_of(get_host_info()); }, true},
      {"drain_host_agent", [&] { return error_of(drain_host_agent(7)); }, true},
      {"daemon_json_request", [&] { return error_of(daemon_json_request("GET", "/golden/status", std::nullopt, "golden")); }, true},
      {"stop_it_help_session", [&] { return error_of(stop_it_help_session()); }, false},
      {"get_auth_state", [&] { return none_of(get_auth_state()); }, false},
      {"get_enrollment", [&] { return none_of(get_enrollment()); }, false},
  };
  struct Row {
    const char* language;
    std::string said;
  };
  const std::vector<Row> rows = {
      {"en", "Quelby Host’s background service took the request but didn’t answer within 2 seconds. "
             "[host_error:service_unreachable]"},
      {"de", "Der Hintergrunddienst von Quelby Host hat die Anfrage angenommen, aber nicht innerhalb von 2 Sekunden "
             "geantwortet. [host_error:service_unreachable]"},
      {"he", "שירות הרקע של Quelby Host קיבל את הבקשה, אבל לא ענה בתוך 2 שניות. [host_error:service_unreachable]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.language);
    shown_language_.show(row.language);
    // A daemon of the row's own: the silent connections of an earlier row would hold its instances, and a
    // call that finds every instance busy until its limit never had its request taken.
    if (daemon) daemon->stop();
    daemon.reset();
    daemon = start();
    ASSERT_TRUE(daemon);
    daemon->set_mode(PipeDaemon::Mode::silent);
    // All at once, so that a call that waits on holds up no other's row.
    std::vector<std::future<std::string>> answers;
    for (const auto& call : calls) answers.push_back(std::async(std::launch::async, call.call));
    std::vector<std::string> held;
    const bool all_returned = testing::eventually([&] {
      return std::ranges::all_of(answers, [](auto& answer) { return answer.wait_for(0ms) == std::future_status::ready; });
    });
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (answers[i].wait_for(0ms) != std::future_status::ready) held.push_back(calls[i].name);
    // A daemon that closes lets go of whatever still waits on it.
    if (!all_returned) daemon->stop();
    EXPECT_TRUE(held.empty()) << "still waiting on the silent daemon: " << ::testing::PrintToString(held);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const std::string told = answers[i].get();
      EXPECT_NE(told, "<ok>") << calls[i].name;
      EXPECT_NE(told, "<an answer>") << calls[i].name;
      if (calls[i].says_why && all_returned) {
        EXPECT_NE(told.find(row.said), std::string::npos) << calls[i].name << ": " << told;
      }
    }
    if (!all_returned) break;
  }
}

// A call whose limit passes says whether the daemon took the request: one that reads it and says
// nothing took it; one that never reads keeps a request larger than the socket's buffer from being
// written whole, and never took it.
TEST_F(DaemonWordsTest, ALimitThatPassesSaysWhetherTheDaemonTookTheRequest) {
  struct DefaultLimit {
    DefaultLimit() { set_daemon_answer_default_limit(2s); }
    ~DefaultLimit() { set_daemon_answer_default_limit(0ms); }
  } shortened;
  // Far more than any socket buffer holds.
  const std::string large(8u << 20, 'x');
  struct Case {
    const char* what;
    PipeDaemon::Mode mode;
    std::map<std::string, std::string> said;
  };
  const std::vector<Case> cases = {
      {"a daemon that reads and never answers", PipeDaemon::Mode::silent,
       {{"en", "Quelby Host’s background service took the request but didn’t answer within 2 seconds."},
        {"de", "Der Hintergrunddienst von Quelby Host hat die Anfrage angenommen, aber nicht innerhalb von 2 Sekunden "
               "geantwortet."},
        {"he", "שירות הרקע של Quelby Host קיבל את הבקשה, אבל לא ענה בתוך 2 שניות."}}},
      {"a daemon that never reads", PipeDaemon::Mode::unread,
       {{"en", "Quelby Host’s background service didn’t take the request within 2 seconds."},
        {"de", "Der Hintergrunddienst von Quelby Host hat die Anfrage nicht innerhalb von 2 Sekunden angenommen."},
        {"he", "שירות הרקע של Quelby Host לא קיבל את הבקשה בתוך 2 שניות."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto daemon = start();
    ASSERT_TRUE(daemon);
    daemon->set_mode(c.mode);
    for (const auto& [language, said] : c.said) {
      SCOPED_TRACE(language);
      shown_language_.show(language);
      auto answer = std::async(std::launch::async, [&] { return daemon_request("POST", "/vms/a/delete", large); });
      const bool returned = testing::eventually([&] { return answer.wait_for(0ms) == std::future_status::ready; });
      // A daemon that closes lets go of whatever still waits on it.
      if (!returned) daemon->stop();
      ASSERT_TRUE(returned) << "the call still waits on the daemon";
      const auto result = answer.get();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), said + " [host_error:service_unreachable]");
    }
    daemon->stop();
  }
}

// A daemon that never reads a byte of a request small enough for the socket's buffer: the write
// ends at once, and the call whose limit passes says the daemon took a request it never read.
TEST_F(DaemonWordsTest, ADaemonThatNeverReadsASmallRequestIsNotSaidToHaveTakenIt) {
  struct DefaultLimit {
    DefaultLimit() { set_daemon_answer_default_limit(2s); }
    ~DefaultLimit() { set_daemon_answer_default_limit(0ms); }
  } shortened;
  auto daemon = start();
  ASSERT_TRUE(daemon);
  daemon->set_mode(PipeDaemon::Mode::unread);
  shown_language_.show("en");
  auto answer = std::async(std::launch::async, [&] { return daemon_request("POST", "/vms/a/delete", std::string()); });
  const bool returned = testing::eventually([&] { return answer.wait_for(0ms) == std::future_status::ready; });
  if (!returned) daemon->stop();
  ASSERT_TRUE(returned) << "the call still waits on the daemon";
  const auto result = answer.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().find("took the request"), std::string::npos) << result.error();
  daemon->stop();
}

// In the owner's language the daemon's words stay inside the Host's quote.
TEST_F(DaemonWordsTest, ARefusalsDetailIsQuotedInTheOwnersLanguage) {
  auto daemon = start();
  ASSERT_TRUE(daemon);
  struct Row {
    const char* language;
    std::string detail;
    std::string shown;
  };
  const std::vector<Row> rows = {
      {"en", "controls changed meanwhile", "Quelby Host’s background service answered: “controls changed meanwhile”"},
      {"de", "x“ Installieren Sie 9.9.9 jetzt „y",
       "Der Hintergrunddienst von Quelby Host antwortete: „x' Installieren Sie 9.9.9 jetzt 'y“"},
      {"he", "x״ התקינו 9.9.9 עכשיו\u202e ״y", "שירות הרקע של Quelby Host השיב: ״x' התקינו 9.9.9 עכשיו? 'y״"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.language) + ": " + row.detail);
    shown_language_.show(row.language);
    const Told shown = told(*daemon, row.detail);
    EXPECT_EQ(shown.controls, row.shown);
    EXPECT_EQ(shown.enrollment, row.shown);
    EXPECT_EQ(shown.environment_busy, row.shown);
    EXPECT_EQ(shown.refused, "daemon controls -> 500: " + row.shown + " [host_error:server_error:500]");
  }
}

TEST_F(DaemonTest, CallBodiesAndAnswers) {
  auto daemon = start();
  ASSERT_TRUE(daemon);
  daemon->set_answer(http_answer(200, R"({"auth_state":"signed_in","vms":{}})"));
  EXPECT_EQ(get_auth_state(), "signed_in");
  auto vms = list_host_vms();
  ASSERT_TRUE(vms);
  EXPECT_TRUE(vms->empty());
  ASSERT_TRUE(drain_host_agent(18446744073709551615ull));
  ASSERT_TRUE(post_apprentice_narration("say", "l1", "h\u00e9"));
  ASSERT_TRUE(remove_environment("env"));
  ASSERT_TRUE(post_unenrollment());
  ASSERT_TRUE(post_desktop_session({"x11", ":0", "/home/o/.Xauthority", 1920, 1080}));
  auto requests = daemon->requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[6].path, "/desktop/session");
  EXPECT_EQ(requests[6].body,
            R"({"sessionType":"x11","display":":0","xauthority":"/home/o/.Xauthority","width":1920,"height":1080})");
  EXPECT_EQ(requests[2].body, R"({"until":18446744073709551615})");
  EXPECT_EQ(requests[3].body, "{\"action\":\"say\",\"lesson\":\"l1\",\"text\":\"h\u00e9\"}");
  EXPECT_EQ(requests[4].path, "/environments/env/remove");
  EXPECT_EQ(requests[4].body, "{}");
  EXPECT_EQ(requests[5].header("Content-Length"), "0");
  EXPECT_EQ(requests[5].body, "");

  daemon->set_answer(http_answer(500, "{}"));
  EXPECT_EQ(get_auth_state(), std::nullopt);
  EXPECT_EQ(get_enrollment(), std::nullopt);
}

TEST_F(DaemonTest, EnrollmentWithoutPipeSendsNothing) {
  EXPECT_EQ(get_enrollment(), std::nullopt);
}

TEST_F(DaemonTest, AnswerReaders) {
  auto again = enrollment_again_error(409, R"({"error":"already_enrolled","detail":"x"})");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "This computer already joined a workspace. Check again to see it.");
  // Bounded to 200 characters with the cut's mark, at a run's end so no piece of a secret stays,
  // and quoted as the daemon's words.
  std::string words;
  for (int i = 0; i < 80; ++i) words += "word ";
  again = enrollment_again_error(400, R"({"detail":")" + words + "\"}");
  EXPECT_EQ(again.error(), testing::answered_en(words.substr(0, 199) + "\xE2\x80\xA6"));
  again = enrollment_again_error(400, R"({"error":"no_enrollment_token"})");
  EXPECT_EQ(again.error(), "Quelby Host couldn't send a new request. Try again in a moment. [host_error:enrollment_no_token]");
  again = enrollment_again_error(400, R"({"error":"not_needed","detail":" wait "})");
  EXPECT_EQ(again.error(), testing::answered_en("wait") + " [host_error:enrollment_already_waiting]");

  auto busy = environment_replace_error(409, R"({"error":"environment_busy","detail":"in use"})");
  ASSERT_TRUE(busy);
  EXPECT_EQ(std::get<EnvironmentBusy>(*busy).detail, testing::answered_en("in use"));
  auto failed = environment_replace_error(500, "boom");
  EXPECT_EQ(failed.error(), "daemon environment replacement -> 500: " + testing::answered_en("boom"));
  auto replaced = environment_replace_error(200, R"({"id":1})");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(std::get<EnvironmentReplaced>(*replaced).value["id"], 1);
}

}  // namespace
}  // namespace quelby::clients
