// A self-contained gateway: the function group wired to a server module at
// the module path, a status page at "/status" (and at "/" unless the web
// viewer is served there), optionally the web viewer's files, and a link that
// joins them to one HTTP server. HttpGateway (http_gateway.h) adds the server.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pack/data_provider.h"
#include "pack/server_module.h"
#include "pack/static_file_provider.h"
#include "portal/gateway/gateway.h"

namespace konvero::pack {
class HttpServer;
}  // namespace konvero::pack

namespace konvero::portal::gateway {

// The status page's file, read from the current directory when present.
inline constexpr const char* kStatusPageFile = "PortalGateway.html";
// Where the status page always is.
inline constexpr std::string_view kStatusPagePath = "/status";
// The web viewer's page, which the gateway also answers at "/".
inline constexpr std::string_view kWebViewerPagePath = "/index.html";
// What the web viewer's page may load and run: only its own origin's files,
// its WebAssembly, and calls back to this gateway.
inline constexpr std::string_view kWebViewerContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; connect-src 'self'; "
    "img-src 'self' data: blob:; style-src 'self'; frame-ancestors 'none'";

class GatewayComponent : public Gateway {
 public:
  GatewayComponent(pack::LogWriter* log, std::string default_info_key,
                   platform::MainThreadDispatcher* dispatcher = nullptr);
  ~GatewayComponent();

  TextEvent on_error;  // for the owner; the gateway never raises it itself

  // The server module's settings.
  int SmEncryptionKey() const { return server_module_->encryption_key; }
  void SetSmEncryptionKey(int v) { server_module_->encryption_key = v; }
  const std::string& SmSecureKey() const { return server_module_->secure_key; }
  void SetSmSecureKey(std::string v) { server_module_->secure_key = std::move(v); }
  bool SmForceEncryption() const { return server_module_->force_encryption; }
  void SetSmForceEncryption(bool v) { server_module_->force_encryption = v; }
  int SmAutoSessionsLive() const { return server_module_->auto_sessions_live; }
  void SetSmAutoSessionsLive(int v) {
    server_module_->auto_sessions_live = v;
    session_live_after_login = v;
  }
  bool SmAutoSessions() const { return server_module_->auto_sessions; }
  void SetSmAutoSessions(bool v) { server_module_->auto_sessions = v; }
  pack::SessionLockType SmAutoSessionsLock() const { return server_module_->auto_sessions_lock; }
  void SetSmAutoSessionsLock(pack::SessionLockType v) { server_module_->auto_sessions_lock = v; }
  const std::string& SmModuleHost() const { return server_module_->module_host; }
  void SetSmModuleHost(std::string v) { server_module_->module_host = std::move(v); }
  const std::string& SmModuleFileName() const { return server_module_->module_file_name; }
  void SetSmModuleFileName(std::string v) { server_module_->module_file_name = std::move(v); }
  pack::ServerModule::SessionEvent& SmOnSessionOpen() { return server_module_->on_session_open; }
  pack::ServerModule::SessionEvent& SmOnSessionClose() { return server_module_->on_session_close; }
  pack::DataProvider::ConnectionEvent& SmOnRequestAccepted() { return server_module_->on_request_accepted; }
  pack::DataProvider::ConnectionEvent& SmOnResponseDone() { return server_module_->on_response_done; }

  pack::ServerModule& server_module() { return *server_module_; }
  pack::DualDataServerLink& ServerLink() { return *server_link_; }
  pack::HttpServer* Server() const { return server_; }

  // Starts the bound server listening; false when it cannot (its OnListenError tells why).
  bool Listen();
  void StopListen();

  // Binds to a server; fails while the bound server listens.
  virtual void BindToServer(pack::HttpServer* server);
  virtual bool IsStatusPage(std::string_view path) const {
    return path == kStatusPagePath || (path == "/" && !web_viewer_);
  }
  virtual void WriteStatusPage(pack::ServerConnection& sender);

  // Serves `files` (kept by the caller for the gateway's life), with the file
  // at kWebViewerPagePath also at "/" in place of the status page. Call it
  // while the server does not listen. False (nothing served) without that page.
  bool ServeWebViewer(std::span<const pack::StaticFile> files);
  bool ServesWebViewer() const { return web_viewer_ != nullptr; }

  // Runs one remote call with the session kept in the connection's Info and the portal log around it.
  bool CallFunction(pack::ServerConnection& sender, pack::FunctionCall& param, pack::Value& result) override;

  // Names the gateway and its parts after it.
  void SetName(std::string name);
  const std::string& ServerProviderName() const { return provider_name_; }
  const std::string& ServerModuleName() const { return module_name_; }
  const std::string& InternalProviderName() const { return internal_provider_name_; }

 private:
  std::unique_ptr<pack::DualDataServerLink> server_link_;
  std::unique_ptr<pack::DataProvider> rtc_gate_test_provider_;
  std::unique_ptr<pack::ServerModule> server_module_;
  std::unique_ptr<pack::StaticFileProvider> web_viewer_;
  pack::HttpServer* server_ = nullptr;
  std::string provider_name_, module_name_, internal_provider_name_;
};

}  // namespace konvero::portal::gateway
