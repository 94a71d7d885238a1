/*
 * Runs the gateway without a window, from start to exit code. It loads the identity key, sets up
 * the gateway, reads the user info if a file is named, listens, prints the meeting links and then
 * blocks until a signal comes. The order of the locals matters: the log is declared before the
 * gateway that is given a pointer to it, and so is destroyed after it. A key, info file or
 * listening failure prints a message to stderr and returns 1.
 */
#include "app/gateway_mode.h"

#include <signal.h>

#include <cstdio>
#include <filesystem>

#include "app/installation_settings.h"
#include "app/signal_waiter.h"
#include "pack/identity_key.h"
#include "pack/log_writer.h"
#include "pack/meeting_link.h"
#include "platform/local_machine.h"
#include "portal/gateway/http_gateway.h"

namespace konvero::app {

int RunGateway(const GatewayOptions& options) {
  SignalWaiter signals;  // before any thread starts, so that every thread leaves the signals to it
  pack::LogWriter log(options.log_dir.empty() ? pack::LogWriter::DefaultFolder()
                                              : std::filesystem::path(options.log_dir));
  std::shared_ptr<const pack::IdentityKey> identity;
  try {
    identity = std::make_shared<pack::IdentityKey>(pack::IdentityKey::LoadOrCreate(
        options.key_file.empty() ? pack::IdentityKey::DefaultFile() : std::filesystem::path(options.key_file),
        [&log](const std::string& warning) {
          std::fprintf(stderr, "konvero gateway: %s\n", warning.c_str());
          log.Write(portal::gateway::kGatewayLogName, warning);
        }));
  } catch (const pack::IdentityKeyError& e) {
    std::fprintf(stderr, "konvero gateway: %s\n", e.what());
    return 1;
  }
  portal::gateway::HttpGateway gateway(&log, DefaultInfoFileKey());
  gateway.server_module().identity = identity;
  gateway.SetName("HttpGateway1");
  gateway.SetWriteLog(options.write_log);
  gateway.SetSrvServerAddr(options.address);
  gateway.SetSrvServerPort(std::to_string(options.port));
  std::string listen_error;
  // Listen itself returns just true or false; the reason arrives through this callback, so it has
  // to be in place before the call.
  gateway.InternalHttpServer().on_listen_error = [&](pack::HttpServer&, const std::string& message) {
    listen_error = message;
  };
  if (!options.info_file.empty()) {
    gateway.SetInfoFileName(options.info_file);
    try {
      gateway.LoadInfo();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "konvero gateway: %s\n", e.what());
      // Going on without the data would let SaveInfo at the end write over the file that could not
      // be read.
      return 1;
    }
  }
  if (!gateway.Listen()) {
    std::fprintf(stderr, "konvero gateway: cannot listen on %s:%d: %s\n",
                 options.address.empty() ? "*" : options.address.c_str(), options.port, listen_error.c_str());
    return 1;
  }
  std::printf("Konvero gateway listening on %s:%u (module path %s)\n",
              options.address.empty() ? "all interfaces" : options.address.c_str(),
              static_cast<unsigned>(gateway.InternalHttpServer().LocalPort()),
              gateway.SmModuleFileName().c_str());
  unsigned port = static_cast<unsigned>(gateway.InternalHttpServer().LocalPort());
  std::string fingerprint = identity->Fingerprint();
  std::printf("Identity %s (short code %s)\n", fingerprint.c_str(),
              pack::IdentityShortCode(fingerprint).value_or("").c_str());
  // An empty address means every interface, so each local address gets a link of its own; a given
  // address yields a single link.
  std::vector<std::string> addresses =
      options.address.empty() ? platform::ListLocalAddresses() : std::vector<std::string>{options.address};
  for (const std::string& address : addresses)
    std::printf("Meeting link: %s\n",
                pack::FormatMeetingLink(address, static_cast<int>(port), fingerprint).c_str());
  std::printf("Logs: %s%s. Press Ctrl+C to stop.\n", log.Folder().c_str(),
              options.write_log ? "" : " (gateway log off; --write-log turns it on)");
  // A stdout that goes to a pipe or file is fully buffered, and the links would stay unseen while
  // Wait blocks.
  std::fflush(stdout);

  int signal = signals.Wait();
  std::printf("Stopping (%s)...\n", signal == SIGINT   ? "interrupt"
                                    : signal == SIGHUP ? "hang-up"
                                                       : "terminate");
  // Listening ends first, and the user info is saved after it.
  gateway.StopListen();
  int status = 0;
  if (!options.info_file.empty()) {
    try {
      gateway.SaveInfo();
      std::printf("User info saved to %s\n", options.info_file.c_str());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "konvero gateway: %s\n", e.what());
      // A failed save does not cut the shutdown short; it just turns the exit code into 1.
      status = 1;
    }
  }
  std::fflush(stdout);
  return status;
}

}  // namespace konvero::app
