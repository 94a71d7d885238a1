#include "pack/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <functional>
#include <list>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "pack/connection_counts.h"
#include "pack/data_provider.h"
#include "pack/delayed_call.h"

namespace konvero::pack {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Limits {
  size_t request_line, headers, body;
  std::chrono::seconds idle;
  bool remove_prefix;
  std::chrono::seconds header_read;
  ConnectionLimits connections;
  int keep_alive_idle, keep_alive_interval, keep_alive_probes;
  int unacknowledged;  // seconds
  std::chrono::seconds send_stall;
};

// Each worker thread runs an event loop of its own and owns the connections
// handed to it, so a connection's handlers never run concurrently and a
// completion never has to wake another thread to go on waiting for events.
struct HttpServer::Core {
  Core(HttpServer& server, size_t worker_count) : owner(server) {
    loops.reserve(worker_count);
    for (size_t i = 0; i < worker_count; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
    acceptor.emplace(*loops.front());
  }
  ~Core() {
    acceptor.reset();
    // The connections go with their loop. loops[0] goes first: an accept
    // still queued there holds the socket of the next connection, which
    // belongs to another loop and must be closed while that loop exists.
    for (auto& loop : loops) loop.reset();
  }
  // The next loop to receive a connection (acceptor's thread only).
  asio::io_context& NextLoop() { return *loops[next_loop++ % loops.size()]; }

  HttpServer& owner;
  std::vector<std::unique_ptr<asio::io_context>> loops;  // loops[0] also runs the acceptor
  std::optional<tcp::acceptor> acceptor;
  size_t next_loop = 0;
  std::vector<std::thread> workers;
  Limits limits{};
  std::optional<ConnectionCounts> counts;  // made at Listen
  // Copies of the events, fixed at Listen.
  ConnectionEvent on_connect, on_disconnect;
  std::function<bool(const http::fields&)> carries_login;
};

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && SameName(s.substr(0, prefix.size()), prefix);
}

// One accepted connection: read a request, hand it to the providers, write
// the answer (now or when a held answer arrives), read the next one.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
  using Stage = ConnectionCounts::Stage;

 public:
  HttpSession(tcp::socket&& socket, const std::shared_ptr<HttpServer::Core>& core)
      : stream_(std::move(socket)), core_(core), limits_(core->limits) {}

  ~HttpSession() { ReleaseCounts(); }

