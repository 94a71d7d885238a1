// Running work on the program's main thread.
//
// Components that raise events on worker threads hand them to the main
// thread through this interface: queued (Post) or waiting (Invoke). The
// windows use a Qt implementation; headless modes and tests drive the plain
// EventLoopDispatcher below.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace konvero::platform {

// Raised by Invoke when the main loop went away before running the work.
class DispatcherStopped : public std::runtime_error {
 public:
  DispatcherStopped() : std::runtime_error("The main thread's loop has stopped") {}
};

class MainThreadDispatcher {
 public:
  using Task = std::function<void()>;

  virtual ~MainThreadDispatcher() = default;

  virtual bool IsMainThread() const = 0;
  // Queues the task for the main thread and returns at once.
  virtual void Post(Task task) = 0;
  // Queues the task to run on the main thread once the delay has passed.
  virtual void PostAfter(std::chrono::milliseconds delay, Task task) = 0;

  // Runs the task on the main thread and waits for it: at once when called on
  // the main thread. An exception thrown by the task is raised here; when the
  // loop stops before the task ran, DispatcherStopped is raised.
  void Invoke(const Task& task);
};

// A plain event loop: the thread that created it (or last called
// BindToCurrentThread) is the main thread.
class EventLoopDispatcher final : public MainThreadDispatcher {
 public:
  EventLoopDispatcher();
  // Pending tasks are dropped, which releases every waiting Invoke.
  ~EventLoopDispatcher() override;

  bool IsMainThread() const override;
  void Post(Task task) override;
  void PostAfter(std::chrono::milliseconds delay, Task task) override;

  void BindToCurrentThread();

  // Runs tasks as they become due until Quit() is called.
  void Run();
  // Runs due tasks until `done` answers true or the time-out passes; the
  // result is done()'s last answer.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Runs due tasks until `done` answers true or the time-out passes, like
  // RunUntil, but tests `done` again only when a task was queued or Wake()
  // was called, never on a timer: a thread that changes what `done` watches
  // calls Wake() after the change. The result is done()'s last answer; false
  // when the time-out passed first.
  bool RunUntilWoken(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Makes a waiting RunUntilWoken test its condition again; callable from
  // any thread. A wake that comes while nothing waits is kept for the next.
  void Wake();
  // Runs every task that is due now; returns how many ran.
  size_t ProcessPending();
  // Tasks queued and not yet run.
  size_t PendingCount() const;
  // Makes Run() return; callable from any thread.
  void Quit();

 private:
  using Clock = std::chrono::steady_clock;
  bool TakeDueTask(Task& task, Clock::time_point now);

  std::thread::id main_thread_;
  mutable std::mutex queue_lock_;  // guards tasks_, next_sequence_, quit_, woken_
  std::condition_variable wake_;
  // Ordered by due time, then by posting order.
  std::map<std::pair<Clock::time_point, uint64_t>, Task> tasks_;
  uint64_t next_sequence_ = 0;
  bool quit_ = false;
  bool woken_ = false;  // Wake() was called since RunUntilWoken last tested its condition
};

}  // namespace konvero::platform
