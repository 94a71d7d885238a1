/*
 * Sleeps in poll until the read event or the stop event is set, then moves records from the ring
 * into the output queue, calling the data-ready handler once per item. Stop ends the thread
 * through stop_ and joins it.
 */
#include "tcp/data_harvester.h"

#include <poll.h>

#include <cerrno>
#include <vector>

#include "platform/main_thread.h"
#include "tcp/byte_ring.h"
#include "tcp/connection_record.h"
#include "tcp/string_fifo.h"

namespace konvero::tcp {

DataHarvester::DataHarvester(ByteRing& read_buffer, StringFifo& out_buffer, WakeEvent& read_event,
                             platform::MainThreadDispatcher& dispatcher, std::function<void()> on_data_ready)
    : read_buffer_(read_buffer),
      out_buffer_(out_buffer),
      read_event_(read_event),
      dispatcher_(dispatcher),
      on_data_ready_(std::move(on_data_ready)) {}

DataHarvester::~DataHarvester() {
  Stop();
}

// Must not run on the harvester's own thread, for instance inside a directly called handler,
// because a thread cannot join itself.
void DataHarvester::Stop() {
  stop_.Set();
  if (thread_.joinable()) thread_.join();
}

void DataHarvester::Start() {
  thread_ = std::thread([this] { Run(); });
}

void DataHarvester::Run() {
  pollfd waits[2] = {{read_event_.fd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
  for (;;) {
    if (poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (waits[1].revents != 0) return;
    // Reset comes before the harvest so that a Set during it survives and causes another pass;
    // afterwards, it could wipe out the wake-up for a record written just after the last size
    // check.
    read_event_.Reset();
    Harvest();
  }
}

void DataHarvester::Harvest() {
  while (read_buffer_.data_size() != 0) {
    std::optional<ReceivedChunk> chunk = ReadConnectionRecord(read_buffer_);
    if (!chunk) {
      // The ring no longer starts at a record: drop what is left rather than
      // hand on misread bytes.
      std::vector<uint8_t> rest(read_buffer_.data_size());
      while (read_buffer_.Read(rest) != 0) {
      }
      return;
    }
    // Queued before the signal, so that the handler can already find the item.
    out_buffer_.Write(MakeOutputItem(*chunk));
    SignalDataReady();
  }
}

void DataHarvester::SignalDataReady() {
  if (!on_data_ready_) return;
  try {
    if (use_sync_.load())
      dispatcher_.Post(on_data_ready_);
    else
      on_data_ready_();
  } catch (...) {
    // A failing handler does not stop the harvest.
  }
}

}  // namespace konvero::tcp
