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
// and send nothing, or a request that never ends. 0 turns a limit off.
//
// A connection whose last request carried a logged-in session (see
// HttpServer::carries_login) is trusted: it counts in `total` only, never
// against the caps of its address, and is never closed to make room, so
// that other programs on a participant's computer (or behind its NAT) cannot
// push it out. The others are strangers, whatever their address.
struct ConnectionLimits {
  // Connections open at once; a connection beyond it is answered
  // "503 Service Unavailable" and closed.
  size_t total = 1024;
  // Strangers of one peer address waiting for a request; past it, the
  // address's oldest one is closed. A connection whose request is being
  // handled or held (a parked call) is not idle. Sized for a few dozen
  // participants behind one NAT address joining at once: theirs are
  // strangers only from connecting to their login.
  size_t idle_per_address = 32;
  // Strangers of one peer address whose request has begun and is not whole
  // yet (a header sent byte by byte stays so for the header time-out); past
  // it, the address's oldest one is closed. A real client's request arrives
  // in a moment, so this is seldom more than a few per address.
  size_t reading_per_address = 32;
  // At `total`, a newcomer takes the place of a stranger that is idle or
  // whose request is still arriving: the oldest of the address with the
  // most of them, one that never sent a request before one that did (as a
  // participant's spare connection did). So one address, or a handful,
  // cannot fill the server. A connection whose request is being handled or
  // held, or that is trusted, is never closed for room.
  bool close_idle_for_room = true;
  // Connections allowed beyond `total` for logged-in clients: when no
  // stranger can make room, a newcomer is let in on trial, and its first
  // request must carry a logged-in session within the header time-out, or
  // it is answered 503 and closed. A newcomer finding the reserve full takes
  // the place of a stranger on trial there, so strangers cannot hold it.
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
  // Whether a request with these headers carries a logged-in session; its
  // connection is then trusted (see ConnectionLimits). Asked when a request's
  // header is whole (unless its connection is trusted already) and again
  // once the request was handled (a login, a logout). Without it, every
  // connection is a stranger and the reserve serves nobody. Runs on worker
  // threads.
  std::function<bool(const boost::beast::http::fields& headers)> carries_login;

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
