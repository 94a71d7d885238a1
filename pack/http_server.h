// The HTTP server: a listener and one asynchronous HTTP/1.1 session per
// connection on a pool of worker threads, each with its own event loop; a
// connection stays on the worker it was given. Complete requests go to the
// first data provider that accepts them; no taker means "404 Not Found".
//
// Settings and events are read when Listen starts; change them while the
// server does not listen. Events run on worker threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pack/server_connection.h"

namespace konvero {

class TRtcDataProvider;

struct TRtcTimeout {
  int AfterConnecting = 0;  // seconds of idle before a connection is closed; 0 = never
};

struct TRtcFixupRequest {
  bool RemovePrefix = false;  // reduce an absolute request URI to its path
};

class TRtcHttpServer {
 public:
  using ServerEvent = std::function<void(TRtcHttpServer& Sender)>;
  using ErrorEvent = std::function<void(TRtcHttpServer& Sender, const std::string& message)>;
  using ConnectionEvent = std::function<void(TRtcServerConnection& Sender)>;

  TRtcHttpServer();
  ~TRtcHttpServer();
  TRtcHttpServer(const TRtcHttpServer&) = delete;
  TRtcHttpServer& operator=(const TRtcHttpServer&) = delete;

  std::string ServerAddr;  // empty: all interfaces
  std::string ServerPort;  // empty or "0": any free port (see LocalPort)
  bool MultiThreaded = true;  // a worker per core; false: one worker
  TRtcTimeout Timeout;
  TRtcFixupRequest FixupRequest;
  size_t MaxRequestSize = 16000;        // request line
  size_t MaxHeaderSize = 64000;         // header block
  size_t MaxBodySize = 64u << 20;       // request body

  ServerEvent OnListenStart;
  ServerEvent OnListenStop;
  ErrorEvent OnListenError;
  ConnectionEvent OnConnect;
  ConnectionEvent OnDisconnect;

  // Starts listening; false (and OnListenError) when the address cannot be
  // bound. Listening again after StopListen works on the same object.
  bool Listen();
  // Closes the listener and every connection and waits for the workers.
  void StopListen();
  bool isListening() const;
  // The bound port while listening, else 0.
  uint16_t LocalPort() const;
  size_t WorkerCount() const;

  // Providers are asked in the order they joined.
  void AddProvider(TRtcDataProvider* provider);
  void RemoveProvider(TRtcDataProvider* provider);

  // Runs a complete request through the providers (worker threads; tests).
  void Dispatch(TRtcServerConnection& Sender);

  struct Core;

 private:
  using ProviderList = std::vector<TRtcDataProvider*>;
  std::shared_ptr<const ProviderList> providers() const;

  mutable std::mutex coreLock_;  // guards core_
  std::shared_ptr<Core> core_;
  mutable std::mutex providersLock_;  // guards providers_
  std::shared_ptr<const ProviderList> providers_ = std::make_shared<const ProviderList>();
};

// Fills the path fields of a request from its target; false for a target
// that is not a path (or, with removePrefix, an absolute URI) or that
// decodes to a NUL byte or bad escapes.
bool SplitRequestTarget(std::string_view target, bool removePrefix, TRtcRequest& request);

}  // namespace konvero
