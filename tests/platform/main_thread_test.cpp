/*
 * Exercises an event loop that belongs to the thread that created it, while worker threads hand it
 * work. Posted tasks wait in a queue until the owner pumps it, and an invoking worker blocks until
 * the owner has run its task. A worker must therefore not be joined while it still waits for a
 * loop that nobody runs.
 */
#include "platform/main_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace konvero::platform {
namespace {

using namespace std::chrono_literals;

TEST(EventLoopDispatcherTest, PostedTasksRunOnTheMainThreadInOrder) {
  EventLoopDispatcher loop;
  std::vector<int> order;
  std::thread worker([&] {
    EXPECT_FALSE(loop.IsMainThread());
    for (int i = 0; i < 3; ++i)
      loop.Post([&, i] {
        EXPECT_TRUE(loop.IsMainThread());
        order.push_back(i);
      });
  });
  // After the join all three tasks are queued and none has run, so the count is exact.
  worker.join();
  EXPECT_EQ(loop.ProcessPending(), 3u);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(EventLoopDispatcherTest, InvokeWaitsForTheResultAndCarriesExceptions) {
  EventLoopDispatcher loop;
  std::atomic<int> value{0};
  std::atomic<bool> saw_error{false};
  std::thread worker([&] {
    loop.Invoke([&] { value = 42; });
    try {
      loop.Invoke([] { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      saw_error = std::string(e.what()) == "boom";
    }
    // Ends Run below; it comes last, as both invocations need the running loop.
    loop.Quit();
  });
  loop.Run();
  worker.join();
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(saw_error);

  int inline_calls = 0;
  loop.Invoke([&] { ++inline_calls; });  // on the main thread: runs at once
  EXPECT_EQ(inline_calls, 1);
}

TEST(EventLoopDispatcherTest, DelayedTasksRunWhenDue) {
  EventLoopDispatcher loop;
  std::vector<int> order;
  loop.PostAfter(40ms, [&] { order.push_back(2); });
  loop.Post([&] { order.push_back(1); });
  // The delayed task was posted first but is not due yet, so only the other one runs and is
  // counted.
  EXPECT_EQ(loop.ProcessPending(), 1u);
  EXPECT_TRUE(loop.RunUntil([&] { return order.size() == 2; }, 5s));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(loop.RunUntil([] { return false; }, 20ms));
}

// The wait has no time-out: only the worker's Wake (or queued work) can end it.
TEST(EventLoopDispatcherTest, RunUntilWokenRunsQueuedWorkAndWakesOnWake) {
  EventLoopDispatcher loop;
  std::atomic<bool> changed{false};
  std::atomic<bool> invoked{false};
  std::thread worker([&] {
    loop.Invoke([&] { invoked = true; });  // needs the waiting main thread
    changed = true;
    loop.Wake();
  });
  EXPECT_TRUE(loop.RunUntilWoken([&] { return changed.load(); }, std::chrono::milliseconds::max()));
  worker.join();
  EXPECT_TRUE(invoked);
  EXPECT_FALSE(loop.RunUntilWoken([] { return false; }, 20ms));
}

TEST(EventLoopDispatcherTest, StoppedLoopReleasesWaitingInvokers) {
  std::atomic<bool> released{false};
  std::thread worker;
  {
    EventLoopDispatcher loop;
    worker = std::thread([&] {
      try {
        loop.Invoke([] {});
      } catch (const DispatcherStopped&) {
        released = true;
      }
    });
    while (loop.PendingCount() == 0) std::this_thread::sleep_for(1ms);
    // The loop goes away without running the queued task.
  }
  // The join has to come after the block: it is the loop's destruction that releases the worker,
  // through DispatcherStopped.
  worker.join();
  EXPECT_TRUE(released);
}

}  // namespace
}  // namespace konvero::platform
