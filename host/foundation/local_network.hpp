// Whether the host may reach devices on the local network. Only one system asks the owner for
// that permission; on this one there is nothing to grant, so the answer is "not_applicable"
// unless the check itself fails to finish.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "host/foundation/json_record.hpp"

namespace quelby::foundation {

enum class LocalNetworkPermission { allowed, blocked, unknown, not_applicable };
const EnumWords<LocalNetworkPermission>& json_words(std::type_identity<LocalNetworkPermission>);

using LocalNetworkCheck = std::function<LocalNetworkPermission()>;

// The check of this system: there is no such permission here.
LocalNetworkPermission platform_local_network_check();

// The command body: runs the check on the blocking pool and answers its word as a JSON string
// ("\"not_applicable\""). A check that ends without a value answers "unknown"; never an error.
std::string local_network_access(const LocalNetworkCheck& check = platform_local_network_check);

}  // namespace quelby::foundation
