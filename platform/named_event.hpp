// Named manual-reset events (CreateEvent with a name) for processes that share nothing but the
// name: the event is a file in "<stand-in state>/events" whose one byte says whether it is set.
// The creator's handle removes the name when it is closed; openers poll for the state.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/files.hpp"

namespace quelby::platform {

class NamedEvent {
 public:
  // A new event, not signalled, that only the creating account may open (mode 0600, as the
  // descriptor "D:P(A;;GA;;;SY)" allows only the service account). 183 when the name is taken.
  static OsResult<NamedEvent> create(std::string_view name);
  // An existing event; 2 when there is none of that name.
  static OsResult<NamedEvent> open(std::string_view name);

  NamedEvent() = default;
  ~NamedEvent();
  NamedEvent(NamedEvent&& other) noexcept;
  NamedEvent& operator=(NamedEvent&& other) noexcept;
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  OsStatus set();
  bool is_set() const;
  // True once the event is set, false when `timeout` passed first.
  bool wait_for(std::chrono::milliseconds timeout) const;
  // Closes the handle; the creator's close removes the name.
  void close();

 private:
  FileHandle file_;
  std::filesystem::path path_;
  bool owner_ = false;
};

// The file that stands for an event name.
std::filesystem::path named_event_path(std::string_view name);

}  // namespace quelby::platform
