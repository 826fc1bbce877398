// A process that runs a peer connection and exits while one of its threads has used OpenSSL and
// still runs, as the media library's own threads (the DTLS element's) may:
//   exit_probe use   the thread uses OpenSSL once more after main has returned, then ends
//   exit_probe end   the thread only ends after main has returned
// The exit handler that lets the thread go on is installed before OpenSSL is first used, so it
// runs after any handler OpenSSL installs for itself.
// Ends with 0 when the thread's uses worked, 3 when one did not, 2 when no peer connection could be
// made, 64 on a wrong argument; under the leak checker, a thread that leaves its OpenSSL state
// behind ends it with the checker's code.
#include <openssl/err.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "publisher/room_webrtc.hpp"

namespace {

struct LateUse {
  std::mutex mutex;
  std::condition_variable changed;
  bool used_once = false;
  bool exiting = false;
  bool use_late = true;
  bool worked = false;
  std::thread thread;
};

// Lives until the process is gone: the exit handler needs it after static objects may be destroyed.
LateUse& late_use() {
  static LateUse* const state = new LateUse;
  return *state;
}

bool use_openssl() {
  unsigned char bytes[16];
  const bool drawn = RAND_bytes(bytes, sizeof bytes) == 1;
  ERR_clear_error();
  return drawn;
}

void finish_late_use() {
  LateUse& late = late_use();
  {
    std::lock_guard lock(late.mutex);
    late.exiting = true;
  }
  late.changed.notify_all();
  late.thread.join();
  if (!late.worked) {
    std::fputs("OpenSSL did not work for a thread still running after main returned\n", stderr);
    std::_Exit(3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 2 ? argv[1] : "";
  if (mode != "use" && mode != "end") return 64;
  std::atexit(finish_late_use);
  quelby::publisher::WebRtcPeerOptions options;
  options.loopback_only = true;
  auto peer = quelby::publisher::WebRtcPeer::create(options, {});
  if (!peer) {
    std::fprintf(stderr, "%s\n", peer.error().c_str());
    std::_Exit(2);
  }
  (*peer)->close();

  LateUse& late = late_use();
  late.use_late = mode == "use";
  late.thread = std::thread([&late] {
    const bool first = use_openssl();
    std::unique_lock lock(late.mutex);
    late.used_once = true;
    late.changed.notify_all();
    late.changed.wait(lock, [&] { return late.exiting; });
    lock.unlock();
    const bool second = !late.use_late || use_openssl();
    lock.lock();
    late.worked = first && second;
  });
  std::unique_lock lock(late.mutex);
  late.changed.wait(lock, [&] { return late.used_once; });
  return 0;
}
