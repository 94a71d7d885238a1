// The component's connections: one listener thread per connection, keyed by
// its id, and the short-lived sender threads.
//
// The handlers run on worker threads (the caller of Add, a listener, a
// sender); they must not wait for the manager.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tcp/wake_event.h"

namespace konvero::tcp {

class ByteRing;
class ListenerThread;
class SenderThread;
class Socket;

class ThreadManager {
 public:
  struct Handlers {
    std::function<void(const std::string& id)> on_connect;               // a connection was added
    std::function<void(const std::string& id)> on_disconnect;            // the peer closed it
    std::function<void(const std::string& id, int error)> on_net_error;  // a send failed
  };

  ThreadManager(ByteRing& read_buffer, Handlers handlers);
  // Stops every listener and sender, then shuts down and closes the sockets.
  ~ThreadManager();
  ThreadManager(const ThreadManager&) = delete;
  ThreadManager& operator=(const ThreadManager&) = delete;

  // Starts a listener on the connected socket; returns its id (the peer's
  // address), or nothing once the manager is shutting down.
  std::string Add(std::shared_ptr<Socket> socket);
  // Shuts the connection down and forgets it.
  void Remove(const std::string& id);
  // Sends the bytes on a sender thread; false when the id is not listed. A
  // send that fails later goes to on_net_error.
  bool Send(const std::string& id, std::vector<uint8_t> bytes);
  // Stops and waits for every thread; Add refuses new connections afterwards.
  void Shutdown();

  // Set by the listeners whenever they wrote records.
  WakeEvent& read_event() { return read_event_; }
  size_t connection_count() const;

 private:
  void ConnectionClosed(const std::string& id);
  // Moves finished threads out of the lists, to be joined outside the lock.
  void TakeFinishedLocked(std::vector<std::unique_ptr<ListenerThread>>& listeners,
                          std::vector<std::unique_ptr<SenderThread>>& senders);

  ByteRing& read_buffer_;
  Handlers handlers_;
  WakeEvent read_event_;
  mutable std::mutex threads_lock_;  // guards listeners_, retired_, senders_, shut_down_
  std::map<std::string, std::unique_ptr<ListenerThread>> listeners_;
  std::vector<std::unique_ptr<ListenerThread>> retired_;  // removed, maybe still ending
  std::vector<std::unique_ptr<SenderThread>> senders_;
  bool shut_down_ = false;
};

}  // namespace konvero::tcp
