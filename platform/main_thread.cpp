/*
 * Runs queued tasks on one thread, in order of due time. Posting threads add to a map under
 * queue_lock_ and notify wake_; the loop takes one task at a time under the lock and runs it after
 * releasing it, so a task may itself post, wake or quit. Invoke builds a blocking call on top of
 * Post. Run, RunUntil and RunUntilWoken share the queue and differ in what ends them and in what
 * wakes them.
 */
#include "platform/main_thread.h"

#include <future>
#include <memory>

namespace konvero::platform {

void MainThreadDispatcher::Invoke(const Task& task) {
  if (IsMainThread()) {
    task();
    return;
  }
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> result = done->get_future();
  // Moving `done` leaves the queued lambda as the promise's owner, so destroying the lambda unrun
  // breaks the promise and ends the wait below. `task` can be captured by reference because this
  // call blocks until the lambda has finished or is gone.
  Post([done = std::move(done), &task] {
    try {
      task();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  try {
    result.get();
  } catch (const std::future_error&) {
    throw DispatcherStopped();  // the queued task was dropped unrun
  }
}

EventLoopDispatcher::EventLoopDispatcher() : main_thread_(std::this_thread::get_id()) {}

EventLoopDispatcher::~EventLoopDispatcher() {
  decltype(tasks_) dropped;
  {
    std::lock_guard lock(queue_lock_);
    dropped.swap(tasks_);
    quit_ = true;
  }
  // `dropped` is destroyed here, outside the lock, releasing any waiters.
}

bool EventLoopDispatcher::IsMainThread() const {
  // BindToCurrentThread may change main_thread_ from another thread, so it is read under the lock
  // as well.
  std::lock_guard lock(queue_lock_);
  return std::this_thread::get_id() == main_thread_;
}

void EventLoopDispatcher::BindToCurrentThread() {
  std::lock_guard lock(queue_lock_);
  main_thread_ = std::this_thread::get_id();
}

void EventLoopDispatcher::Post(Task task) {
  PostAfter(std::chrono::milliseconds(0), std::move(task));
}

void EventLoopDispatcher::PostAfter(std::chrono::milliseconds delay, Task task) {
  // Notified under the lock: once it is released, the loop may run the task and the dispatcher may be
  // destroyed, so nothing of it may be touched after.
  std::lock_guard lock(queue_lock_);
  // The sequence number keeps keys unique: two tasks due at the same instant t get (t, 0) and (t,
  // 1) and run in that order.
  tasks_.emplace(std::make_pair(Clock::now() + delay, next_sequence_++), std::move(task));
  wake_.notify_all();
}

// The caller must hold queue_lock_. The map is sorted by due time, so if its first task is not
// due, none is.
bool EventLoopDispatcher::TakeDueTask(Task& task, Clock::time_point now) {
  if (tasks_.empty() || tasks_.begin()->first.first > now) return false;
  task = std::move(tasks_.begin()->second);
  tasks_.erase(tasks_.begin());
  return true;
}

size_t EventLoopDispatcher::ProcessPending() {
  size_t ran = 0;
  // Read once for the whole call: a task posted meanwhile with a later due time waits for the next
  // call, so a task that reposts itself does not hold this loop.
  Clock::time_point now = Clock::now();
  for (;;) {
    Task task;
    {
      std::lock_guard lock(queue_lock_);
      if (!TakeDueTask(task, now)) return ran;
    }
    task();
    ++ran;
  }
}

void EventLoopDispatcher::Run() {
  {
    std::lock_guard lock(queue_lock_);
    // Lets Run() be called again after a Quit(); only a Quit() that comes after this point ends
    // the loop.
    quit_ = false;
  }
  for (;;) {
    Task task;
    {
      std::unique_lock lock(queue_lock_);
      for (;;) {
        // Tested before taking a task, so tasks still queued at Quit() stay in the queue.
        if (quit_) return;
        if (TakeDueTask(task, Clock::now())) break;
        if (tasks_.empty())
          wake_.wait(lock);
        else
          wake_.wait_until(lock, tasks_.begin()->first.first);
      }
    }
    task();
  }
}

bool EventLoopDispatcher::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    ProcessPending();
    // Tested before the deadline, so `done` is asked at least once even with a zero time-out.
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::unique_lock lock(queue_lock_);
    Clock::time_point until = deadline;
    if (!tasks_.empty() && tasks_.begin()->first.first < until) until = tasks_.begin()->first.first;
    // Wake at least every 10 ms so that `done` may also watch other threads.
    until = std::min(until, Clock::now() + std::chrono::milliseconds(10));
    wake_.wait_until(lock, until);
  }
}

bool EventLoopDispatcher::RunUntilWoken(const std::function<bool()>& done,
                                        std::chrono::milliseconds timeout) {
  const Clock::time_point now = Clock::now();
  // A time-out too long to add to the clock means no time-out.
  const bool forever =
      timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  const Clock::time_point deadline = forever ? Clock::time_point::max() : now + timeout;
  for (;;) {
    {
      std::lock_guard lock(queue_lock_);
      woken_ = false;  // a wake from here on follows the test below
    }
    ProcessPending();
    if (done()) return true;
    std::unique_lock lock(queue_lock_);
    for (;;) {
      // A Wake() that came while tasks ran or `done` was being tested has left this set, so the
      // change it announced is tested now and not slept through.
      if (woken_) break;
      const Clock::time_point current = Clock::now();
      // Checked before the deadline, so a task already due still runs and `done` is asked once
      // more.
      if (!tasks_.empty() && tasks_.begin()->first.first <= current) break;
      if (current >= deadline) return false;
      Clock::time_point until = deadline;
      if (!tasks_.empty() && tasks_.begin()->first.first < until) until = tasks_.begin()->first.first;
      if (until == Clock::time_point::max())
        wake_.wait(lock);
      else
        wake_.wait_until(lock, until);
    }
  }
}

void EventLoopDispatcher::Wake() {
  // Under the lock the flag cannot change between a waiter's test of it and its wait, which would
  // lose the notification.
  std::lock_guard lock(queue_lock_);
  woken_ = true;
  wake_.notify_all();
}

size_t EventLoopDispatcher::PendingCount() const {
  std::lock_guard lock(queue_lock_);
  return tasks_.size();
}

void EventLoopDispatcher::Quit() {
  std::lock_guard lock(queue_lock_);
  quit_ = true;
  wake_.notify_all();
}

}  // namespace konvero::platform
