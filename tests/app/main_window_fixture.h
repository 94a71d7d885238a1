// A main window as the program makes it, for the window tests: a log under the temporary folder,
// no clipboard, a keyboard table, no gateway unless a port is given, and no remembered geometry
// unless asked.
#pragma once

#include <filesystem>
#include <memory>

#include "app/main_window.h"
#include "app/qt_main_thread_dispatcher.h"
#include "app/session_tab.h"
#include "desktop/viewer/keyboard_map.h"
#include "pack/log_writer.h"
#include "platform/clipboard.h"

namespace konvero::app::testing {

struct MainWindowFixture {
  QtMainThreadDispatcher dispatcher;
  pack::LogWriter log{std::filesystem::temp_directory_path() / "konvero-window-tests"};
  desktop::viewer::TableKeyboardMap keyboard;
  std::unique_ptr<MainWindow> window;

  explicit MainWindowFixture(int gateway_port = 0, bool remember_geometry = false) {
    MainWindow::Services s;
    s.dispatcher = &dispatcher;
    s.log = &log;
    s.clipboard = std::make_shared<platform::NullClipboard>();
    s.keyboard = &keyboard;
    s.info_file_key = "0123456789abcde";
    s.gateway_port = gateway_port;
    s.remember_geometry = remember_geometry;
    window = std::make_unique<MainWindow>(s);
    window->show();
  }
  // A tab whose session never reaches a host (nothing listens on port 9).
  SessionTab& JoinNowhere() {
    window->Join("ann", "127.0.0.1", 9);
    return *window->SelectedTab();
  }
};

}  // namespace konvero::app::testing
