// A data provider answers the requests its check accepts: the server asks
// each provider in turn and hands the complete request to the first that
// accepts it. The server module is one provider, a status page another.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "pack/server_connection.h"

namespace konvero {

class TRtcHttpServer;
class TRtcDualDataServerLink;

class TRtcDataProvider {
 public:
  using ConnectionEvent = std::function<void(TRtcServerConnection& Sender)>;

  TRtcDataProvider() = default;
  TRtcDataProvider(const TRtcDataProvider&) = delete;
  TRtcDataProvider& operator=(const TRtcDataProvider&) = delete;
  // Detaches from the server; the server must not be listening any more.
  virtual ~TRtcDataProvider();

  // Joins a server directly (null leaves it).
  void setServer(TRtcHttpServer* server);
  TRtcHttpServer* Server() const { return server_; }
  // Joins a link, which joins its server.
  void setLink(TRtcDualDataServerLink* link);
  TRtcDualDataServerLink* Link() const { return link_; }

  // Takes the request by calling Sender.Accept() (the path is Sender.Request().FileName).
  ConnectionEvent OnCheckRequest;
  // The request is complete; write the answer with Sender.Write().
  ConnectionEvent OnDataReceived;

  // Called by the server on its worker threads.
  virtual bool CheckRequest(TRtcServerConnection& Sender);
  virtual void DataReceived(TRtcServerConnection& Sender);
  // Called by the server when it starts listening (its I/O context then
  // runs) and after it stopped (no worker thread runs any more).
  virtual void ServerStarted(boost::asio::io_context&) {}
  virtual void ServerStopped() {}

 private:
  friend class TRtcDualDataServerLink;
  TRtcHttpServer* server_ = nullptr;
  TRtcDualDataServerLink* link_ = nullptr;
};

// Joins providers to one server; changing the link's server moves them all.
class TRtcDualDataServerLink {
 public:
  TRtcDualDataServerLink() = default;
  TRtcDualDataServerLink(const TRtcDualDataServerLink&) = delete;
  TRtcDualDataServerLink& operator=(const TRtcDualDataServerLink&) = delete;
  ~TRtcDualDataServerLink();

  void setServer(TRtcHttpServer* server);
  TRtcHttpServer* Server() const { return server_; }

 private:
  friend class TRtcDataProvider;
  void attach(TRtcDataProvider* provider);
  void detach(TRtcDataProvider* provider);

  TRtcHttpServer* server_ = nullptr;
  std::vector<TRtcDataProvider*> providers_;
};

}  // namespace konvero
