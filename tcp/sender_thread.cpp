/*
 * Sends one block from its own thread, going on after partial sends and sleeping in poll while the
 * socket is full. The thread ends when all bytes are handed over, when an error has been reported,
 * or when stop_ is set during such a wait.
 */
#include "tcp/sender_thread.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "tcp/socket.h"

namespace konvero::tcp {

SenderThread::SenderThread(std::shared_ptr<Socket> socket, std::vector<uint8_t> bytes, std::string id,
                           ErrorHandler on_error)
    : socket_(std::move(socket)),
      bytes_(std::move(bytes)),
      id_(std::move(id)),
      on_error_(std::move(on_error)) {}

SenderThread::~SenderThread() {
  stop_.Set();
  if (thread_.joinable()) thread_.join();
}

void SenderThread::Start() {
  thread_ = std::thread([this] {
    Run();
    finished_.store(true, std::memory_order_release);
  });
}

void SenderThread::Run() {
  int fd = socket_->fd();
  size_t sent = 0;
  while (sent < bytes_.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that could end the process. If 600 of 1000 bytes are taken, the next call offers the 400
    // from offset 600.
    ssize_t result = send(fd, bytes_.data() + sent, bytes_.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (result > 0) {
      sent += static_cast<size_t>(result);
      continue;
    }
    int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) {
      if (on_error_) on_error_(id_, error);
      return;
    }
    // The socket is full: wait until it takes data again, or until stopped.
    pollfd waits[2] = {{fd, POLLOUT, 0}, {stop_.fd(), POLLIN, 0}};
    if (poll(waits, 2, -1) < 0 && errno != EINTR) return;
    if (waits[1].revents != 0) return;
  }
}

}  // namespace konvero::tcp
