/*
 * Shares one loaded copy of MouseA.dll among its users in the process. The first Acquire loads and
 * initialises it, Imitation forwards events to the resolved function, and the last Release shuts
 * it down, all under one mutex so that no event reaches a library being unloaded.
 */
#include "desktop/host/mouse_driver.h"

#include <memory>
#include <mutex>

#include "platform/system_library.h"

namespace konvero::desktop::host {
namespace {

using InitFunction = int();
using ImitationFunction = void(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t);
using UnInitFunction = void();

struct DriverLibrary {
  std::mutex lock;  // guards everything below
  int users = 0;
  std::unique_ptr<platform::SystemLibrary> library;
  ImitationFunction* imitation = nullptr;
};

DriverLibrary& Driver() {
  static DriverLibrary driver;
  return driver;
}

}  // namespace

bool MouseDriver::Acquire() {
  DriverLibrary& d = Driver();
  std::lock_guard guard(d.lock);
  if (d.users == 0) {
    auto library = platform::SystemLibrary::Open("MouseA.dll");
    if (library == nullptr) return false;
    auto* init = library->Find<InitFunction>("MouseAInit");
    auto* imitation = library->Find<ImitationFunction>("MouseAImitation");
    // Nothing is stored before this point, so a failure leaves users at 0 and the next Acquire
    // starts afresh.
    if (init == nullptr || imitation == nullptr || init() == 0) return false;
    d.library = std::move(library);
    d.imitation = imitation;
  }
  ++d.users;
  return true;
}

void MouseDriver::Release() {
  DriverLibrary& d = Driver();
  std::lock_guard guard(d.lock);
  // A surplus call stops at 0 instead of wrapping; going from 2 users to 1 keeps the library.
  if (d.users == 0 || --d.users > 0) return;
  if (auto* uninit = d.library->Find<UnInitFunction>("MouseAUnInit")) uninit();
  d.imitation = nullptr;
  d.library.reset();
}

bool MouseDriver::Active() {
  DriverLibrary& d = Driver();
  std::lock_guard guard(d.lock);
  return d.users > 0;
}

bool MouseDriver::Imitation(Kind kind, std::uint32_t button, std::uint32_t x, std::uint32_t y) {
  DriverLibrary& d = Driver();
  std::lock_guard guard(d.lock);
  if (d.imitation == nullptr) return false;
  d.imitation(kind, button, x, y);
  return true;
}

}  // namespace konvero::desktop::host
