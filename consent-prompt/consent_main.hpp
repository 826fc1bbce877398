// The run of quelby-consent-prompt from the request line to the answer line.
#pragma once

namespace quelby::consent_prompt {

// The process's exit status when the answer cannot be written or the run itself fails.
inline constexpr int internal_fault_status = 101;

// Reads one request line from in_fd, asks the person, writes "allow", "deny" or "timeout" and a
// line feed to out_fd and gives 0; gives internal_fault_status, after a line on standard error and
// without an answer, when out_fd cannot be written.
int consent_main(int in_fd, int out_fd);

}  // namespace quelby::consent_prompt
