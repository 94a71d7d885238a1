#include "pack/http_server.h"

#include <algorithm>
#include <optional>
#include <thread>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "pack/data_provider.h"
#include "pack/delayed_call.h"

namespace konvero {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Limits {
  size_t requestLine, headers, body;
  std::chrono::seconds idle;
  bool removePrefix;
};

// Each worker thread runs an event loop of its own and owns the connections
// handed to it, so a connection's handlers never run concurrently and a
// completion never has to wake another thread to go on waiting for events.
struct TRtcHttpServer::Core {
  Core(TRtcHttpServer& server, size_t workerCount) : owner(server) {
    loops.reserve(workerCount);
    for (size_t i = 0; i < workerCount; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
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
  asio::io_context& NextLoop() { return *loops[nextLoop++ % loops.size()]; }

  TRtcHttpServer& owner;
  std::vector<std::unique_ptr<asio::io_context>> loops;  // loops[0] also runs the acceptor
  std::optional<tcp::acceptor> acceptor;
  size_t nextLoop = 0;
  std::vector<std::thread> workers;
  Limits limits{};
  // Copies of the events, fixed at Listen.
  ConnectionEvent onConnect, onDisconnect;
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
 public:
  HttpSession(tcp::socket&& socket, const std::shared_ptr<TRtcHttpServer::Core>& core)
      : stream_(std::move(socket)), core_(core), limits_(core->limits) {}

  void Start() {
    beast::error_code ec;
    auto peer = stream_.socket().remote_endpoint(ec);
    auto local = stream_.socket().local_endpoint(ec);
    stream_.socket().set_option(tcp::no_delay(true), ec);
    // Synchronous operations on the socket fail with would_block instead of
    // waiting; asynchronous ones are unaffected.
    stream_.socket().non_blocking(true, ec);
    conn_ = std::make_shared<TRtcServerConnection>(TRtcServerConnection::Addresses{
        peer.address().to_string(), std::to_string(peer.port()), local.address().to_string(),
        std::to_string(local.port())});
    std::weak_ptr<HttpSession> weakSelf = shared_from_this();
    conn_->setHolder([weakSelf, this] {
      auto self = weakSelf.lock();
      heldSettled_ = std::make_shared<std::atomic<bool>>(false);
      if (!parkingTimer_) parkingTimer_ = std::make_shared<ParkingTimer>(stream_.get_executor());
      return HeldAnswer{stream_.get_executor(),
                        [self](TRtcResponse response) { self->Answer(std::move(response)); },
                        std::weak_ptr<void>(core_), core_.lock().get(), heldSettled_, parkingTimer_};
    });
    asio::dispatch(stream_.get_executor(),
                   beast::bind_front_handler(&HttpSession::OnStart, shared_from_this()));
  }

  // On the session's loop.
  void Answer(TRtcResponse response) {
    if (!open_) return;
    response_.emplace();
    response_->version(11);
    response_->result(response.StatusCode);
    response_->set(http::field::content_type, response.ContentType);
    for (auto& [name, value] : response.Headers) response_->set(name, value);
    response_->body() = std::move(response.Body);
    response_->keep_alive(keepAlive_ && !response.CloseConnection);
    response_->prepare_payload();
    bool close = !response_->keep_alive();
    serializer_.emplace(*response_);
    // An answer usually fits the socket's send buffer: write it now, head and
    // body in one gather write, and leave only a remainder to the
    // asynchronous write and its time-out.
    beast::error_code ec;
    http::write(stream_.socket(), *serializer_, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) return OnWrite(close, ec, 0);
    stream_.expires_after(limits_.idle.count() ? limits_.idle : std::chrono::seconds(60));
    http::async_write(stream_, *serializer_,
                      beast::bind_front_handler(&HttpSession::OnWrite, shared_from_this(), close));
  }

 private:
  void OnStart() {
    if (auto core = core_.lock(); core && core->onConnect) Guarded([&] { core->onConnect(*conn_); });
    if (limits_.idle.count()) CheckIdleAfter(limits_.idle);
    DoRead();
  }

  // The idle limit (time to the end of the next request) is kept by one
  // timer per connection that only the connection's own loop touches: a
  // request that starts or ends just notes the time, so requests cost no
  // timer operation; the timer re-arms itself for the deadline it finds.
  void CheckIdleAfter(std::chrono::steady_clock::duration after) {
    idleTimer_.expires_after(after);
    idleTimer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (!self || ec || !self->open_) return;
      self->CheckIdle();
    });
  }

