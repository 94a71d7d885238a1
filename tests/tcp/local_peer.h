// The far end of a test connection: a listening socket on 127.0.0.1, port 0,
// that accepts one connection and talks to it with plain blocking calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace konvero::tcp {

class LocalPeer {
 public:
  explicit LocalPeer(int backlog = 4);
  ~LocalPeer();
  LocalPeer(const LocalPeer&) = delete;
  LocalPeer& operator=(const LocalPeer&) = delete;

  std::string port() const { return std::to_string(port_); }
  int listen_fd() const { return listen_fd_; }

  // Waits for the next connection; false when none came in time.
  bool Accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until `end` has arrived (or the peer closed, or time ran out); returns what came.
  std::string ReceiveUntil(std::string_view end,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Send(std::string_view bytes);
  // Waits until the other side closes; false when it did not in time.
  bool WaitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void CloseConnection();

 private:
  int listen_fd_ = -1;
  int connection_fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace konvero::tcp