  // Counts the connection in the server (see ConnectionCounts::TryOpen) and
  // closes those that made room for it; false when it is refused.
  bool Admit(HttpServer::Core& core) {
    beast::error_code ec;
    peer_address_ = stream_.socket().remote_endpoint(ec).address().to_string();
    auto evict = [weak = weak_from_this(), executor = stream_.get_executor()] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->OnEvicted();
      });
    };
    ConnectionCounts::Opening opening = core.counts->TryOpen(this, peer_address_, std::move(evict));
    if (opening.admission == ConnectionCounts::Admission::kRefused) return false;
    counted_open_ = true;
    on_trial_ = opening.admission == ConnectionCounts::Admission::kOnTrial;
    for (ConnectionCounts::Evict& closing : opening.evicted) closing();
    return true;
  }

  // The connection leaves as soon as it can: now, or once the answer to the
  // request it handles is written.
  void OnEvicted() {
    if (stage_ == Stage::kBusy) {
      evicted_ = true;
      return;
    }
    Close();
  }

  // Answers a connection that was not admitted "503 Service Unavailable" and
  // closes it. A best-effort answer: the socket does not block, and what does
  // not fit its send buffer is not waited for.
  void RefuseBusy() {
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 19\r\n"
        "Connection: close\r\nRetry-After: 5\r\n\r\nService Unavailable";
    beast::error_code ec;
    tcp::socket& socket = stream_.socket();
    socket.non_blocking(true, ec);
    socket.write_some(asio::buffer(kBusy), ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  void Start() {
    beast::error_code ec;
    auto peer = stream_.socket().remote_endpoint(ec);
    auto local = stream_.socket().local_endpoint(ec);
    stream_.socket().set_option(tcp::no_delay(true), ec);
    WatchForVanishing();
    // Synchronous operations on the socket fail with would_block instead of
    // waiting; asynchronous ones are unaffected.
    stream_.socket().non_blocking(true, ec);
    conn_ = std::make_shared<ServerConnection>(
        ServerConnection::Addresses{peer.address().to_string(), std::to_string(peer.port()),
                                    local.address().to_string(), std::to_string(local.port())});
    std::weak_ptr<HttpSession> weak_self = shared_from_this();
    conn_->SetHolder([weak_self, this] {
      auto self = weak_self.lock();
      held_settled_ = std::make_shared<std::atomic<bool>>(false);
      if (!parking_timer_) parking_timer_ = std::make_shared<ParkingTimer>(stream_.get_executor());
      return HeldAnswer{stream_.get_executor(),
                        [self](Response response) { self->Answer(std::move(response)); },
                        std::weak_ptr<void>(core_),
                        core_.lock().get(),
                        held_settled_,
                        parking_timer_};
    });
    asio::dispatch(stream_.get_executor(),
                   beast::bind_front_handler(&HttpSession::OnStart, shared_from_this()));
  }

  // A peer that vanishes (asleep, out of range) sends nothing more, not even
  // a reset: the system's keep-alive probes find it while the connection is
  // quiet (a parked call waiting for news), the limit on unacknowledged data
  // while an answer is on its way. Either makes the connection fail, which
  // the session sees as a readable socket or a failed write.
  void WatchForVanishing() {
    const int fd = stream_.socket().native_handle();
    if (limits_.keep_alive_idle > 0) {
      const int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &limits_.keep_alive_idle, sizeof limits_.keep_alive_idle);
      if (limits_.keep_alive_interval > 0)
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &limits_.keep_alive_interval,
                   sizeof limits_.keep_alive_interval);
      if (limits_.keep_alive_probes > 0)
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &limits_.keep_alive_probes,
                   sizeof limits_.keep_alive_probes);
    }
    if (limits_.unacknowledged > 0) {
      const unsigned milliseconds = static_cast<unsigned>(limits_.unacknowledged) * 1000u;
      setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds, sizeof milliseconds);
    }
  }

  // Why a connection failed, in words for the log; empty for an error that
  // does not mean the peer is gone.
  std::string LostPeerReason(const beast::error_code& ec) const {
    if (ec == asio::error::timed_out)
      return "no answer from the client's computer for " + std::to_string(LostAfterSeconds()) +
             " s (asleep or out of reach)";
    if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
      return "the client closed its connection (reset)";
    if (ec == asio::error::eof || ec == http::error::end_of_stream) return "the client closed its connection";
    if (ec == asio::error::host_unreachable || ec == asio::error::network_unreachable)
      return "the client's network is unreachable";
    return {};
  }
  // The seconds after which the system gives up on a silent peer.
  int LostAfterSeconds() const {
    if (limits_.unacknowledged > 0) return limits_.unacknowledged;
    return limits_.keep_alive_idle + limits_.keep_alive_interval * limits_.keep_alive_probes;
  }

  // The connection failed with `ec`: if that means the peer is gone, its
  // connection's session is told (a silent close would leave a vanished
  // client's session to its full keep-alive). Between requests a client may
  // close or reset its connection as it likes; only a dead one counts then.
  void NoteFailure(const beast::error_code& ec, bool between_requests) {
    if (between_requests && ec != asio::error::timed_out && ec != asio::error::host_unreachable &&
        ec != asio::error::network_unreachable)
      return;
    if (std::string reason = LostPeerReason(ec); !reason.empty()) conn_->MarkPeerLost(reason);
  }

  // On the session's loop.
  void Answer(Response response) {
    if (!open_) return;
    response_.emplace();
    response_->version(11);
    response_->result(response.status_code);
    response_->set(http::field::content_type, response.content_type);
    for (auto& [name, value] : response.headers) response_->set(name, value);
    response_->body() = std::move(response.body);
    response_->keep_alive(keep_alive_ && !response.close_connection);
    response_->prepare_payload();
    // The answer to HEAD announces the body's length and leaves the body out.
    if (head_request_) response_->body().clear();
    bool close = !response_->keep_alive();
    serializer_.emplace(*response_);
    // An answer usually fits the socket's send buffer: write it now, head and
    // body in one gather write, and leave only a remainder to the
    // asynchronous writes and their time-out.
    beast::error_code ec;
    http::write(stream_.socket(), *serializer_, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) return OnWrite(close, ec, 0);
    WriteMore(close);
  }

 private:
  void OnStart() {
    if (auto core = core_.lock(); core && core->on_connect) Guarded([&] { core->on_connect(*conn_); });
    if (limits_.idle.count()) CheckIdleAfter(limits_.idle);
    DoRead();
    // A connection of the reserve must send its request soon: its request's clock runs from the start.
    if (on_trial_) StartHeaderClock();
  }

  // The idle limit (time to the end of the next request) is kept by one
  // timer per connection that only the connection's own loop touches: a
  // request that starts or ends just notes the time, so requests cost no
  // timer operation; the timer re-arms itself for the deadline it finds.
  void CheckIdleAfter(std::chrono::steady_clock::duration after) {
    idle_timer_.expires_after(after);
    idle_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (!self || ec || !self->open_) return;
      self->CheckIdle();
    });
  }

  void CheckIdle() {
    const auto since = waiting_since_.load(std::memory_order_acquire);
    if (since == kNotWaiting) return CheckIdleAfter(limits_.idle);  // a request is being handled or held
    const auto deadline =
        std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since)) + limits_.idle;
    const auto now = std::chrono::steady_clock::now();
    // Waiting for a request: no other thread touches the connection now.
    if (now >= deadline) return Close();
    CheckIdleAfter(deadline - now);
  }

  // Takes the connection out of the server's counts (once).
  void ReleaseCounts() {
    if (!counted_open_.exchange(false)) return;
    if (auto core = core_.lock()) core->counts->Closed(this);
  }

  // Counts the connection as doing `stage`; past a cap of its address, the
  // address's oldest stranger in that stage is closed, so a newcomer always
  // gets its chance.
  void SetStage(Stage stage) {
    if (stage == stage_) return;
    stage_ = stage;
    auto core = core_.lock();
    if (!core) return;
    if (ConnectionCounts::Evict oldest = core->counts->SetStage(this, stage)) oldest();
  }

  // Whether the connection's requests carry a logged-in session, from the headers of one.
  void CheckTrust(HttpServer::Core& core, const http::fields& headers) {
    bool trusted = false;
    if (core.carries_login) Guarded([&] { trusted = core.carries_login(headers); });
    if (trusted == trusted_) return;
    trusted_ = trusted;
    core.counts->SetTrusted(this, trusted);
  }

  void DoRead() {
    head_request_ = false;
    // One closed to make room while its request was handled goes once that is answered.
    if (evicted_) return Close();
    SetStage(Stage::kIdle);
    parser_.emplace();
    parser_->header_limit(
        static_cast<uint32_t>(std::min<size_t>(limits_.request_line + limits_.headers, UINT32_MAX)));
    parser_->body_limit(limits_.body);
    stream_.expires_never();
    if (limits_.idle.count())
      waiting_since_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                           std::memory_order_release);
    // Wait until the socket is readable and read what came then, rather than
    // trying a read that finds nothing right after the answer went out.
    // Bytes already buffered (a pipelined request) go first.
    if (buffer_.size() != 0)
      return asio::post(
          stream_.get_executor(),
          beast::bind_front_handler(&HttpSession::OnReadable, shared_from_this(), beast::error_code{}));
    WaitForRequest();
  }

  void WaitForRequest() {
    stream_.socket().async_wait(tcp::socket::wait_read,
                                beast::bind_front_handler(&HttpSession::OnReadable, shared_from_this()));
  }

  void OnReadable(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    // The socket does not block (see Start): this reads what is there.
    http::read_header(stream_.socket(), buffer_, *parser_, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (buffer_.size() != 0 || parser_->got_some()) {
        SetStage(Stage::kReading);
        StartHeaderClock();
      }
      return WaitForRequest();
    }
    OnHeader(ec, 0);
  }

  // A request has begun (or, on trial, must begin): its header must be
  // complete within the header time-out.
  void StartHeaderClock() {
    if (header_clock_running_) return;
    header_clock_running_ = true;
    if (!limits_.header_read.count() && !on_trial_) return;
    header_timer_.expires_after(limits_.header_read.count() ? limits_.header_read : kTrialTime);
    header_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (!self || ec || !self->header_clock_running_) return;
      self->Close();
    });
  }
  void StopHeaderClock() {
    header_clock_running_ = false;
    header_timer_.cancel();
  }

  void OnHeader(beast::error_code ec, size_t) {
    StopHeaderClock();
    SetStage(Stage::kReading);
    if (ec) return OnReadError(ec);
    auto& message = parser_->get();
    auto core = core_.lock();
    if (!core) return;
    // A trusted connection stays so until a request says otherwise (a logout,
    // seen once it is handled): a long body from it is never cut for room.
    if (!trusted_) CheckTrust(*core, message.base());
    if (on_trial_) {
      if (!trusted_) return Refuse(http::status::service_unavailable);
      on_trial_ = false;
    }
    head_request_ = message.method() == http::verb::head;
    if (message.method_string().size() + message.target().size() + 10 > limits_.request_line)
      return Refuse(http::status::uri_too_long);
    size_t header_bytes = 0;
    for (const auto& field : message) header_bytes += field.name_string().size() + field.value().size() + 4;
    if (header_bytes > limits_.headers) return Refuse(http::status::request_header_fields_too_large);
    if (parser_->content_length() && *parser_->content_length() > limits_.body)
      return Refuse(http::status::payload_too_large);
    // A small request's body came with its header: parse it from the buffer
    // and answer at once instead of going through a second read.
    parser_->eager(true);
    if (!parser_->is_done() && buffer_.size() != 0) {
      beast::error_code parse_error;
      buffer_.consume(parser_->put(buffer_.data(), parse_error));
      if (parse_error && parse_error != http::error::need_more) return OnReadError(parse_error);
    }
    if (parser_->is_done()) return OnBody({}, 0);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&HttpSession::OnBody, shared_from_this()));
  }

  void OnBody(beast::error_code ec, size_t) {
    if (ec) return OnReadError(ec);
    waiting_since_.store(kNotWaiting, std::memory_order_release);
    auto message = parser_->release();
    keep_alive_ = message.keep_alive();
    Request request;
    if (!SplitRequestTarget(message.target(), limits_.remove_prefix, request))
      return Refuse(http::status::bad_request);
    request.method = std::string(message.method_string());
    request.host = std::string(message[http::field::host]);
    request.content = std::move(message.body());
    request.headers = std::move(message.base());
    request.complete = true;
    auto core = core_.lock();
    if (!core) return;
    SetStage(Stage::kBusy);
    conn_->BeginRequest(std::move(request));
    {
      // The calls this request wakes (a relayed message's receiver) are
      // answered when the scope ends, before this request's own answer.
      WorkerWakeScope wakes(core.get());
      Guarded([&] { core->owner.Dispatch(*conn_); },
              [&] {
                conn_->response() = Response{};
                conn_->response().status_code = 500;
                conn_->response().body = "Internal Server Error";
                conn_->response().close_connection = true;
              });
      // A login makes the connection trusted, a logout a stranger again.
      CheckTrust(*core, conn_->request().headers);
      // From here on this loop leaves a held request alone until its answer
      // comes, whichever worker writes it.
      if (held_settled_) {
        held_settled_->store(true, std::memory_order_release);
        held_settled_.reset();
      }
    }
    if (conn_->IsHeld()) return WatchPeer();
    if (conn_->response().hold_for.count() > 0) return HoldThenAnswer(std::move(conn_->response()));
    Answer(std::move(conn_->response()));
  }

  // A refusal that must wait before it goes (Response::hold_for). Meanwhile
  // the connection counts as an idle stranger: its address's idle cap bounds
  // how many such waits one address holds, and it may be closed for room, so
  // waiting refusals cannot fill the server.
  void HoldThenAnswer(Response response) {
    response.close_connection = true;
    SetStage(Stage::kIdle);
    if (evicted_) return Close();
    hold_timer_.expires_after(response.hold_for);
    hold_timer_.async_wait(
        [self = shared_from_this(), response = std::move(response)](beast::error_code ec) mutable {
          if (ec || !self->open_) return;
          self->SetStage(Stage::kBusy);
          self->Answer(std::move(response));
        });
  }

  // Nothing is read from a connection while its request is held, so a peer
  // that closes it meanwhile (killed, or gone with its network) would hold
  // the parked call, and the session it uses, until the call's time-out.
  // Readable while held means closed (or a request sent ahead, which is left
  // for later): the parked call then ends at once.
  void WatchPeer() {
    if (watching_peer_) return;
    watching_peer_ = true;
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      self->watching_peer_ = false;
      if (ec || !self->open_) return;
      char byte = 0;
      const ssize_t n = ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      const beast::error_code error(n < 0 ? errno : 0, beast::system_category());
      if (n > 0) return;  // a request sent ahead
      if (error == asio::error::would_block || error == asio::error::interrupted) return self->WatchPeer();
      std::string reason =
          n == 0 ? std::string("the client closed its connection") : self->LostPeerReason(error);
      if (reason.empty()) reason = "its connection failed (" + error.message() + ")";
      self->conn_->MarkPeerLost(reason);
      if (self->parking_timer_) self->parking_timer_->ExpireNow();
    });
  }

  void OnReadError(beast::error_code ec) {
    // Past the sum of both limits the block is refused as a whole; a request
    // line over its own limit is refused with 414 once the header was read.
    if (ec == http::error::header_limit) return Refuse(http::status::request_header_fields_too_large);
    if (ec == http::error::body_limit) return Refuse(http::status::payload_too_large);
    bool parse_error = ec.category() == http::make_error_code(http::error::bad_method).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (parse_error) return Refuse(http::status::bad_request);
    NoteFailure(ec, !parser_ || (!parser_->got_some() && buffer_.size() == 0));
    Close();
  }

  void Refuse(http::status status) {
    keep_alive_ = false;
    Response response;
    response.status_code = static_cast<unsigned>(status);
    response.content_type = "text/plain";
    response.body = std::string(http::obsolete_reason(status));
    response.close_connection = true;
    Answer(std::move(response));
  }

  // Writes what the socket takes of the rest of the answer. The time-out
  // counts from the last progress, so a long answer to a slow reader goes on
  // while one to a peer that stopped reading (its window stays shut) ends.
  void WriteMore(bool close) {
    if (limits_.send_stall.count())
      stream_.expires_after(limits_.send_stall);
    else
      stream_.expires_never();
    http::async_write_some(stream_, *serializer_,
                           [self = shared_from_this(), close](beast::error_code ec, size_t) {
                             if (!ec && !self->serializer_->is_done()) return self->WriteMore(close);
                             self->OnWrite(close, ec, 0);
                           });
  }

  void OnWrite(bool close, beast::error_code ec, size_t) {
    serializer_.reset();
    response_.reset();
    if (ec == beast::error::timeout) {
      conn_->MarkPeerLost("the client stopped reading: its answer made no progress for " +
                          std::to_string(limits_.send_stall.count()) + " s");
      return Close();
    }
    if (ec) {
      NoteFailure(ec, false);
      return Close();
    }
    if (close) return DrainThenClose();
    DoRead();
  }

  // Half-closes and reads what the peer still sends (bounded), so that
  // closing does not reset the connection before the peer read the answer.
  void DrainThenClose() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(2));
    drain_ = std::make_unique<std::array<char, 16384>>();
    DoDrain(0);
  }
  void DoDrain(size_t drained) {
    stream_.async_read_some(asio::buffer(*drain_),
                            [self = shared_from_this(), drained](beast::error_code ec, size_t n) {
                              if (ec || drained + n > (4u << 20)) return self->Close();
                              self->DoDrain(drained + n);
                            });
  }

  void Close() {
    // The idle timer is left to its own loop: it finds the connection closed
    // and stops (Close may run on another worker that answered a held call).
    if (!open_.exchange(false)) return;
    header_clock_running_ = false;
    ReleaseCounts();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    if (auto core = core_.lock(); core && core->on_disconnect) Guarded([&] { core->on_disconnect(*conn_); });
  }

  template <class Work, class OnFailure = void (*)()>
  static void Guarded(
      Work&& work, OnFailure&& on_failure = [] {}) {
    try {
      work();
    } catch (...) {
      on_failure();
    }
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::weak_ptr<HttpServer::Core> core_;
  Limits limits_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  std::optional<http::response_serializer<http::string_body>> serializer_;  // writes response_
  std::shared_ptr<ServerConnection> conn_;
  std::shared_ptr<std::atomic<bool>> held_settled_;  // of the request being held, until settled
  std::shared_ptr<ParkingTimer> parking_timer_;      // made at the first held request
  std::unique_ptr<std::array<char, 16384>> drain_;
  static constexpr std::int64_t kNotWaiting = 0;
  asio::steady_timer idle_timer_{stream_.get_executor()};
  asio::steady_timer header_timer_{stream_.get_executor()};
  asio::steady_timer hold_timer_{stream_.get_executor()};  // a refusal's wait (HoldThenAnswer)
  bool header_clock_running_ = false;                      // a request's header is being read
  bool on_trial_ = false;  // admitted into the reserve, until its first request vouches for it
  static constexpr std::chrono::seconds kTrialTime{20};  // for its first request without a header time-out
  bool watching_peer_ = false;  // WatchPeer's wait is pending (the session's own loop)
  // What ConnectionCounts counts it as doing. Atomic, as the eviction reads
  // it on the connection's loop while another worker may answer a held call.
  std::atomic<Stage> stage_{Stage::kIdle};
  std::atomic<bool> evicted_{false};       // closed for room while busy: leaves after its answer
  bool trusted_ = false;                   // its last request carried a logged-in session
  std::atomic<bool> counted_open_{false};  // counted in ConnectionCounts as open
  std::string peer_address_;
  std::atomic<std::int64_t> waiting_since_{kNotWaiting};  // steady-clock ticks since a request was awaited
  bool keep_alive_ = true;
  bool head_request_ = false;     // the request being answered is a HEAD
  std::atomic<bool> open_{true};  // read by the idle check while another worker may answer
};