  void CheckIdle() {
    const auto since = waitingSince_.load(std::memory_order_acquire);
    if (since == kNotWaiting) return CheckIdleAfter(limits_.idle);  // a request is being handled or held
    const auto deadline = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since)) + limits_.idle;
    const auto now = std::chrono::steady_clock::now();
    // Waiting for a request: no other thread touches the connection now.
    if (now >= deadline) return Close();
    CheckIdleAfter(deadline - now);
  }

  void DoRead() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(
        std::min<size_t>(limits_.requestLine + limits_.headers, UINT32_MAX)));
    parser_->body_limit(limits_.body);
    stream_.expires_never();
    if (limits_.idle.count())
      waitingSince_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
    // Wait until the socket is readable and read what came then, rather than
    // trying a read that finds nothing right after the answer went out.
    // Bytes already buffered (a pipelined request) go first.
    if (buffer_.size() != 0)
      return asio::post(stream_.get_executor(), beast::bind_front_handler(&HttpSession::OnReadable,
                                                                          shared_from_this(), beast::error_code{}));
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
    if (ec == asio::error::would_block || ec == asio::error::try_again) return WaitForRequest();
    OnHeader(ec, 0);
  }

  void OnHeader(beast::error_code ec, size_t) {
    if (ec) return OnReadError(ec);
    auto& message = parser_->get();
    if (message.method_string().size() + message.target().size() + 10 > limits_.requestLine)
      return Refuse(http::status::uri_too_long);
    size_t headerBytes = 0;
    for (const auto& field : message) headerBytes += field.name_string().size() + field.value().size() + 4;
    if (headerBytes > limits_.headers) return Refuse(http::status::request_header_fields_too_large);
    if (parser_->content_length() && *parser_->content_length() > limits_.body)
      return Refuse(http::status::payload_too_large);
    // A small request's body came with its header: parse it from the buffer
    // and answer at once instead of going through a second read.
    parser_->eager(true);
    if (!parser_->is_done() && buffer_.size() != 0) {
      beast::error_code parseError;
      buffer_.consume(parser_->put(buffer_.data(), parseError));
      if (parseError && parseError != http::error::need_more) return OnReadError(parseError);
    }
    if (parser_->is_done()) return OnBody({}, 0);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&HttpSession::OnBody, shared_from_this()));
  }

  void OnBody(beast::error_code ec, size_t) {
    if (ec) return OnReadError(ec);
    waitingSince_.store(kNotWaiting, std::memory_order_release);
    auto message = parser_->release();
    keepAlive_ = message.keep_alive();
    TRtcRequest request;
    if (!SplitRequestTarget(message.target(), limits_.removePrefix, request))
      return Refuse(http::status::bad_request);
    request.Method = std::string(message.method_string());
    request.Host = std::string(message[http::field::host]);
    request.Content = std::move(message.body());
    request.Headers = std::move(message.base());
    request.Complete = true;
    conn_->beginRequest(std::move(request));
    auto core = core_.lock();
    if (!core) return;
    {
      // The calls this request wakes (a relayed message's receiver) are
      // answered when the scope ends, before this request's own answer.
      WorkerWakeScope wakes(core.get());
      Guarded([&] { core->owner.Dispatch(*conn_); },
              [&] {
                conn_->Response() = TRtcResponse{};
                conn_->Response().StatusCode = 500;
                conn_->Response().Body = "Internal Server Error";
                conn_->Response().CloseConnection = true;
              });
      // From here on this loop leaves a held request alone until its answer
      // comes, whichever worker writes it.
      if (heldSettled_) {
        heldSettled_->store(true, std::memory_order_release);
        heldSettled_.reset();
      }
    }
    if (!conn_->isHeld()) Answer(std::move(conn_->Response()));
  }

  void OnReadError(beast::error_code ec) {
    // Past the sum of both limits the block is refused as a whole; a request
    // line over its own limit is refused with 414 once the header was read.
    if (ec == http::error::header_limit) return Refuse(http::status::request_header_fields_too_large);
    if (ec == http::error::body_limit) return Refuse(http::status::payload_too_large);
    bool parseError = ec.category() == http::make_error_code(http::error::bad_method).category() &&
                      ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (parseError) return Refuse(http::status::bad_request);
    Close();
  }

  void Refuse(http::status status) {
    keepAlive_ = false;
    TRtcResponse response;
    response.StatusCode = static_cast<unsigned>(status);
    response.ContentType = "text/plain";
    response.Body = std::string(http::obsolete_reason(status));
    response.CloseConnection = true;
    Answer(std::move(response));
  }

  void OnWrite(bool close, beast::error_code ec, size_t) {
    serializer_.reset();
    response_.reset();
    if (ec) return Close();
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
    stream_.async_read_some(asio::buffer(*drain_), [self = shared_from_this(), drained](beast::error_code ec, size_t n) {
      if (ec || drained + n > (4u << 20)) return self->Close();
      self->DoDrain(drained + n);
    });
  }

  void Close() {
    // The idle timer is left to its own loop: it finds the connection closed
    // and stops (Close may run on another worker that answered a held call).
    if (!open_.exchange(false)) return;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    if (auto core = core_.lock(); core && core->onDisconnect)
      Guarded([&] { core->onDisconnect(*conn_); });
  }

  template <class Work, class OnFailure = void (*)()>
  static void Guarded(Work&& work, OnFailure&& onFailure = [] {}) {
    try {
      work();
    } catch (...) {
      onFailure();
    }
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::weak_ptr<TRtcHttpServer::Core> core_;
  Limits limits_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  std::optional<http::response_serializer<http::string_body>> serializer_;  // writes response_
  std::shared_ptr<TRtcServerConnection> conn_;
  std::shared_ptr<std::atomic<bool>> heldSettled_;  // of the request being held, until settled
  std::shared_ptr<ParkingTimer> parkingTimer_;      // made at the first held request
  std::unique_ptr<std::array<char, 16384>> drain_;
  static constexpr std::int64_t kNotWaiting = 0;
  asio::steady_timer idleTimer_{stream_.get_executor()};
  std::atomic<std::int64_t> waitingSince_{kNotWaiting};  // steady-clock ticks since a request was awaited
  bool keepAlive_ = true;
  std::atomic<bool> open_{true};  // read by the idle check while another worker may answer
};

