// A complete gateway in one object: the base gateway bound to its own HTTP
// server, which only needs a port and Listen.
#pragma once

#include <memory>

#include "pack/http_server.h"
#include "portal/gateway/gateway_component.h"

namespace konvero::portal::gateway {

class HttpGateway : public GatewayComponent {
 public:
  HttpGateway(pack::LogWriter* log, std::string default_info_key,
              platform::MainThreadDispatcher* dispatcher = nullptr);
  ~HttpGateway();

  // The internal server's settings and events (srv... of the component).
  pack::HttpServer& InternalHttpServer() { return *internal_http_server_; }
  const std::string& SrvServerAddr() const { return internal_http_server_->server_addr; }
  void SetSrvServerAddr(std::string v) { internal_http_server_->server_addr = std::move(v); }
  const std::string& SrvServerPort() const { return internal_http_server_->server_port; }
  void SetSrvServerPort(std::string v) { internal_http_server_->server_port = std::move(v); }
  bool SrvMultiThreaded() const { return internal_http_server_->multi_threaded; }
  void SetSrvMultiThreaded(bool v) { internal_http_server_->multi_threaded = v; }
  pack::ServerTimeouts& SrvTimeout() { return internal_http_server_->timeout; }
  size_t SrvMaxRequestSize() const { return internal_http_server_->max_request_size; }
  void SetSrvMaxRequestSize(size_t v) { internal_http_server_->max_request_size = v; }
  size_t SrvMaxHeaderSize() const { return internal_http_server_->max_header_size; }
  void SetSrvMaxHeaderSize(size_t v) { internal_http_server_->max_header_size = v; }

  // None means the gateway's own server.
  void BindToServer(pack::HttpServer* server) override;

  void SetName(std::string name);
  const std::string& InternalHTTPServerName() const { return server_name_; }

 private:
  std::unique_ptr<pack::HttpServer> internal_http_server_;
  std::string server_name_;
};

}  // namespace konvero::portal::gateway
