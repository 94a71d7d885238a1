// An event a thread can wait for with poll, beside its sockets (an eventfd).
#pragma once

namespace konvero::tcp {

class WakeEvent {
 public:
  // Raises std::system_error when the system has no event to give.
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  // Sets the event; it stays set until Reset.
  void Set();
  // Clears the event; returns whether it was set.
  bool Reset();
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace konvero::tcp
