/*
 * Waits for data on one socket, wraps each chunk it receives in a record carrying the connection's
 * id, and sets the read event once per drain, however many records that drain wrote. When the peer
 * closes or the socket fails, the closed handler runs and the thread ends; a stop ends it without
 * that call.
 */
#include "tcp/listener_thread.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "tcp/byte_ring.h"
#include "tcp/connection_record.h"
#include "tcp/socket.h"

namespace konvero::tcp {

ListenerThread::ListenerThread(std::shared_ptr<Socket> socket, ByteRing& ring, WakeEvent& read_event,
                               std::string id, ClosedHandler on_closed)
    : socket_(std::move(socket)),
      ring_(ring),
      read_event_(read_event),
      id_(std::move(id)),
      on_closed_(std::move(on_closed)) {}

ListenerThread::~ListenerThread() {
  stop_.Set();
  if (thread_.joinable()) thread_.join();
}

void ListenerThread::Start() {
  thread_ = std::thread([this] {
    Run();
    // Set after Run, so finished() turns true only once the closed handler has returned.
    finished_.store(true, std::memory_order_release);
  });
}

void ListenerThread::Run() {
  pollfd waits[2] = {{socket_->fd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
  for (;;) {
    if (poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (waits[1].revents != 0) return;
    // Any event counts, not just POLLIN: poll also reports hang-ups and errors, and Drain finds
    // out which it was.
    if (waits[0].revents == 0) continue;
    bool wrote = false;
    bool open = Drain(wrote);
    // Comes before the close is handled, so the last records of a closing connection still wake
    // the harvester.
    if (wrote) read_event_.Set();
    if (!open) {
      if (on_closed_) on_closed_(id_);
      return;
    }
  }
}

bool ListenerThread::Drain(bool& wrote) {
  int fd = socket_->fd();
  for (;;) {
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0) return false;
    if (waiting <= 0) {
      // Nothing waits: either the socket is idle or the peer has closed it.
      char probe;
      // Peeking leaves the byte in place. A result of 0 means the peer closed, EAGAIN means idle,
      // and a positive result means data came in after FIONREAD, so the loop measures again.
      ssize_t peeked = recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (peeked > 0) continue;
      return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    std::vector<uint8_t> chunk(static_cast<size_t>(waiting));
    ssize_t received = recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (received < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
      return false;
    }
    if (received == 0) return false;
    chunk.resize(static_cast<size_t>(received));
    ring_.Write(EncodeConnectionRecord(id_, chunk));
    wrote = true;
  }
}

}  // namespace konvero::tcp
