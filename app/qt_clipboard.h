// The system clipboard through Qt: one entry per MIME type.
#pragma once

#include <memory>

#include "platform/clipboard.h"

namespace konvero::platform {
class MainThreadDispatcher;
}  // namespace konvero::platform

namespace konvero::app {

// Qt's clipboard lives on the main thread; calls from other threads are
// carried there and wait for it.
class QtClipboard final : public platform::Clipboard {
 public:
  explicit QtClipboard(platform::MainThreadDispatcher& main_thread) : main_thread_(main_thread) {}

  std::vector<platform::ClipboardEntry> Read() override;
  void Write(std::vector<platform::ClipboardEntry> entries) override;

 private:
  platform::MainThreadDispatcher& main_thread_;
};

// The Qt clipboard when the program runs on a display, else one that keeps nothing.
std::shared_ptr<platform::Clipboard> MakeSystemClipboard(platform::MainThreadDispatcher& main_thread);

}  // namespace konvero::app