void DoAccept(const std::shared_ptr<TRtcHttpServer::Core>& core) {
  core->acceptor->async_accept(
      core->NextLoop(),
      [weak = std::weak_ptr(core)](beast::error_code ec, tcp::socket socket) {
        auto core = weak.lock();
        if (!core || ec == asio::error::operation_aborted) return;
        if (!ec) std::make_shared<HttpSession>(std::move(socket), core)->Start();
        if (core->acceptor->is_open()) DoAccept(core);
      });
}

}  // namespace

bool SplitRequestTarget(std::string_view target, bool removePrefix, TRtcRequest& request) {
  request.URI = std::string(target);
  std::string_view path = target;
  if (removePrefix && (StartsWithNoCase(path, "http://") || StartsWithNoCase(path, "https://"))) {
    path.remove_prefix(path.find("//") + 2);
    size_t slash = path.find_first_of("/?");
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    if (!path.empty() && path.front() == '?') return false;
  }
  if (path.empty() || path.front() != '/') return false;
  size_t question = path.find('?');
  if (question != std::string_view::npos) {
    request.Query = std::string(path.substr(question + 1));
    path = path.substr(0, question);
  }
  request.FileName.clear();
  request.FileName.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      if (i + 2 >= path.size()) return false;
      int hi = HexDigit(path[i + 1]), lo = HexDigit(path[i + 2]);
      if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
      request.FileName.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      request.FileName.push_back(c);
    }
  }
  return true;
}

