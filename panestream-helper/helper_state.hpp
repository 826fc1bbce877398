// The record the command handlers share. Only the main thread touches it.
#pragma once

#include <memory>

#include "panestream-helper/cast.hpp"
#include "panestream-helper/clipboard_thread.hpp"
#include "panestream-helper/input_worker.hpp"

namespace quelby::panestream {

struct HelperState {
  InputSender input;
  std::shared_ptr<CurrentPaste> current_paste = std::make_shared<CurrentPaste>();
  ClipboardSender clipboard;
  std::unique_ptr<Cast> cast;
  std::unique_ptr<GrabContext> grab_context;
  std::unique_ptr<SessionWatcher> session_watcher;
};

// Stops the running cast, if any, together with its session watcher.
void close_cast(HelperState& state);

}  // namespace quelby::panestream
