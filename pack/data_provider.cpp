#include "pack/data_provider.h"

#include <algorithm>

#include "pack/http_server.h"

namespace konvero {

TRtcDataProvider::~TRtcDataProvider() {
  setLink(nullptr);
  setServer(nullptr);
}

void TRtcDataProvider::setServer(TRtcHttpServer* server) {
  if (server_ == server) return;
  if (server_) server_->RemoveProvider(this);
  server_ = server;
  if (server_) server_->AddProvider(this);
}

void TRtcDataProvider::setLink(TRtcDualDataServerLink* link) {
  if (link_ == link) return;
  if (link_) link_->detach(this);
  link_ = link;
  if (link_) link_->attach(this);
}

bool TRtcDataProvider::CheckRequest(TRtcServerConnection& Sender) {
  if (OnCheckRequest) OnCheckRequest(Sender);
  return Sender.Accepted();
}

void TRtcDataProvider::DataReceived(TRtcServerConnection& Sender) {
  if (OnDataReceived) OnDataReceived(Sender);
}

TRtcDualDataServerLink::~TRtcDualDataServerLink() {
  for (TRtcDataProvider* provider : std::vector(providers_)) provider->setLink(nullptr);
}

void TRtcDualDataServerLink::setServer(TRtcHttpServer* server) {
  server_ = server;
  for (TRtcDataProvider* provider : providers_) provider->setServer(server);
}

void TRtcDualDataServerLink::attach(TRtcDataProvider* provider) {
  providers_.push_back(provider);
  provider->setServer(server_);
}

void TRtcDualDataServerLink::detach(TRtcDataProvider* provider) {
  std::erase(providers_, provider);
  provider->setServer(nullptr);
}

}  // namespace konvero
