/*
 * Checks that there is a display, builds what the windows need, shows the main window and runs
 * Qt's event loop, whose result is the exit code. The dispatcher, log and keyboard map are locals
 * handed over by pointer, so they are declared before the window and outlive it.
 */
#include "app/window_mode.h"

#include <QApplication>
#include <QScreen>
#include <QSettings>
#include <cstdio>
#include <cstdlib>

#include "app/installation_settings.h"
#include "app/main_window.h"
#include "app/qt_clipboard.h"
#include "app/qt_main_thread_dispatcher.h"
#include "app/quit_signals.h"
#include "desktop/viewer/keyboard_map.h"
#include "pack/log_writer.h"
#include "platform/desktop_devices.h"

namespace konvero::app {

namespace {

// Looks only at whether one of the variables is set and not empty, not at whether the display
// answers. QT_QPA_PLATFORM counts too, since Qt platforms such as "offscreen" need no display
// server.
bool HaveDisplay() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  return (display && *display) || (wayland && *wayland) || (platform && *platform);
}

}  // namespace

int RunWindows(int argc, char** argv, int gateway_port, const std::optional<JoinOptions>& join) {
  // Has to come before QApplication, which aborts the process when it finds no display to connect
  // to.
  if (!HaveDisplay()) {
    std::fprintf(stderr,
                 "konvero: no display to open the windows on (DISPLAY is not set).\n"
                 "To present without windows: konvero present [--display :0]\n"
                 "To watch without windows:   konvero view NAME ADDRESS --snapshot FILE.png\n");
    return 1;
  }
  // Before QApplication, whose threads must leave the signals to the main loop.
  QuitSignals quit_signals;
  QApplication app(argc, argv);
  QApplication::setApplicationName("Konvero");
  QApplication::setOrganizationName("konvero");
  QApplication::setDesktopFileName("konvero");

  QtMainThreadDispatcher dispatcher;
  pack::LogWriter log(pack::LogWriter::DefaultFolder());
  desktop::viewer::TableKeyboardMap keyboard;
  MainWindow::Services services;
  services.dispatcher = &dispatcher;
  services.log = &log;
  services.clipboard = MakeSystemClipboard(dispatcher);
  services.keyboard = &keyboard;
  services.info_file_key = DefaultInfoFileKey();
  services.devices = [] { return platform::MakeX11Devices(""); };
  services.gateway_port = gateway_port;

  MainWindow window(services);
  // A logout, a shutdown or Ctrl+C ends the meeting as the windows' Close does.
  quit_signals.Watch([&window](int) { window.EndOnSignal(); });
  window.show();
  if (join) window.Join(join->name, join->address, join->port);
  return app.exec();
}

}  // namespace konvero::app
