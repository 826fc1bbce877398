#include "host/foundation/local_network.hpp"

#include "platform/runtime.hpp"

namespace quelby::foundation {

const EnumWords<LocalNetworkPermission>& json_words(std::type_identity<LocalNetworkPermission>) {
  static const EnumWords<LocalNetworkPermission> words{"LocalNetworkPermission",
                                                       {
                                                           {LocalNetworkPermission::allowed, "allowed"},
                                                           {LocalNetworkPermission::blocked, "blocked"},
                                                           {LocalNetworkPermission::unknown, "unknown"},
                                                           {LocalNetworkPermission::not_applicable, "not_applicable"},
                                                       }};
  return words;
}

LocalNetworkPermission platform_local_network_check() { return LocalNetworkPermission::not_applicable; }

std::string local_network_access(const LocalNetworkCheck& check) {
  LocalNetworkPermission permission = LocalNetworkPermission::unknown;
  try {
    permission = platform::Runtime::global().spawn_blocking([check] { return check(); }).get();
  } catch (...) {
    // A check that faulted or was dropped tells nothing about the permission.
    permission = LocalNetworkPermission::unknown;
  }
  return write_json_text(permission);
}

}  // namespace quelby::foundation
