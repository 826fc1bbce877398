// A guard over the tree: every function of the programs that reaches a loopback TCP port (a
// connect to 127.0.0.1, a URL of a local service) checks who holds the other end before it trusts
// or sends anything, since any account may take a local port while its service is down. A new one
// fails this test until it calls one of the owner checks of platform/local_listener.hpp (or a
// helper that does), or is listed below with the reason it needs none.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/source_lines.hpp"

namespace QUELBY_FILE_SCOPE {

namespace fs = std::filesystem;

// The calls that check the owner of a loopback socket, or hand the check on.
const std::vector<std::string> owner_checks = {
    "loopback_peer_is_own(",      "loopback_connection_is_own(", "loopback_listener_is_own(",
    "loopback_listener_is_held_by(", "loopback_client_is_own(",   "loopback_listener_owner(",
    "peer_is_own_cell",            "only_own_cell",               "cell_management_url(",
    "loopback_port_holder(",      "port_holder(",                "loopback_connection_server_look(",
    "connection_not_the_cell(",
};

bool holds(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Whether the function's code reaches a loopback TCP port: a connect on an address of this
// machine, or a request URL of a local service.
bool reaches_loopback(const std::string& code) {
  const bool tcp_connect = holds(code, "::connect(") && holds(code, "AF_INET") &&
                           (holds(code, "INADDR_LOOPBACK") || holds(code, "inet_pton(") || holds(code, "127.0.0.1"));
  const bool local_url = holds(code, "\"http://127.0.0.1") || (holds(code, "\"http://\" +") && holds(code, "bind_host"));
  return tcp_connect || local_url;
}

TEST(LoopbackOwnerChecks, EveryLoopbackProbeChecksWhoListens) {
  // "<file>:<function>" → why it needs no owner check of its own.
  const std::map<std::string, std::string> known = {
      {"host/packs/voice_supervisor.cpp:connect_loopback",
       "the connection's only caller, probe_voice_service, checks its peer before sending the token"},
      {"host/packs/voice_supervisor.cpp:start_child",
       "the Cell's address handed to the bundle in its environment; no request is made here"},
      {"host/packs/voice_files.cpp:install_voice_config", "the services' addresses written into the bundle's config"},
      {"host/care/narration.cpp:local_asr_url",
       "the recogniser's address only; the narration's request checks the connection's other end before "
       "anything is sent (refuse_foreign_service)"},
      {"host/clients/sign_in.cpp:redirect_address",
       "the sign-in callback's own listener; each accepted client is checked (loopback_client_is_own)"},
      {"host/computers/linux_image_init.cpp:port_answers",
       "a reachability look before ssh, which admits only the guest's pinned host key"},
      {"sorvaned/cmd/commands.cpp:load_client",
       "only whether plain http is admitted for the controller the administrator enrolled with; the "
       "client checks each connection's server end before a request leaves (check_loopback_owner)"},
  };
  const fs::path tree(QUELBY_TREE);
  const auto [found, unchecked] = quelby::testing::flagged_functions(
      tree, {"host", "platform", "sorvaned", "publisher", "it-helper", "panestream-helper"}, quelby::testing::top_level_functions,
      reaches_loopback, owner_checks);
  // An entry nothing needs any more goes too; one that checks too may stay (its address is handed on unasked).
  EXPECT_TRUE(quelby::testing::found_as_listed(unchecked, known, " reaches a loopback port without checking who holds it",
                                               " is listed but reaches no loopback port", found));
}

// The account alone does not tell the program the host started from another program of the same
// account that took its port first (the Cell runtime on the voice bundle's port, a leftover of an
// earlier run, a tool of the owner's): where the caller holds the program's job, the listener must
// be one of that job's. A function that settles for the account's listener fails this test until it
// asks for the job's (loopback_listener_is_held_by) or is listed with why it holds no job.
TEST(LoopbackOwnerChecks, AProbeOfAProgramTheHostRunsAsksForTheListenerOfItsJob) {
  const std::vector<std::string> account_checks = {"loopback_peer_is_own(",     "loopback_connection_is_own(",
                                                   "loopback_listener_is_own(", "loopback_listener_owner(",
                                                   "loopback_port_holder(",     "port_holder(",
                                                   "loopback_connection_server_look("};
  const std::map<std::string, std::string> known = {
      {"host/cell/cell_transfer.cpp:connection_not_the_cell",
       "the host's process talks to the Cell runtime, whose job another process (the supervisor) holds"},
      {"host/cell/cell_transfer.cpp:cell_management_url",
       "the host's process talks to the Cell runtime, whose job another process (the supervisor) holds"},
      {"host/cell/readiness_proof.cpp:request_cell_readiness_proof",
       "the host's process, outside the supervisor that holds the runtime's job"},
      {"host/care/narration.cpp:refuse_foreign_service",
       "the host's process talks to the voice bundle's speech service, whose job the supervisor holds"},
      {"sorvaned/internal/apiclient.cpp:check_loopback_owner", "the controller, a server the daemon does not start"},
      {"host/packs/voice_supervisor.cpp:start_child",
       "before the bundle runs, who holds one of its ports, another account or another program of this one "
       "(cell::port_holder, as the Cell's start asks it; the start then says so and starts nothing); the bundle "
       "itself is asked of its job's listener by the probe"},
      {"host/cell/cell_launch.cpp:port_holder",
       "the check before a start of who holds the port, another account or another program of this one (neither "
       "is the program about to start, which holds no socket yet); what the started program answers is asked of "
       "its job's listener by its probe"},
  };
  auto settles_for_the_account = [&](const std::string& code) {
    for (const auto& check : account_checks)
      if (holds(code, check)) return true;
    return false;
  };
  const fs::path tree(QUELBY_TREE);
  const auto [found, unchecked] = quelby::testing::flagged_functions(
      tree, {"host", "sorvaned", "publisher", "it-helper", "panestream-helper"}, quelby::testing::top_level_functions,
      settles_for_the_account, {"loopback_listener_is_held_by("});
  EXPECT_TRUE(quelby::testing::found_as_listed(unchecked, known,
                                               " takes any listener of the account for the program it runs",
                                               " is listed but asks no more"));
}

}  // namespace

namespace QUELBY_FILE_SCOPE {

// Whether another program (of another account, or of this one) holds a port before a start (the voice bundle's, the Cell
// runtime's) or before a secret goes there (the readiness proof) is judged by one function, so the
// starts say it alike and a fix reaches them all: a shipped function that asks who listens on a
// port itself, beside that one, fails this test until it asks the shared check instead.
TEST(LoopbackOwnerChecks, APortHeldByAnotherAccountIsJudgedByOneFunction) {
  auto asks_who_listens = [](const std::string& code) { return holds(code, "loopback_listener_owner(") || holds(code, "loopback_port_holder("); };
  const fs::path tree(QUELBY_TREE);
  const auto [found, unchecked] = quelby::testing::flagged_functions(
      tree, {"host", "sorvaned", "publisher", "it-helper", "panestream-helper"}, quelby::testing::top_level_functions,
      asks_who_listens, {});
  EXPECT_EQ(found, std::set<std::string>{"host/cell/cell_launch.cpp:port_holder"});
}

}  // namespace

namespace QUELBY_FILE_SCOPE {

// A Cell's secrets (its management token, a backup's recovery key) go over plain HTTP to the Cell's
// fixed loopback port, which any account may take while the Cell is down, and may take between a
// look at who holds it and the connect: only the connected socket's other end, judged before a
// byte of the request is written, tells who is sent them. A shipped function that puts such a
// secret into a request fails this test until its request goes through one of the senders that
// judge every connection they write on, or is listed with why the secret goes to no loopback port.
TEST(LoopbackOwnerChecks, EveryCellSecretSentToTheCellsPortIsJudgedOnTheConnectedSocket) {
  const std::vector<std::string> cell_secrets = {"management_token", "X-Cell-Management-Token", "kRecoveryKeyHeader"};
  const std::vector<std::string> request_parts = {"headers", "HttpRequest", "curl_", "post_streaming_answer(",
                                                  "management_call(", "management_request(", "RestoreRequest",
                                                  "MSG_NOSIGNAL", "send_all_within(", ".send("};
  // The senders that judge each connection before writing on it (the checks below hold them to it),
  // and the coordinator client's own judgement, asked of each connection it writes on.
  const std::vector<std::string> judged_senders = {"admit_connection", "post_streaming_answer(",
                                                   "relay_download_to_restore(", "RestoreRequest{",
                                                   "management_call(", "management_request(", "only_own_cell",
                                                   "peer_is_own_cell"};
  auto holds_any = [](const std::string& code, const std::vector<std::string>& words) {
    for (const auto& word : words)
      if (holds(code, word)) return true;
    return false;
  };
  auto sends_a_cell_secret = [&](const std::string& code) {
    return holds_any(code, cell_secrets) && holds_any(code, request_parts);
  };
  // "<file>:<function>" → why its secret goes to no loopback port.
  const std::map<std::string, std::string> known = {};
  const fs::path tree(QUELBY_TREE);
  const auto [found, unchecked] = quelby::testing::flagged_functions(
      tree, {"host", "platform", "sorvaned", "publisher", "it-helper", "panestream-helper"},
      quelby::testing::top_level_functions, sends_a_cell_secret, judged_senders);
  EXPECT_TRUE(quelby::testing::found_as_listed(unchecked, known,
                                               " sends a Cell secret without judging the connected socket",
                                               " is listed but sends no more"));
  EXPECT_FALSE(found.empty()) << "no sender of a Cell secret was read";

  // The senders above judge what they write on: each plain-HTTP transfer to the Cell asks
  // peer_is_own_cell of its connection, the management calls only_own_cell, and the coordinator
  // client asks a request's admit_connection before it writes.
  const auto [judging, none] = quelby::testing::flagged_functions(
      tree, {"host"}, quelby::testing::top_level_functions,
      [](const std::string& code) {
        return holds(code, "CURLOPT_PREREQFUNCTION, peer_is_own_cell") ||
               holds(code, "CURLOPT_PREREQFUNCTION, only_own_cell") || holds(code, "(*check->admit)(ends)");
      },
      {});
  EXPECT_EQ(judging, (std::set<std::string>{"host/cell/cell_transfer.cpp:common_options",
                                            "host/cell/cell_runtime_follow.cpp:management_call",
                                            "host/clients/coordinator.cpp:check_before_request"}));
}

}  // namespace
