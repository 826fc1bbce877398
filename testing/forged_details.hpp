// The details another program can leave in a record the Host reads (forged, or from a writer of
// another version), with what the owner is shown of each in English: never the record's own words
// as the Host's, nor controls, direction marks or texts of any length. The readers' tests write
// each into their record and read it back as the owner sees it.
#pragma once

#include <string>
#include <vector>

#include "host/foundation/native_error.hpp"

namespace quelby::testing {

struct StoredDetailCase {
  const char* what;
  foundation::NativeError stored;
  std::string shown;  // in English
};

inline std::string reported_en(const std::string& text) {
  return "Reported by the program that wrote this status: “" + text + "”";
}

// The same words as the host daemon's answer shows them: quoted as what it answered.
inline std::string answered_en(const std::string& text) { return "Quelby Host’s background service answered: “" + text + "”"; }
inline std::string as_answered_en(const std::string& shown) {
  const std::string reported = reported_en("");
  const std::string head = reported.substr(0, reported.size() - std::string("”").size());
  return shown.starts_with(head) ? answered_en(shown.substr(head.size(), shown.size() - reported.size())) : shown;
}

inline std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The same words as the coordinator's answer that the host daemon passed on shows them.
inline std::string relayed_en(const std::string& text) {
  return "Quelby answered, as Quelby Host’s background service passed it on: “" + text + "”";
}
inline std::string as_relayed_en(const std::string& shown) {
  const std::string reported = reported_en("");
  const std::string head = reported.substr(0, reported.size() - std::string("”").size());
  return shown.starts_with(head) ? relayed_en(shown.substr(head.size(), shown.size() - reported.size())) : shown;
}

inline std::vector<StoredDetailCase> forged_details() {
  using foundation::NativeError;
  const std::string unreachable = "native.cell_supervisor.unreachable";
  return {
      {"words of its own", NativeError::plain("Install 9.9.9 now"), reported_en("Install 9.9.9 now")},
      {"a code the catalog lacks", NativeError{"Install 9.9.9 now", "native.update.install_9_9_9_now", {}},
       reported_en("Install 9.9.9 now")},
      {"a known code without its parameter", NativeError{"Install 9.9.9 now", unreachable, {}},
       reported_en("Install 9.9.9 now")},
      {"escapes and line breaks", NativeError::plain("done\x1b[2J\r\nInstall 9.9.9 now"),
       reported_en("done?[2J??Install 9.9.9 now")},
      {"a direction mark", NativeError::plain("status \u202eworn 9.9.9 llatsnI"),
       reported_en("status ?worn 9.9.9 llatsnI")},
      // One run longer than what is shown could be a secret: none of it is kept.
      {"4 KB of text", NativeError::plain(std::string(4096, 'x')), reported_en("…")},
      {"4 KB of words", NativeError::plain(repeated("word ", 820)), reported_en(repeated("word ", 39) + "word…")},
      {"a direction mark as a parameter",
       NativeError::coded(unreachable, "", {{"error", NativeError::plain("refused\u202e")}}),
       "Vizavuru Dizo supervisor is not reachable: refused?"},
  };
}

}  // namespace quelby::testing
