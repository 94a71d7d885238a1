/*
 * Plays the remote side of a TCP conversation for tests, holding one accepted connection at a time
 * beside the listening socket. Accept has to succeed before bytes can move. The waits in Accept,
 * ReceiveUntil and WaitForClose go through poll with a time limit, so a silent client gives false
 * or a short text, not a hung test.
 */
#include "local_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace konvero::tcp {

namespace {

// Poll also reports a hangup or an error here, so the recv that follows gets to see a close. A
// timeout and a failed poll both give false.
bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd wait{fd, POLLIN, 0};
  return poll(&wait, 1, static_cast<int>(timeout.count())) == 1;
}

}  // namespace

LocalPeer::LocalPeer(int backlog) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 at the bind, so the system picks a free one; getsockname can read it back
  // only afterwards.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_fd_, backlog) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port_ = ntohs(address.sin_port);
}

LocalPeer::~LocalPeer() {
  CloseConnection();
  close(listen_fd_);
}

bool LocalPeer::Accept(std::chrono::milliseconds timeout) {
  CloseConnection();
  if (!WaitReadable(listen_fd_, timeout)) return false;
  connection_fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  return connection_fd_ >= 0;
}

std::string LocalPeer::ReceiveUntil(std::string_view end, std::chrono::milliseconds timeout) {
  std::string received;
  // One deadline covers all rounds, so bytes that trickle in do not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (received.find(end) == std::string::npos) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitReadable(connection_fd_, left)) break;
    char buffer[4096];
    ssize_t got = recv(connection_fd_, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    received.append(buffer, static_cast<size_t>(got));
  }
  return received;
}

void LocalPeer::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and end the test
    // process.
    ssize_t sent = send(connection_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

bool LocalPeer::WaitForClose(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitReadable(connection_fd_, left)) return false;
    char buffer[4096];
    ssize_t got = recv(connection_fd_, buffer, sizeof buffer, 0);
    // A reset counts as a close too; bytes that still arrive are dropped.
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

void LocalPeer::CloseConnection() {
  if (connection_fd_ >= 0) close(connection_fd_);
  connection_fd_ = -1;
}

}  // namespace konvero::tcp
