/*
 * Runs the gateway in the foreground: it prepares signals, log and gateway, loads the user info if
 * a file is named, listens, and then blocks until a signal arrives. Listening stops before the
 * user info is saved. The exit status is 1 when loading, listening or saving fails.
 */
#include "app/GatewayMode.h"

#include <signal.h>

#include <cstdio>
#include <filesystem>

#include "app/InstallationSettings.h"
#include "app/SignalWaiter.h"
#include "pack/log_writer.h"
#include "portal/gateway/nxpPortalHTTPGateway.h"

namespace konvero {

int RunGateway(const GatewayOptions& options) {
  SignalWaiter signals;  // before any thread starts, so that every thread leaves the signals to it
  LogWriter log(options.logDir.empty() ? LogWriter::DefaultFolder() : std::filesystem::path(options.logDir));
  TnxPortalHTTPGateway gateway(&log, DefaultInfoFileKey());
  gateway.setName("nxPortalHTTPGateway1");
  gateway.setWriteLog(options.writeLog);
  gateway.setSrvServerAddr(options.address);
  gateway.setSrvServerPort(std::to_string(options.port));
  std::string listenError;
  // Listen() gives just a bool; the reason for a failure comes through this handler.
  gateway.InternalHttpServer().OnListenError = [&](TRtcHttpServer&, const std::string& message) {
    listenError = message;
  };
  if (!options.infoFile.empty()) {
    gateway.setInfoFileName(options.infoFile);
    try {
      // A failed load ends the run here, before the port is opened and before SaveInfo could write
      // under the same name.
      gateway.LoadInfo();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "konvero gateway: %s\n", e.what());
      return 1;
    }
  }
  if (!gateway.Listen()) {
    std::fprintf(stderr, "konvero gateway: cannot listen on %s:%d: %s\n",
                 options.address.empty() ? "*" : options.address.c_str(), options.port, listenError.c_str());
    return 1;
  }
  std::printf("Konvero gateway listening on %s:%u (module path %s)\n",
              options.address.empty() ? "all interfaces" : options.address.c_str(),
              static_cast<unsigned>(gateway.InternalHttpServer().LocalPort()), gateway.smModuleFileName().c_str());
  std::printf("Logs: %s%s. Press Ctrl+C to stop.\n", log.folder().c_str(),
              options.writeLog ? "" : " (gateway log off; --write-log turns it on)");
  // Wait() may block for hours, and stdout is fully buffered when it is a pipe or a file.
  std::fflush(stdout);

  int signal = signals.Wait();
  std::printf("Stopping (%s)...\n", signal == SIGINT ? "interrupt" : "terminate");
  gateway.StopListen();
  int status = 0;
  if (!options.infoFile.empty()) {
    try {
      gateway.SaveInfo();
      std::printf("User info saved to %s\n", options.infoFile.c_str());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "konvero gateway: %s\n", e.what());
      // A failed save still lets the shutdown finish; it shows in the exit status.
      status = 1;
    }
  }
  std::fflush(stdout);
  return status;
}

}  // namespace konvero
