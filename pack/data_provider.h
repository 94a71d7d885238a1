// A data provider answers the requests its check accepts: the server asks
// each provider in turn and hands the complete request to the first that
// accepts it. The server module is one provider, a status page another.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <mutex>
#include <vector>

#include "pack/server_connection.h"

namespace konvero::pack {

class HttpServer;
class DualDataServerLink;

class DataProvider {
 public:
  using ConnectionEvent = std::function<void(ServerConnection& sender)>;

  DataProvider() = default;
  DataProvider(const DataProvider&) = delete;
  DataProvider& operator=(const DataProvider&) = delete;
  // Detaches from the server; the server must not be listening any more.
  virtual ~DataProvider();

  // Joins a server directly (null leaves it).
  void SetServer(HttpServer* server);
  HttpServer* Server() const { return server_; }
  // Joins a link, which joins its server.
  void SetLink(DualDataServerLink* link);
  DualDataServerLink* Link() const { return link_; }

  // Takes the request by calling Sender.Accept() (the path is Sender.request().FileName).
  ConnectionEvent on_check_request;
  // The request is complete; write the answer with Sender.Write().
  ConnectionEvent on_data_received;

  // Called by the server on its worker threads.
  virtual bool CheckRequest(ServerConnection& sender);
  virtual void DataReceived(ServerConnection& sender);
  // Called by the server when it starts listening (its I/O context then
  // runs) and after it stopped (no worker thread runs any more).
  virtual void ServerStarted(boost::asio::io_context&) {}
  virtual void ServerStopped() {}

 private:
  friend class DualDataServerLink;
  HttpServer* server_ = nullptr;
  DualDataServerLink* link_ = nullptr;
};

// Joins providers to one server; changing the link's server moves them all.
class DualDataServerLink {
 public:
  DualDataServerLink() = default;
  DualDataServerLink(const DualDataServerLink&) = delete;
  DualDataServerLink& operator=(const DualDataServerLink&) = delete;
  ~DualDataServerLink();

  void SetServer(HttpServer* server);
  HttpServer* Server() const { return server_; }

 private:
  friend class DataProvider;
  void Attach(DataProvider* provider);
  void Detach(DataProvider* provider);

  HttpServer* server_ = nullptr;
  std::vector<DataProvider*> providers_;
};

}  // namespace konvero::pack
