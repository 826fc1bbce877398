// The rounds of a store that reads a file again when another writer saved it between the read
// and a set-aside of it, or a write after one.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/files.hpp"

namespace quelby::foundation {

// The rounds of a store whose torn file's set-aside (or write after it) was refused: another writer
// may have saved the name since the read, so what it holds now is read again and changed in its
// turn; the refusal stands once the very file refused before is refused again, or after `rounds`.
class SetAsideRounds {
 public:
  static constexpr int rounds = 4;
  // Whether a refusal (`cause`) of setting aside `judged` ends the rounds: that file was refused before.
  bool refused_again(const platform::JudgedFile& judged, std::string cause) {
    const bool same = refused_before_ == judged;
    refused_before_ = judged;
    refusal_ = std::move(cause);
    return same;
  }
  // A write that found a file saved since: read again.
  void saved_meanwhile(std::string cause) { refusal_ = std::move(cause); }
  // The answer once every round was refused.
  std::string kept_changing() const { return refusal_ + "; it kept changing, so nothing was written over it"; }

 private:
  std::optional<platform::JudgedFile> refused_before_;
  std::string refusal_;
};

}  // namespace quelby::foundation
