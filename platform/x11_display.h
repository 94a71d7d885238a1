// One connection to an X display, closed when the object goes. Xlib itself stays out of this
// header (it defines macros such as None and CurrentTime); code of the platform layer reaches the
// connection through native().
#pragma once

#include <functional>
#include <memory>
#include <string>

struct _XDisplay;

namespace konvero::platform {

class X11Display {
 public:
  // Opens `name` (empty: $DISPLAY). Raises DisplayError "cannot open display ..." when it cannot.
  static std::unique_ptr<X11Display> Open(const std::string& name);
  ~X11Display();
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;

  _XDisplay* Native() const { return display_; }
  // The display's name as Xlib resolved it (":1", "host:0.0", ...).
  const std::string& Name() const { return name_; }

  // Runs `requests` and waits for the server; answers the X error code the requests raised, or 0.
  // Errors are never fatal to the process.
  int Checked(const std::function<void()>& requests) const;

 private:
  X11Display(_XDisplay* display, std::string name) : display_(display), name_(std::move(name)) {}
  _XDisplay* display_;
  std::string name_;
};

}  // namespace konvero::platform
