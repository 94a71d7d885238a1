// A self-contained gateway: the function group wired to a server module at
// the module path, a status page at "/", and a link that joins both to one
// HTTP server. TnxPortalHTTPGateway (nxpPortalHTTPGateway.h) adds the server.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pack/data_provider.h"
#include "pack/server_module.h"
#include "portal/gateway/rtcpGateway.h"

namespace konvero {

class TRtcHttpServer;

// The status page's file, read from the current directory when present.
inline constexpr const char* kStatusPageFile = "PortalGateway.html";

class TnxBasePortalGateway : public TRtcPGateFunctionGroup {
 public:
  TnxBasePortalGateway(LogWriter* log, std::string defaultInfoKey, MainThreadDispatcher* dispatcher = nullptr);
  ~TnxBasePortalGateway();

  TRtcTextEvent OnError;  // for the owner; the gateway never raises it itself

  // The server module's settings.
  int smEncryptionKey() const { return fServerModule->EncryptionKey; }
  void setSmEncryptionKey(int v) { fServerModule->EncryptionKey = v; }
  const std::string& smSecureKey() const { return fServerModule->SecureKey; }
  void setSmSecureKey(std::string v) { fServerModule->SecureKey = std::move(v); }
  bool smForceEncryption() const { return fServerModule->ForceEncryption; }
  void setSmForceEncryption(bool v) { fServerModule->ForceEncryption = v; }
  int smAutoSessionsLive() const { return fServerModule->AutoSessionsLive; }
  void setSmAutoSessionsLive(int v) { fServerModule->AutoSessionsLive = v; }
  bool smAutoSessions() const { return fServerModule->AutoSessions; }
  void setSmAutoSessions(bool v) { fServerModule->AutoSessions = v; }
  TRtcSessionLockType smAutoSessionsLock() const { return fServerModule->AutoSessionsLock; }
  void setSmAutoSessionsLock(TRtcSessionLockType v) { fServerModule->AutoSessionsLock = v; }
  const std::string& smModuleHost() const { return fServerModule->ModuleHost; }
  void setSmModuleHost(std::string v) { fServerModule->ModuleHost = std::move(v); }
  const std::string& smModuleFileName() const { return fServerModule->ModuleFileName; }
  void setSmModuleFileName(std::string v) { fServerModule->ModuleFileName = std::move(v); }
  TRtcServerModule::SessionEvent& smOnSessionOpen() { return fServerModule->OnSessionOpen; }
  TRtcServerModule::SessionEvent& smOnSessionClose() { return fServerModule->OnSessionClose; }
  TRtcDataProvider::ConnectionEvent& smOnRequestAccepted() { return fServerModule->OnRequestAccepted; }
  TRtcDataProvider::ConnectionEvent& smOnResponseDone() { return fServerModule->OnResponseDone; }

  TRtcServerModule& ServerModule() { return *fServerModule; }
  TRtcDualDataServerLink& ServerLink() { return *fServerLink; }
  TRtcHttpServer* Server() const { return fServer; }

  // Starts the bound server listening; false when it cannot (its OnListenError tells why).
  bool Listen();
  void StopListen();

  // Binds to a server; fails while the bound server listens.
  virtual void BindToServer(TRtcHttpServer* server);
  virtual bool IsStatusPage(std::string_view path) const { return path == "/"; }
  virtual void WriteStatusPage(TRtcServerConnection& Sender);

  // Runs one remote call with the session kept in the connection's Info and the portal log around it.
  bool CallFunction(TRtcServerConnection& Sender, TRtcFunctionInfo& Param, TRtcValue& Result) override;

  // Names the gateway and its parts after it.
  void setName(std::string name);
  const std::string& ServerProviderName() const { return providerName_; }
  const std::string& ServerModuleName() const { return moduleName_; }
  const std::string& InternalProviderName() const { return internalProviderName_; }

 private:
  std::unique_ptr<TRtcDualDataServerLink> fServerLink;
  std::unique_ptr<TRtcDataProvider> fRtcGateTestProvider;
  std::unique_ptr<TRtcServerModule> fServerModule;
  TRtcHttpServer* fServer = nullptr;
  std::string providerName_, moduleName_, internalProviderName_;
};

}  // namespace konvero
