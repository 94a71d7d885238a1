// The thread that turns the connection records of the shared ring into output
// items and says that data is ready.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "tcp/wake_event.h"

namespace konvero::platform {
class MainThreadDispatcher;
}  // namespace konvero::platform

namespace konvero::tcp {

class ByteRing;
class StringFifo;

class DataHarvester {
 public:
  DataHarvester(ByteRing& read_buffer, StringFifo& out_buffer, WakeEvent& read_event,
                platform::MainThreadDispatcher& dispatcher, std::function<void()> on_data_ready);
  // Stops the thread and waits for it.
  ~DataHarvester();
  DataHarvester(const DataHarvester&) = delete;
  DataHarvester& operator=(const DataHarvester&) = delete;

  void Start();
  // Stops the thread and waits for it; no data-ready follows.
  void Stop();
  // True: data-ready is queued to the main thread without waiting; false: it
  // runs on the harvester's thread.
  void set_use_sync(bool use_sync) { use_sync_.store(use_sync); }

 private:
  void Run();
  void Harvest();
  void SignalDataReady();

  ByteRing& read_buffer_;
  StringFifo& out_buffer_;
  WakeEvent& read_event_;
  platform::MainThreadDispatcher& dispatcher_;
  std::function<void()> on_data_ready_;
  std::atomic<bool> use_sync_{true};
  WakeEvent stop_;
  std::thread thread_;
};

}  // namespace konvero::tcp
