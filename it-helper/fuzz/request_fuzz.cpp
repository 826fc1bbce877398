// Fuzz driver: one input (a file named as the first argument, or standard input) is read as a
// request line and, when it is a run request, put through every verification check against a
// fixed trust document; the same bytes also go through the trust, journal and tool-output readers. Built by AFL++'s afl-g++ for long runs; the seeds beside it are replayed
// by the test suite.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "it-helper/canonical.hpp"
#include "it-helper/entry.hpp"
#include "it-helper/journal.hpp"
#include "it-helper/json.hpp"
#include "it-helper/schedule.hpp"
#include "it-helper/trust.hpp"
#include "it-helper/verify.hpp"

int main(int argc, char** argv) {
  using namespace quelby::it_helper;
  int fd = argc > 1 ? ::open(argv[1], O_RDONLY | O_CLOEXEC) : 0;
  if (fd < 0) return 2;
  auto line = read_request_line(fd);
  if (!line) return 0;
  // The other readers of outside bytes: the trust document, the journal, tool output.
  (void)parse_trust(*line);
  (void)parse_journal(*line);
  (void)session_table_in_use(*line);
  (void)bitlocker_status_from(ProcessOutput{*line, "", true, 0, false, false, ""});
  (void)updates_outcome(ProcessOutput{*line, "", true, 0, false, false, ""});
  (void)parse_business_hours(parse_json(*line, max_request_depth));
  (void)parse_time_of_day(*line);
  auto request = parse_json(*line, max_request_depth);
  if (!request) return 0;
  // Exercise the writers and the canonical form on whatever was read.
  std::string canonical;
  (void)canonical_json(*request, 0, canonical);
  (void)write_json(*request);
  if (request->is_object()) {
    if (const Json* signature = request->find("signature"); signature && signature->is_string()) {
      (void)decode_base64url(signature->as_string());
    }
  }
  auto trust = parse_trust(R"({"host_id":"host_0123456789abcdef","global_keys":{"quelby-global-cell-v1":")" +
                           built_in_global_keys().begin()->second + "\"}}");
  if (!trust) return 3;
  std::string code = check_run_request(*request, *trust, 1767225600);
  if (code.empty()) return 4;
  return 0;
}
