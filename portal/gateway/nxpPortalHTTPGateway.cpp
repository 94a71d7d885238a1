/*
 * Gives the base gateway an HTTP server of its own and binds to it whenever no other server is
 * named.
 */
#include "portal/gateway/nxpPortalHTTPGateway.h"

namespace konvero {

TnxPortalHTTPGateway::TnxPortalHTTPGateway(LogWriter* log, std::string defaultInfoKey,
                                           MainThreadDispatcher* dispatcher)
    : TnxBasePortalGateway(log, std::move(defaultInfoKey), dispatcher),
      fInternalHttpServer(std::make_unique<TRtcHttpServer>()) {
  fInternalHttpServer->MaxHeaderSize = 64000;
  fInternalHttpServer->MaxRequestSize = 16000;
  fInternalHttpServer->MultiThreaded = true;
  fInternalHttpServer->Timeout.AfterConnecting = 30;
  fInternalHttpServer->FixupRequest.RemovePrefix = true;
  // Runs this class's override, which turns null into the internal server.
  BindToServer(nullptr);
}

TnxPortalHTTPGateway::~TnxPortalHTTPGateway() {
  StopListen();
  // The base version really unbinds; the override would bind the internal server again. It must
  // happen before that server is freed, since the base destructor still calls StopListen on
  // whatever is bound.
  TnxBasePortalGateway::BindToServer(nullptr);
}

void TnxPortalHTTPGateway::BindToServer(TRtcHttpServer* server) {
  TnxBasePortalGateway::BindToServer(server ? server : fInternalHttpServer.get());
}

void TnxPortalHTTPGateway::setName(std::string name) {
  serverName_ = name + "_InternalHTTPServer";
  TnxBasePortalGateway::setName(std::move(name));
}

}  // namespace konvero
