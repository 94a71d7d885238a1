// The thread that hands one block of bytes to a connection's socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tcp/wake_event.h"

namespace konvero::tcp {

class Socket;

class SenderThread {
 public:
  // Called on the sender's thread when the socket refuses the bytes.
  using ErrorHandler = std::function<void(const std::string& id, int error)>;

  SenderThread(std::shared_ptr<Socket> socket, std::vector<uint8_t> bytes, std::string id,
               ErrorHandler on_error);
  // Stops the thread (unsent bytes are dropped) and waits for it.
  ~SenderThread();
  SenderThread(const SenderThread&) = delete;
  SenderThread& operator=(const SenderThread&) = delete;

  void Start();
  bool finished() const { return finished_.load(std::memory_order_acquire); }

 private:
  void Run();

  std::shared_ptr<Socket> socket_;
  std::vector<uint8_t> bytes_;
  std::string id_;
  ErrorHandler on_error_;
  WakeEvent stop_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace konvero::tcp
