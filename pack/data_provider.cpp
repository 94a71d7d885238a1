/*
 * Keeps both sides of each registration in step: a provider with its server, and a provider with
 * its link. The setters leave the old partner before joining the new one, and an unchanged pointer
 * returns at once. A link passes its own server on to providers as they attach, and null as they
 * detach.
 */
#include "pack/data_provider.h"

#include <algorithm>

#include "pack/http_server.h"

namespace konvero::pack {

DataProvider::~DataProvider() {
  SetLink(nullptr);
  SetServer(nullptr);
}

void DataProvider::SetServer(HttpServer* server) {
  if (server_ == server) return;
  if (server_) server_->RemoveProvider(this);
  server_ = server;
  if (server_) server_->AddProvider(this);
}

void DataProvider::SetLink(DualDataServerLink* link) {
  if (link_ == link) return;
  if (link_) link_->Detach(this);
  link_ = link;
  if (link_) link_->Attach(this);
}

bool DataProvider::CheckRequest(ServerConnection& sender) {
  if (on_check_request) on_check_request(sender);
  return sender.Accepted();
}

void DataProvider::DataReceived(ServerConnection& sender) {
  if (on_data_received) on_data_received(sender);
}

DualDataServerLink::~DualDataServerLink() {
  // Walks a copy, because SetLink(nullptr) calls Detach, which erases from providers_ during the
  // loop.
  for (DataProvider* provider : std::vector(providers_)) provider->SetLink(nullptr);
}

void DualDataServerLink::SetServer(HttpServer* server) {
  server_ = server;
  for (DataProvider* provider : providers_) provider->SetServer(server);
}

void DualDataServerLink::Attach(DataProvider* provider) {
  providers_.push_back(provider);
  provider->SetServer(server_);
}

void DualDataServerLink::Detach(DataProvider* provider) {
  std::erase(providers_, provider);
  provider->SetServer(nullptr);
}

}  // namespace konvero::pack
