// The storage commands: on this platform a fixed summary without accounting, a kept macOS
// installer, and the relay of the storage recovery key, which is passed on unread.
#pragma once

#include "host/agents/host_agent.hpp"

namespace quelby::agents {

Answer storage_usage();
Answer storage_remove_macos_installer();
Answer storage_encryption_status();
Answer show_storage_recovery_key();
Answer storage_recovery_key_saved();

}  // namespace quelby::agents
