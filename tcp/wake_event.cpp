#include "tcp/wake_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace konvero::tcp {

WakeEvent::WakeEvent() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
}

WakeEvent::~WakeEvent() {
  close(fd_);
}

void WakeEvent::Set() {
  uint64_t one = 1;
  // A full counter (never reached here) still leaves the event set.
  [[maybe_unused]] ssize_t written = write(fd_, &one, sizeof one);
}

bool WakeEvent::Reset() {
  uint64_t value = 0;
  return read(fd_, &value, sizeof value) == sizeof value;
}

}  // namespace konvero::tcp