// Starts a session for a new connection, or refuses it with 503 when the
// server holds as many as it may and none can make room.
void Admit(const std::shared_ptr<HttpServer::Core>& core, tcp::socket socket) {
  auto session = std::make_shared<HttpSession>(std::move(socket), core);
  if (session->Admit(*core))
    session->Start();
  else
    session->RefuseBusy();
}

void DoAccept(const std::shared_ptr<HttpServer::Core>& core) {
  core->acceptor->async_accept(core->NextLoop(),
                               [weak = std::weak_ptr(core)](beast::error_code ec, tcp::socket socket) {
                                 auto core = weak.lock();
                                 if (!core || ec == asio::error::operation_aborted) return;
                                 if (!ec) Admit(core, std::move(socket));
                                 if (core->acceptor->is_open()) DoAccept(core);
                               });
}

}  // namespace

bool SplitRequestTarget(std::string_view target, bool remove_prefix, Request& request) {
  request.uri = std::string(target);
  std::string_view path = target;
  if (remove_prefix && (StartsWithNoCase(path, "http://") || StartsWithNoCase(path, "https://"))) {
    path.remove_prefix(path.find("//") + 2);
    size_t slash = path.find_first_of("/?");
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    if (!path.empty() && path.front() == '?') return false;
  }
  if (path.empty() || path.front() != '/') return false;
  size_t question = path.find('?');
  if (question != std::string_view::npos) {
    request.query = std::string(path.substr(question + 1));
    path = path.substr(0, question);
  }
  request.file_name.clear();
  request.file_name.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      if (i + 2 >= path.size()) return false;
      int hi = HexDigit(path[i + 1]), lo = HexDigit(path[i + 2]);
      if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
      request.file_name.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      request.file_name.push_back(c);
    }
  }
  return true;
}

