// Tells its listener that the screen or the pointer changed, so that a sender can rest while
// nothing happens instead of looking for changes on a timer.
//
// A watcher calls its listener on a thread of its own, soon after any drawing on the screen, any
// move of the pointer and any change of the pointer's shape; bursts of changes may be told once.
// The listener must return quickly (set a flag, wake a sender) and must not destroy the watcher.
#pragma once

#include <functional>

namespace konvero::platform {

class ChangeWatcher {
 public:
  using Listener = std::function<void()>;

  // Stops telling and waits until the listener is no longer running.
  virtual ~ChangeWatcher() = default;

  // False once the watcher can no longer see changes (its display went away): a sender must then
  // look for changes itself.
  virtual bool Watching() const = 0;
};

}  // namespace konvero::platform
