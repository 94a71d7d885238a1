// The thread that reads one connection: every chunk that arrives becomes one
// connection record in the shared ring, and the read event wakes the harvester.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tcp/wake_event.h"

namespace konvero::tcp {

class ByteRing;
class Socket;

class ListenerThread {
 public:
  // Called on the listener's thread when the peer closed the connection.
  using ClosedHandler = std::function<void(const std::string& id)>;

  ListenerThread(std::shared_ptr<Socket> socket, ByteRing& ring, WakeEvent& read_event, std::string id,
                 ClosedHandler on_closed);
  // Stops the thread and waits for it.
  ~ListenerThread();
  ListenerThread(const ListenerThread&) = delete;
  ListenerThread& operator=(const ListenerThread&) = delete;

  void Start();
  const std::shared_ptr<Socket>& socket() const { return socket_; }
  bool finished() const { return finished_.load(std::memory_order_acquire); }

 private:
  void Run();
  // Writes one record per waiting chunk; false when the peer closed or the socket failed.
  bool Drain(bool& wrote);

  std::shared_ptr<Socket> socket_;
  ByteRing& ring_;
  WakeEvent& read_event_;
  std::string id_;
  ClosedHandler on_closed_;
  WakeEvent stop_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace konvero::tcp
