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

namespace konvero::pack {

class DataProvider;

// Time limits of accepted connections, in seconds. The last four find a peer
// that went away without closing its connection (a laptop asleep or out of
// radio range sends neither FIN nor RST): its connection is closed, and the
// session it used last learns that its client was lost (see
// ServerModule::lost_peer_keep_alive).
struct ServerTimeouts {
  int after_connecting = 0;  // seconds of idle before a connection is closed; 0 = never
  // Seconds a request's header may take from its first byte to its end,
  // however the bytes trickle in; a connection that sends it slower is
  // closed. 0 = no limit.
  int header_read = 20;
  // TCP keep-alive: after this much silence from the peer the system sends a
  // probe, then one every `keep_alive_interval`; after `keep_alive_probes`
  // unanswered ones the connection fails. 0 = the system's settings (off).
  int keep_alive_idle = 3;
  int keep_alive_interval = 1;
  int keep_alive_probes = 4;
  // Time sent data (an answer, a probe) may stay unacknowledged before the
  // connection fails (TCP_USER_TIMEOUT). 0 = the system's (many minutes).
  int unacknowledged = 7;
  // Time an answer's write may make no progress at all (the peer stopped
  // reading and its window is full) before the connection is closed.
  // 0 = no limit.
  int send_stall = 10;
};

// Limits on the connections a server keeps, against clients that open many
// and send nothing. 0 turns a limit off.
struct ConnectionLimits {
  // Connections open at once; a connection beyond it is answered
  // "503 Service Unavailable" and closed.
  size_t total = 1024;
  // Connections of one peer address waiting for a request; one beyond it is
  // closed. A connection whose request is being handled or held (a parked
  // call) is not idle.
  size_t idle_per_address = 32;
  // At `total`, a newcomer takes the place of the connection that has waited
  // longest for a request, which is closed; only when none waits is the
  // newcomer let into the reserve or refused. A connection whose request is
  // being read, handled or held is never closed for room.
  bool close_idle_for_room = true;
  // Connections allowed beyond `total` for clients that already hold a
  // session (see HttpServer::may_use_reserve): at the cap, a newcomer is let
  // in on trial, and its first request must come within the header time-out
  // and carry such a session, or it is answered 503 and closed. So clients
  // that open many connections never lock out the participants.
  size_t reserved_for_sessions = 64;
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
  ConnectionLimits connection_limits;
  FixupRequest fixup_request;
  size_t max_request_size = 8190;    // request line
  size_t max_header_size = 32768;    // header block
  size_t max_body_size = 64u << 20;  // request body

  ServerEvent on_listen_start;
  ServerEvent on_listen_stop;
  ErrorEvent on_listen_error;
  ConnectionEvent on_connect;
  ConnectionEvent on_disconnect;
  // Whether a request may use a connection of the reserve (it carries a live
  // session); without it, the reserve serves nobody. Runs on worker threads.
  std::function<bool(const Request& request)> may_use_reserve;

  // Starts listening; false (and OnListenError) when the address cannot be
  // bound. Listening again after StopListen works on the same object.
  bool Listen();
  // Closes the listener and every connection and waits for the workers.
  void StopListen();
  bool IsListening() const;
  // The bound port while listening, else 0.
  uint16_t LocalPort() const;
  size_t WorkerCount() const;
  // Connections open now, and those of them waiting for a request (0 when not listening).
  size_t ConnectionCount() const;
  size_t IdleConnectionCount() const;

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

}  // namespace konvero::pack