HttpServer::HttpServer() = default;

HttpServer::~HttpServer() {
  StopListen();
}

bool HttpServer::Listen() {
  std::lock_guard lock(core_lock_);
  if (core_) return true;
  size_t workers = multi_threaded ? std::max(2u, std::thread::hardware_concurrency()) : 1;
  auto core = std::make_shared<Core>(*this, workers);
  core->limits = Limits{max_request_size,
                        max_header_size,
                        max_body_size,
                        std::chrono::seconds(std::max(0, timeout.after_connecting)),
                        fixup_request.remove_prefix,
                        std::chrono::seconds(std::max(0, timeout.header_read)),
                        connection_limits,
                        std::max(0, timeout.keep_alive_idle),
                        std::max(0, timeout.keep_alive_interval),
                        std::max(0, timeout.keep_alive_probes),
                        std::max(0, timeout.unacknowledged),
                        std::chrono::seconds(std::max(0, timeout.send_stall))};
  core->on_connect = on_connect;
  core->on_disconnect = on_disconnect;
  core->carries_login = carries_login;
  const ConnectionLimits& limits = connection_limits;
  core->counts.emplace(ConnectionCounts::Limits{
      limits.total, carries_login ? limits.reserved_for_sessions : 0, limits.idle_per_address,
      limits.reading_per_address, limits.close_idle_for_room});
  try {
    auto address = server_addr.empty() ? asio::ip::address(asio::ip::address_v4::any())
                                       : asio::ip::make_address(server_addr);
    unsigned long port = server_port.empty() ? 0 : std::stoul(server_port);
    if (port > 65535) throw std::out_of_range("port");
    tcp::endpoint endpoint(address, static_cast<uint16_t>(port));
    core->acceptor->open(endpoint.protocol());
    core->acceptor->set_option(asio::socket_base::reuse_address(true));
    core->acceptor->bind(endpoint);
    core->acceptor->listen(asio::socket_base::max_listen_connections);
  } catch (const std::exception& e) {
    if (on_listen_error) on_listen_error(*this, e.what());
    return false;
  }
  for (DataProvider* provider : *Providers()) provider->ServerStarted(*core->loops.front());
  DoAccept(core);
  for (auto& loop : core->loops)
    core->workers.emplace_back([io = loop.get()] {
      auto guard = asio::make_work_guard(*io);
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception&) {
          // A handler that threw loses its connection; the worker goes on.
        }
      }
    });
  core_ = std::move(core);
  if (on_listen_start) on_listen_start(*this);
  return true;
}

