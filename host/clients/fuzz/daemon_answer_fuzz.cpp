// Fuzz target for the answers read from the host daemon's pipe: the raw HTTP answer (status line,
// header block, body) and the readers of the bodies the calls hand on (controls, enrollment, the
// computer list, refusals with their details). Invariants: nothing crashes, hangs or leaks; the
// body and every text made from it are valid UTF-8; an answer without a header block has no status.
// Standalone driver: see host/foundation/fuzz/fuzz_driver.hpp; seeds in seeds/daemon_answer.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/clients/daemon.hpp"
#include "host/clients/json_text.hpp"
#include "host/foundation/error_text.hpp"
#include "host/foundation/fuzz/fuzz_driver.hpp"
#include "host/foundation/unicode.hpp"
#include "host/records/agent_computers.hpp"
#include "host/records/enrollment.hpp"
#include "host/records/host_controls.hpp"

namespace {

using quelby::fuzz::fail;

void check_text(const char* what, std::string_view text) {
  if (!quelby::foundation::is_valid_utf8(text)) fail(what, text);
}

void run_one(std::string_view input) {
  using namespace quelby::clients;
  namespace records = quelby::records;
  const auto answer = parse_daemon_answer(input);
  check_text("the answer body is not UTF-8:", answer.body);
  if (answer.status != 0 && input.find("\r\n\r\n") == std::string_view::npos)
    fail("a status without a header block:", input);
  const std::string_view body = answer.body;

  check_text("a status error is not UTF-8:", quelby::foundation::daemon_status_error("controls", answer.status, body));
  check_text("a controls refusal is not UTF-8:", invalid_controls_reason(answer.status, body));
  if (auto again = enrollment_again_error(answer.status, body); !again)
    check_text("an enrollment refusal is not UTF-8:", again.error());
  if (auto replaced = environment_replace_error(answer.status, body); !replaced)
    check_text("a replacement refusal is not UTF-8:", replaced.error());
  (void)vms_from_answer(body);
  (void)records::host_controls_from_json(body);
  const auto document = json_or_null(body);
  (void)records::parse_company_enrollment(document);
  (void)records::parse_vm_list(document);
  (void)read_whole_json(body);
}

}  // namespace

QUELBY_FUZZ_TARGET(run_one)
