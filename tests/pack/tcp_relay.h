// A TCP relay on loopback for tests of lost connections: clients connect to Port(), and each
// connection is carried to the target port until the test cuts every connection (both ends reset,
// as when a connection is killed on the way) or makes the target unreachable for a while (the
// relay stops listening, so that connects are refused).
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace konvero::pack::testing {

class TcpRelay {
 public:
  explicit TcpRelay(std::uint16_t target_port) : target_port_(target_port) {
    if (!Listen(0)) throw std::runtime_error("the relay cannot listen");
    accepter_ = std::thread([this] { AcceptLoop(); });
  }
  ~TcpRelay() {
    stopping_ = true;
    CutAll();
    accepter_.join();
    std::lock_guard lock(pairs_lock_);
    for (Pair& pair : pairs_) pair.pump.join();
    if (listener_ >= 0) ::close(listener_);
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  std::uint16_t Port() const { return port_; }
  // Connections carried so far.
  int Accepted() const { return accepted_.load(); }
  // Whether new connects are taken now (shortly after Reachable, the relay listens again).
  bool Listening() {
    std::lock_guard lock(listener_lock_);
    return listener_ >= 0;
  }

  // Resets every connection carried now, on both sides.
  void CutAll() {
    std::lock_guard lock(pairs_lock_);
    for (Pair& pair : pairs_) pair.cut = true;
  }
  // Stops listening (new connects are refused) until Reachable; cuts what is carried now.
  void Unreachable() {
    std::lock_guard lock(listener_lock_);
    unreachable_ = true;
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    CutAll();
  }
  // Listens again on the same port.
  void Reachable() {
    std::lock_guard lock(listener_lock_);
    unreachable_ = false;
  }

 private:
  struct Pair {
    int client = -1, server = -1;
    std::atomic<bool> cut{false};
    std::thread pump;
  };

  // With listener_lock_ held (or before the accepting thread starts).
  bool Listen(std::uint16_t port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
      ::close(listener_);
      listener_ = -1;
      return false;
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    return true;
  }

  void AcceptLoop() {
    while (!stopping_) {
      int client = -1;
      bool listening = false;
      {
        // Held while polling, so that Unreachable closes the listener between two polls.
        std::lock_guard lock(listener_lock_);
        if (!unreachable_ && listener_ < 0) Listen(port_);
        listening = listener_ >= 0;
        pollfd waiting{listener_, POLLIN, 0};
        if (listening && ::poll(&waiting, 1, 5) > 0) client = ::accept4(listener_, nullptr, nullptr, 0);
      }
      if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (client < 0) continue;
      const int server = ConnectToTarget();
      if (server < 0) {
        Reset(client);
        continue;
      }
      ++accepted_;
      std::lock_guard lock(pairs_lock_);
      Pair& pair = pairs_.emplace_back();
      pair.client = client;
      pair.server = server;
      pair.pump = std::thread([this, &pair] { Pump(pair); });
    }
  }

  int ConnectToTarget() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(target_port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
  }

  // Carries bytes both ways until either side closes or the pair is cut; then resets both.
  static void Pump(Pair& pair) {
    char buffer[65536];
    bool open = true;
    while (open && !pair.cut) {
      pollfd fds[2] = {{pair.client, POLLIN, 0}, {pair.server, POLLIN, 0}};
      if (::poll(fds, 2, 5) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          open = false;
          break;
        }
        const int to = i == 0 ? pair.server : pair.client;
        for (ssize_t sent = 0; sent < n && open;) {
          const ssize_t m = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
          if (m <= 0) open = false;
          sent += m;
        }
      }
    }
    Reset(pair.client);
    Reset(pair.server);
  }

  // Closes with a reset rather than an orderly end, as a connection killed on the way.
  static void Reset(int fd) {
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
  }

  const std::uint16_t target_port_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex listener_lock_;  // guards unreachable_ and the listener's opening and closing
  bool unreachable_ = false;
  int listener_ = -1;      // under listener_lock_
  std::mutex pairs_lock_;  // guards pairs_
  std::list<Pair> pairs_;
  std::thread accepter_;
};

}  // namespace konvero::pack::testing
