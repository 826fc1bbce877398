/*
 * Extends a policy's script-src directive with extra sources, working on a copy of the text and
 * adding the directive if it is absent.
 */
#include "host/manifest/content_security_policy.hpp"

namespace quelby::manifest {

std::string policy_with_script_sources(std::string_view policy,
                                       std::span<const std::string> sources) {
  std::string extra;
  for (const auto& source : sources) {
    extra += ' ';
    extra += source;
  }
  std::string out(policy);
  if (extra.empty()) return out;

  // Directives are separated by ';', so the directive ends at the next ';' or at the end.
  constexpr std::string_view directive = "script-src";
  size_t at = 0;
  while ((at = out.find(directive, at)) != std::string::npos) {
    bool starts_directive = at == 0 || out[at - 1] == ' ' || out[at - 1] == ';';
    size_t after = at + directive.size();
    // A longer name such as "script-src-elem" fails here because '-' follows the match, so the
    // search moves on.
    bool whole_word = after == out.size() || out[after] == ' ' || out[after] == ';';
    if (starts_directive && whole_word) break;
    at = after;
  }
  if (at == std::string::npos) {
    if (!out.empty() && out.back() != ';') out += ';';
    if (!out.empty()) out += ' ';
    out += "script-src 'self'" + extra;
    return out;
  }
  size_t end = out.find(';', at);
  if (end == std::string::npos) end = out.size();
  // Inserting before the ';' keeps the sources inside the directive: "script-src 'self'; img-src
  // *" plus "'x'" gives "script-src 'self' 'x'; img-src *".
  out.insert(end, extra);
  return out;
}

}  // namespace quelby::manifest