void HttpServer::StopListen() {
  std::shared_ptr<Core> core;
  {
    std::lock_guard lock(core_lock_);
    core = std::move(core_);
  }
  if (!core) return;
  for (auto& loop : core->loops) loop->stop();
  for (auto& worker : core->workers) worker.join();
  beast::error_code ec;
  core->acceptor->close(ec);
  for (DataProvider* provider : *Providers()) provider->ServerStopped();
  core.reset();
  if (on_listen_stop) on_listen_stop(*this);
}

bool HttpServer::IsListening() const {
  std::lock_guard lock(core_lock_);
  return core_ != nullptr;
}

uint16_t HttpServer::LocalPort() const {
  std::lock_guard lock(core_lock_);
  if (!core_) return 0;
  beast::error_code ec;
  return core_->acceptor->local_endpoint(ec).port();
}

size_t HttpServer::ConnectionCount() const {
  std::lock_guard lock(core_lock_);
  return core_ ? core_->counts->Open() : 0;
}

size_t HttpServer::IdleConnectionCount() const {
  std::lock_guard lock(core_lock_);
  return core_ ? core_->counts->Idle() : 0;
}

size_t HttpServer::WorkerCount() const {
  std::lock_guard lock(core_lock_);
  return core_ ? core_->workers.size() : 0;
}

void HttpServer::AddProvider(DataProvider* provider) {
  std::lock_guard lock(providers_lock_);
  auto list = std::make_shared<ProviderList>(*providers_);
  if (std::find(list->begin(), list->end(), provider) == list->end()) list->push_back(provider);
  providers_ = std::move(list);
}

void HttpServer::RemoveProvider(DataProvider* provider) {
  std::lock_guard lock(providers_lock_);
  auto list = std::make_shared<ProviderList>(*providers_);
  std::erase(*list, provider);
  providers_ = std::move(list);
}

std::shared_ptr<const HttpServer::ProviderList> HttpServer::Providers() const {
  std::lock_guard lock(providers_lock_);
  return providers_;
}

void HttpServer::Dispatch(ServerConnection& sender) {
  for (DataProvider* provider : *Providers()) {
    if (provider->CheckRequest(sender)) {
      provider->DataReceived(sender);
      return;
    }
  }
  sender.response().status_code = 404;
  sender.response().content_type = "text/plain";
  sender.response().body = "Not Found";
}

}  // namespace konvero::pack
