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

class DataProvider;

struct ServerTimeouts {
  int after_connecting = 0;  // seconds of idle before a connection is closed; 0 = never
};

struct FixupRequest {
  bool remove_prefix = false;  // reduce an absolute request URI to its path
};

class HttpServer {
 public:
  using ServerEvent = std::function<void(HttpServer& sender)>;
  using ErrorEvent = std::function<void(HttpServer& sender, const std::string& message)>;
  using ConnectionEvent = std::function<void(ServerConnection& sender)>;

  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::string server_addr;     // empty: all interfaces
  std::string server_port;     // empty or "0": any free port (see LocalPort)
  bool multi_threaded = true;  // a worker per core; false: one worker
  ServerTimeouts timeout;
  FixupRequest fixup_request;
  size_t max_request_size = 16000;   // request line
  size_t max_header_size = 64000;    // header block
  size_t max_body_size = 64u << 20;  // request body

  ServerEvent on_listen_start;
  ServerEvent on_listen_stop;
  ErrorEvent on_listen_error;
  ConnectionEvent on_connect;
  ConnectionEvent on_disconnect;

  // Starts listening; false (and OnListenError) when the address cannot be
  // bound. Listening again after StopListen works on the same object.
  bool Listen();
  // Closes the listener and every connection and waits for the workers.
  void StopListen();
  bool IsListening() const;
  // The bound port while listening, else 0.
  uint16_t LocalPort() const;
  size_t WorkerCount() const;

  // Providers are asked in the order they joined.
  void AddProvider(DataProvider* provider);
  void RemoveProvider(DataProvider* provider);

  // Runs a complete request through the providers (worker threads; tests).
  void Dispatch(ServerConnection& sender);

  struct Core;

 private:
  using ProviderList = std::vector<DataProvider*>;
  std::shared_ptr<const ProviderList> Providers() const;

  mutable std::mutex core_lock_;  // guards core_
  std::shared_ptr<Core> core_;
  mutable std::mutex providers_lock_;  // guards providers_
  std::shared_ptr<const ProviderList> providers_ = std::make_shared<const ProviderList>();
};

// Fills the path fields of a request from its target; false for a target
// that is not a path (or, with remove_prefix, an absolute URI) or that
// decodes to a NUL byte or bad escapes.
bool SplitRequestTarget(std::string_view target, bool remove_prefix, Request& request);

}  // namespace konvero
