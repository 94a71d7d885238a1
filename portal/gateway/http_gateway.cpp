/*
 * Runs the base gateway on an HTTP server it owns, unless a caller binds another one.
 */
#include "portal/gateway/http_gateway.h"

namespace konvero::portal::gateway {

HttpGateway::HttpGateway(pack::LogWriter* log, std::string default_info_key,
                         platform::MainThreadDispatcher* dispatcher)
    : GatewayComponent(log, std::move(default_info_key), dispatcher),
      internal_http_server_(std::make_unique<pack::HttpServer>()) {
  internal_http_server_->max_header_size = 64000;
  internal_http_server_->max_request_size = 16000;
  internal_http_server_->multi_threaded = true;
  internal_http_server_->timeout.after_connecting = 30;
  internal_http_server_->fixup_request.remove_prefix = true;
  // Passing null selects the internal server, which must already exist here.
  BindToServer(nullptr);
}

HttpGateway::~HttpGateway() {
  StopListen();
  // The qualified call unbinds for real, where the override would bind the internal server again.
  // Listening must have stopped, or the base throws.
  GatewayComponent::BindToServer(nullptr);
}

void HttpGateway::BindToServer(pack::HttpServer* server) {
  GatewayComponent::BindToServer(server ? server : internal_http_server_.get());
}

void HttpGateway::SetName(std::string name) {
  server_name_ = name + "_InternalHTTPServer";
  GatewayComponent::SetName(std::move(name));
}

}  // namespace konvero::portal::gateway