TRtcHttpServer::TRtcHttpServer() = default;

TRtcHttpServer::~TRtcHttpServer() { StopListen(); }

bool TRtcHttpServer::Listen() {
  std::lock_guard lock(coreLock_);
  if (core_) return true;
  size_t workers = MultiThreaded ? std::max(2u, std::thread::hardware_concurrency()) : 1;
  auto core = std::make_shared<Core>(*this, workers);
  core->limits = Limits{MaxRequestSize, MaxHeaderSize, MaxBodySize,
                        std::chrono::seconds(std::max(0, Timeout.AfterConnecting)),
                        FixupRequest.RemovePrefix};
  core->onConnect = OnConnect;
  core->onDisconnect = OnDisconnect;
  try {
    auto address = ServerAddr.empty() ? asio::ip::address(asio::ip::address_v4::any())
                                      : asio::ip::make_address(ServerAddr);
    unsigned long port = ServerPort.empty() ? 0 : std::stoul(ServerPort);
    if (port > 65535) throw std::out_of_range("port");
    tcp::endpoint endpoint(address, static_cast<uint16_t>(port));
    core->acceptor->open(endpoint.protocol());
    core->acceptor->set_option(asio::socket_base::reuse_address(true));
    core->acceptor->bind(endpoint);
    core->acceptor->listen(asio::socket_base::max_listen_connections);
  } catch (const std::exception& e) {
    if (OnListenError) OnListenError(*this, e.what());
    return false;
  }
  for (TRtcDataProvider* provider : *providers()) provider->ServerStarted(*core->loops.front());
  DoAccept(core);
  for (auto& loop : core->loops) core->workers.emplace_back([io = loop.get()] {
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
  if (OnListenStart) OnListenStart(*this);
  return true;
}

void TRtcHttpServer::StopListen() {
  std::shared_ptr<Core> core;
  {
    std::lock_guard lock(coreLock_);
    core = std::move(core_);
  }
  if (!core) return;
  for (auto& loop : core->loops) loop->stop();
  for (auto& worker : core->workers) worker.join();
  beast::error_code ec;
  core->acceptor->close(ec);
  for (TRtcDataProvider* provider : *providers()) provider->ServerStopped();
  core.reset();
  if (OnListenStop) OnListenStop(*this);
}

bool TRtcHttpServer::isListening() const {
  std::lock_guard lock(coreLock_);
  return core_ != nullptr;
}

uint16_t TRtcHttpServer::LocalPort() const {
  std::lock_guard lock(coreLock_);
  if (!core_) return 0;
  beast::error_code ec;
  return core_->acceptor->local_endpoint(ec).port();
}

size_t TRtcHttpServer::WorkerCount() const {
  std::lock_guard lock(coreLock_);
  return core_ ? core_->workers.size() : 0;
}

void TRtcHttpServer::AddProvider(TRtcDataProvider* provider) {
  std::lock_guard lock(providersLock_);
  auto list = std::make_shared<ProviderList>(*providers_);
  if (std::find(list->begin(), list->end(), provider) == list->end()) list->push_back(provider);
  providers_ = std::move(list);
}

void TRtcHttpServer::RemoveProvider(TRtcDataProvider* provider) {
  std::lock_guard lock(providersLock_);
  auto list = std::make_shared<ProviderList>(*providers_);
  std::erase(*list, provider);
  providers_ = std::move(list);
}

std::shared_ptr<const TRtcHttpServer::ProviderList> TRtcHttpServer::providers() const {
  std::lock_guard lock(providersLock_);
  return providers_;
}

void TRtcHttpServer::Dispatch(TRtcServerConnection& Sender) {
  for (TRtcDataProvider* provider : *providers()) {
    if (provider->CheckRequest(Sender)) {
      provider->DataReceived(Sender);
      return;
    }
  }
  Sender.Response().StatusCode = 404;
  Sender.Response().ContentType = "text/plain";
  Sender.Response().Body = "Not Found";
}

}  // namespace konvero
