// The socket calls of the TCP component: an owned socket, peer names, and a
// connect that gives up after a time-out.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace konvero::tcp {

class WakeEvent;

// Error code of a connect that got no answer in time.
inline constexpr int kConnectTimedOut = 10060;

enum class IpVersion { kIpv4, kIpv6 };

struct SocketOptions {
  IpVersion ip_version = IpVersion::kIpv4;
  bool broadcast = false;
  bool no_delay = false;  // switches the Nagle algorithm off
};

// An open socket; closed when the last owner lets go. Listener and sender
// threads of one connection share it.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  // Shuts both directions down, which wakes every thread polling the socket.
  void Shutdown();

 private:
  int fd_;
};

// "address:port" of the socket's peer, e.g. "192.0.2.7:80" ("[::1]:80" for IPv6).
std::string PeerId(int fd);

// The result of ConnectSocket: a connected non-blocking socket, or an error code
// (kConnectTimedOut, or the system's errno).
struct ConnectResult {
  std::shared_ptr<Socket> socket;
  int error = 0;
};

// Connects to remote_ip:remote_port from local_ip (any address when empty),
// port 0, waiting at most `timeout`. Gives up with ECANCELED when `cancel` is set.
ConnectResult ConnectSocket(const std::string& remote_ip, const std::string& remote_port,
                            const std::string& local_ip, const SocketOptions& options,
                            std::chrono::milliseconds timeout, const WakeEvent& cancel);

}  // namespace konvero::tcp
