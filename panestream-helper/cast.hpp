// What the command loop keeps of a running cast, its session watcher and the grab context. The
// cast owns its threads and its encoder; the loop only stores, stops and drops it.
#pragma once

namespace quelby::panestream {

class Cast {
 public:
  virtual ~Cast() = default;
  // Stops capturing and joins the cast's threads; no line of this cast follows.
  virtual void stop() = 0;
};

class SessionWatcher {
 public:
  virtual ~SessionWatcher() = default;
  // Sets the stop flag and joins the watcher's thread.
  virtual void stop() = 0;
};

// The device and readback texture of one-shot grabs, kept between grabs.
class GrabContext {
 public:
  virtual ~GrabContext() = default;
};

}  // namespace quelby::panestream
