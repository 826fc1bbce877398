// The signal store and the app log are opened once and kept by their process: an open made by one
// test (its configuration, its machine root's files, its upload thread on the test's clock) would
// be what every later test of the same program meets. A test that opens either, or records into the
// store, holds this scope: it starts from nothing opened and nothing recorded, and at its end it
// stops the upload thread (before the clock and routes the test gave it go) and closes both, so the
// next test opens them anew under its own root. A fixture holds one as a member; a test whose
// upload thread uses objects of its own body holds one declared after them.
#pragma once

#include "host/foundation/app_log.hpp"
#include "host/foundation/signals.hpp"

namespace quelby::testing {

class ScopedProcessStores {
 public:
  ScopedProcessStores() { close(); }
  ~ScopedProcessStores() { close(); }
  ScopedProcessStores(const ScopedProcessStores&) = delete;
  ScopedProcessStores& operator=(const ScopedProcessStores&) = delete;

 private:
  static void close() {
    foundation::discard_signal_store_for_testing();
    foundation::close_app_log();
  }
};

}  // namespace quelby::testing
