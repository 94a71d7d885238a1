// A complete gateway in one object: the base gateway bound to its own HTTP
// server, which only needs a port and Listen.
#pragma once

#include <memory>

#include "pack/http_server.h"
#include "portal/gateway/nxpPortalGateway.h"

namespace konvero {

class TnxPortalHTTPGateway : public TnxBasePortalGateway {
 public:
  TnxPortalHTTPGateway(LogWriter* log, std::string defaultInfoKey, MainThreadDispatcher* dispatcher = nullptr);
  ~TnxPortalHTTPGateway();

  // The internal server's settings and events (srv... of the component).
  TRtcHttpServer& InternalHttpServer() { return *fInternalHttpServer; }
  const std::string& srvServerAddr() const { return fInternalHttpServer->ServerAddr; }
  void setSrvServerAddr(std::string v) { fInternalHttpServer->ServerAddr = std::move(v); }
  const std::string& srvServerPort() const { return fInternalHttpServer->ServerPort; }
  void setSrvServerPort(std::string v) { fInternalHttpServer->ServerPort = std::move(v); }
  bool srvMultiThreaded() const { return fInternalHttpServer->MultiThreaded; }
  void setSrvMultiThreaded(bool v) { fInternalHttpServer->MultiThreaded = v; }
  TRtcTimeout& srvTimeout() { return fInternalHttpServer->Timeout; }
  size_t srvMaxRequestSize() const { return fInternalHttpServer->MaxRequestSize; }
  void setSrvMaxRequestSize(size_t v) { fInternalHttpServer->MaxRequestSize = v; }
  size_t srvMaxHeaderSize() const { return fInternalHttpServer->MaxHeaderSize; }
  void setSrvMaxHeaderSize(size_t v) { fInternalHttpServer->MaxHeaderSize = v; }

  // None means the gateway's own server.
  void BindToServer(TRtcHttpServer* server) override;

  void setName(std::string name);
  const std::string& InternalHTTPServerName() const { return serverName_; }

 private:
  std::unique_ptr<TRtcHttpServer> fInternalHttpServer;
  std::string serverName_;
};

}  // namespace konvero
