/*
 * Turns address and port texts into socket addresses, opens and connects a non-blocking TCP
 * socket, and names a connected peer. ConnectSocket checks its texts before it creates a socket,
 * then waits for the connection, the time-out or the cancel event, whichever comes first. The
 * descriptor belongs to a shared Socket from the moment it exists, so each failing return closes
 * it.
 */
#include "tcp/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "tcp/wake_event.h"

namespace konvero::tcp {

namespace {

// The whole text must be digits: "80" gives 80, while "", "80x", "-1" and "65536" are refused.
// `port` is written only on success.
bool ParsePort(const std::string& text, uint16_t& port) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// Fills `address` for ip:port in the family; false when the text is no address.
bool MakeAddress(IpVersion version, const std::string& ip, uint16_t port, sockaddr_storage& address,
                 socklen_t& length) {
  // Zeroing matters for an empty ip: the address stays all zero, which is the "any" address in
  // both families.
  std::memset(&address, 0, sizeof address);
  if (version == IpVersion::kIpv4) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    if (!ip.empty() && inet_pton(AF_INET, ip.c_str(), &v4.sin_addr) != 1) return false;
    length = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    if (!ip.empty() && inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr) != 1) return false;
    length = sizeof v6;
  }
  return true;
}

int SetOption(int fd, int level, int name) {
  int on = 1;
  return setsockopt(fd, level, name, &on, sizeof on) == 0 ? 0 : errno;
}

}  // namespace

// Runs when the last shared_ptr goes, so the descriptor number cannot be reused while another
// owner still polls it.
Socket::~Socket() {
  close(fd_);
}

// Leaves the descriptor open; closing it is left to the destructor.
void Socket::Shutdown() {
  shutdown(fd_, SHUT_RDWR);
}

// Gives an empty string when the socket has no peer. The brackets keep the colons of an IPv6
// address apart from the one before the port.
std::string PeerId(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
}

ConnectResult ConnectSocket(const std::string& remote_ip, const std::string& remote_port,
                            const std::string& local_ip, const SocketOptions& options,
                            std::chrono::milliseconds timeout, const WakeEvent& cancel) {
  uint16_t port = 0;
  sockaddr_storage remote{};
  socklen_t remote_length = 0;
  // The empty remote address is refused here because MakeAddress would accept it as "any".
  if (remote_ip.empty() || !ParsePort(remote_port, port) ||
      !MakeAddress(options.ip_version, remote_ip, port, remote, remote_length))
    return {nullptr, EINVAL};
  sockaddr_storage local{};
  socklen_t local_length = 0;
  if (!MakeAddress(options.ip_version, local_ip, 0, local, local_length)) return {nullptr, EINVAL};

  int family = options.ip_version == IpVersion::kIpv4 ? AF_INET : AF_INET6;
  int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {nullptr, errno};
  auto owned = std::make_shared<Socket>(fd);
  if (options.broadcast)
    if (int error = SetOption(fd, SOL_SOCKET, SO_BROADCAST)) return {nullptr, error};
  // The local port is 0, so the system picks a free one; only the local address is fixed.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), local_length) != 0) return {nullptr, errno};
  if (options.no_delay)
    if (int error = SetOption(fd, IPPROTO_TCP, TCP_NODELAY)) return {nullptr, error};

  if (connect(fd, reinterpret_cast<const sockaddr*>(&remote), remote_length) == 0) return {owned, 0};
  // EINPROGRESS is the normal answer of a non-blocking connect: the attempt goes on and its
  // outcome is collected below.
  if (errno != EINPROGRESS) return {nullptr, errno};

  pollfd waits[2] = {{fd, POLLOUT, 0}, {cancel.fd(), POLLIN, 0}};
  int ready;
  do {
    ready = poll(waits, 2, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return {nullptr, errno};
  if (ready == 0) return {nullptr, kConnectTimedOut};
  // Looked at before the socket's outcome, so a cancel wins even if the connection was made at the
  // same moment.
  if (waits[1].revents != 0) return {nullptr, ECANCELED};
  int error = 0;
  socklen_t error_length = sizeof error;
  // POLLOUT only says that the attempt is over, whether it worked or not; SO_ERROR tells which.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) return {nullptr, errno};
  if (error != 0) return {nullptr, error};
  return {owned, 0};
}

}  // namespace konvero::tcp
