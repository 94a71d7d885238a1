// The main-thread dispatcher of the windowed program: tasks run on the thread
// of the Qt application's event loop.
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>

#include "platform/main_thread.h"

namespace konvero::app {

class QtMainThreadDispatcher final : public platform::MainThreadDispatcher {
 public:
  // Call on the thread that runs the QApplication's loop. Tasks still queued
  // when the dispatcher goes away are dropped (a waiting Invoke then raises
  // DispatcherStopped).
  QtMainThreadDispatcher();
  ~QtMainThreadDispatcher() override;
  QtMainThreadDispatcher(const QtMainThreadDispatcher&) = delete;
  QtMainThreadDispatcher& operator=(const QtMainThreadDispatcher&) = delete;

  bool IsMainThread() const override;
  void Post(Task task) override;
  void PostAfter(std::chrono::milliseconds delay, Task task) override;

 private:
  // Queued calls and timers are bound to this object: deleting it drops them.
  std::unique_ptr<QObject> context_;
};

// Runs `work` on a helper thread while this (main) thread keeps serving queued tasks, but no user
// input, until the work is done. For teardown that waits for connection threads, which may in turn
// be waiting for the main thread.
void RunWhileServingMainThread(const std::function<void()>& work);

}  // namespace konvero::app
