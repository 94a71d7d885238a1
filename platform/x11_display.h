// One connection to an X display, closed when the object goes. Xlib itself stays out of this
// header (it defines macros such as None and CurrentTime); code of the platform layer reaches the
// connection through native().
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

struct _XDisplay;

namespace konvero::platform {

class X11Display {
 public:
  // Told, once, that the connection to the display named broke (the X server went away). It runs
  // on the thread whose Xlib call found the break, inside that call: it must not call Xlib.
  using LossHandler = std::function<void(const std::string& display_name)>;

  // Opens `name` (empty: $DISPLAY). Raises DisplayError "cannot open display ..." when it cannot.
  // A broken connection never ends the process: Xlib's calls on it return at once and fail
  // from then on, Lost() answers true, and `on_loss` is told.
  static std::unique_ptr<X11Display> Open(const std::string& name, LossHandler on_loss = {});
  ~X11Display();
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;

  _XDisplay* Native() const { return display_; }
  // The display's name as Xlib resolved it (":1", "host:0.0", ...).
  const std::string& Name() const { return name_; }

  // Runs `requests` and waits for the server; answers the X error code the requests raised, or 0.
  // Errors are never fatal to the process.
  int Checked(const std::function<void()>& requests) const;

  // True once the connection broke; every later request fails.
  bool Lost() const { return lost_.load(std::memory_order_acquire); }

 private:
  X11Display(_XDisplay* display, std::string name, LossHandler on_loss)
      : display_(display), name_(std::move(name)), on_loss_(std::move(on_loss)) {}
  static void OnConnectionLost(_XDisplay* display, void* self);

  _XDisplay* display_;
  std::string name_;
  LossHandler on_loss_;
  std::atomic<bool> lost_{false};
};

}  // namespace konvero::platform
