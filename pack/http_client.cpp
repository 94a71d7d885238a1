#include "pack/http_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace konvero {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A borrowed connection's descriptor as a blocking stream for Beast's
// synchronous read and write.
struct BorrowedSocket {
  int fd;

  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    std::array<iovec, 16> parts;
    size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && count < parts.size(); ++it) {
      asio::const_buffer part = *it;
      parts[count++] = iovec{const_cast<void*>(part.data()), part.size()};
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    for (;;) {
      ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
      if (n >= 0) return ec = {}, static_cast<size_t>(n);
      if (errno != EINTR) return ec.assign(errno, boost::system::system_category()), 0;
    }
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    asio::mutable_buffer into = *asio::buffer_sequence_begin(buffers);
    for (;;) {
      ssize_t n = ::recv(fd, into.data(), into.size(), 0);
      if (n > 0) return ec = {}, static_cast<size_t>(n);
      if (n == 0) return ec = asio::error::eof, 0;
      if (errno != EINTR) return ec.assign(errno, boost::system::system_category()), 0;
    }
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

// The head of a request whose headers need none of the rewriting a Beast
// message does on them (set() replacing a name, keep_alive, prepare_payload),
// written as that message would write it; false leaves the request to Beast.
bool WritePlainHead(const ClientRequest& request, std::string_view host, std::string& head) {
  const auto& headers = request.Headers;
  if (request.Method == "TRACE") return false;
  for (size_t i = 0; i < headers.size(); ++i) {
    std::string_view name = headers[i].first;
    if (SameName(name, "Host") || SameName(name, "Connection") || SameName(name, "Content-Length") ||
        SameName(name, "Transfer-Encoding"))
      return false;
    for (size_t j = i + 1; j < headers.size(); ++j)
      if (SameName(name, headers[j].first)) return false;
  }
  head.clear();
  head.append(request.Method).append(" ").append(request.FileName).append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n");
  for (const auto& [name, value] : headers) head.append(name).append(": ").append(value).append("\r\n");
  std::string_view method = request.Method;
  if (!request.Content.empty() || method == "POST" || method == "PUT" || method == "OPTIONS")
    head.append("Content-Length: ").append(std::to_string(request.Content.size())).append("\r\n");
  head.append("\r\n");
  return true;
}

}  // namespace

TRtcHttpClient::TRtcHttpClient() {
  work_.emplace(io_.get_executor());
  thread_ = std::thread([this] { io_.run(); });
  ioThreadId_ = thread_.get_id();
}

TRtcHttpClient::~TRtcHttpClient() {
  asio::post(io_, [this] {
    shuttingDown_ = true;
    FailQueued(TransportFailure::Dropped);
    if (inFlight_) {
      auto request = std::move(*inFlight_);
      inFlight_.reset();
      if (request.OnFailed) request.OnFailed(TransportFailure::Dropped);
    }
    retryTimer_.cancel();
    idleTimer_.cancel();
    CloseStream();
  });
  work_.reset();
  thread_.join();
}

std::string TRtcHttpClient::LocalAddr() const { return BindAddr; }
std::string TRtcHttpClient::LocalPort() const { return std::to_string(localPort_.load()); }

void TRtcHttpClient::Request(ClientRequest request, bool front) {
  if (OnIoThread()) {
    // Queued at once to keep the order, sent later: the caller may be a
    // callback that holds its own locks.
    if (shuttingDown_) {
      if (request.OnFailed) request.OnFailed(TransportFailure::Dropped);
      return;
    }
    Reclaim();  // no loan may start ahead of this request
    front ? queue_.push_front(std::move(request)) : queue_.push_back(std::move(request));
    asio::post(io_, [this] { Pump(); });
    return;
  }
  // Counted as posted, and an offered lane withdrawn, so that no later
  // RequestNow overtakes this request.
  uint32_t lane = lane_.load();
  while (!lane_.compare_exchange_weak(
      lane, (lane & kStateMask) == kOffered ? (lane - kOffered + kOwned + kOnePosted) : lane + kOnePosted)) {
  }
  asio::post(io_, [this, front, r = std::move(request)]() mutable {
    lane_.fetch_sub(kOnePosted);
    if (shuttingDown_) {
      if (r.OnFailed) r.OnFailed(TransportFailure::Dropped);
      return;
    }
    front ? queue_.push_front(std::move(r)) : queue_.push_back(std::move(r));
    Pump();
  });
}

void TRtcHttpClient::Connect() {
  asio::post(io_, [this] {
    connectWanted_ = true;
    if (!stream_ && !connecting_) StartConnect();
  });
}

void TRtcHttpClient::Disconnect() {
  asio::post(io_, [this] {
    connectWanted_ = false;
    retryTimer_.cancel();
    waitingToRetry_ = false;
    if (connecting_) {
      // The resolve or connect under way finds its attempt gone and stops.
      ++connectAttempt_;
      connecting_ = false;
    }
    if (inFlight_) return Lost(TransportFailure::Dropped);
    CloseStream();
  });
}

void TRtcHttpClient::SkipRequests() {
  asio::post(io_, [this] { FailQueued(TransportFailure::Dropped); });
}

void TRtcHttpClient::Sync(const std::function<void()>& handler) {
  if (Dispatcher && !Dispatcher->IsMainThread())
    Dispatcher->Invoke(handler);
  else
    handler();
}

void TRtcHttpClient::Sync(const std::function<void(const std::string&)>& handler, const std::string& error) {
  Sync([&] { handler(error); });
}

std::string TRtcHttpClient::UnsupportedSetting() const {
  if (UseSSL) return "UseSSL: this build has no SSL transport";
  if (UseProxy) return "UseProxy: this build has no proxy transport";
  if (UseWinHTTP) return "UseWinHTTP: this build has no WinHTTP transport";
  if (CryptPlugin) return "CryptPlugin: this build has no crypt plug-in transport";
  return {};
}

void TRtcHttpClient::FailQueued(TransportFailure failure) {
  std::deque<ClientRequest> dropped;
  dropped.swap(queue_);
  for (auto& request : dropped)
    if (request.OnFailed) request.OnFailed(failure);
}

bool TRtcHttpClient::Reclaim() {
  uint32_t lane = lane_.load();
  for (;;) {
    uint32_t state = lane & kStateMask;
    if (state == kLentWanted) return false;
    if (state == kOwned) break;
    uint32_t next = (lane & ~kStateMask) | (state == kOffered ? kOwned : kLentWanted);
    if (lane_.compare_exchange_weak(lane, next)) {
      if (state != kOffered) return false;
      break;
    }
  }
  if (borrowedFd_ >= 0) {
    boost::system::error_code ec;
    stream_->socket().assign(borrowedV6_ ? tcp::v6() : tcp::v4(), borrowedFd_, ec);
    if (ec) ::close(borrowedFd_);  // the stream stays closed; its next use fails as a lost connection
    borrowedFd_ = -1;
  }
  return true;
}

void TRtcHttpClient::Offer() {
  if (!stream_ || inFlight_ || connecting_ || waitingToRetry_ || shuttingDown_ || closeWanted_ ||
      !queue_.empty() || TimeoutsOfAPI.SendTimeout > 0 || TimeoutsOfAPI.ReceiveTimeout > 0)
    return;
  uint32_t owned = kOwned;  // and nothing posted
  lane_.compare_exchange_strong(owned, kOffered);
}

bool TRtcHttpClient::RequestNow(ClientRequest& request) {
  if (OnIoThread()) return false;
  uint32_t offered = kOffered;
  if (!lane_.compare_exchange_strong(offered, kLent)) return false;
  // The stream and buffer_ are this thread's until the lane is given back.
  bool close = false, broken = false;
  auto giveBack = [this, &close, &broken] {
    loanEnded_ = std::chrono::steady_clock::now().time_since_epoch().count();
    uint32_t lent = kLent;
    if (!close && lane_.compare_exchange_strong(lent, kOffered)) return;
    // The connection thread waits for the stream, has requests coming, or
    // must close it.
    lane_.fetch_and(~kStateMask);
    asio::post(io_, [this, close, broken] { ResumeAfterLoan(close, broken); });
  };
  if (request.OnBegin && !request.OnBegin(request)) {
    giveBack();
    return true;
  }
  if (OnBeginRequest) OnBeginRequest(*this);
  boost::system::error_code ec;
  if (borrowedFd_ < 0) {
    // Taken out of the connection thread's event loop, so that this thread's
    // traffic does not wake it, and made blocking; Reclaim puts it back.
    borrowedV6_ = stream_->socket().local_endpoint(ec).address().is_v6();
    if (!ec) borrowedFd_ = stream_->socket().release(ec);
    if (!ec) {
      int flags = ::fcntl(borrowedFd_, F_GETFL);
      if (flags < 0 || ::fcntl(borrowedFd_, F_SETFL, flags & ~O_NONBLOCK) < 0)
        ec.assign(errno, boost::system::system_category());
    }
  }
  BorrowedSocket socket{borrowedFd_};
  std::string_view host = request.Host.empty() ? std::string_view(ServerAddr) : std::string_view(request.Host);
  if (ec) {
  } else if (WritePlainHead(request, host, borrowedHead_)) {
    std::array<asio::const_buffer, 2> parts{asio::buffer(borrowedHead_), asio::buffer(request.Content)};
    asio::write(socket, parts, ec);
  } else {
    http::request<http::string_body> message{http::verb::unknown, request.FileName, 11};
    message.method_string(request.Method);
    message.set(http::field::host, host);
    for (auto& [name, value] : request.Headers) message.set(name, value);
    message.body() = std::move(request.Content);
    message.keep_alive(true);
    message.prepare_payload();
    http::write(socket, message, ec);
  }
  http::response_parser<http::string_body> parser;
  parser.body_limit(MaxResponseSize);
  if (!ec) http::read(socket, buffer_, parser, ec);
  if (ec) {
    close = broken = true;
    giveBack();
    if (OnResponseAbort) OnResponseAbort(*this);
    if (request.OnFailed) request.OnFailed(TransportFailure::ConnectionLost);
    return true;
  }
  auto reply = parser.release();
  ClientResponse response;
  response.StatusCode = reply.result_int();
  response.Content = std::move(reply.body());
  response.Headers = std::move(reply.base());
  close = !reply.keep_alive();
  giveBack();
  if (OnResponseData) OnResponseData(*this);
  if (OnResponseDone) OnResponseDone(*this);
  if (request.OnDone) request.OnDone(response);
  return true;
}

void TRtcHttpClient::ResumeAfterLoan(bool closeStream, bool broken) {
  if (closeStream || closeWanted_) {
    closeWanted_ = false;
    CloseStream();
    if (broken && !ReconnectOn.ConnectLost && !AutoConnect) FailQueued(TransportFailure::ConnectionLost);
  }
  Pump();
  if (!inFlight_ && stream_) ArmIdleTimer();
}

void TRtcHttpClient::Pump() {
  if (!Reclaim()) return;  // ResumeAfterLoan pumps
  PumpQueue();
  Offer();
}

void TRtcHttpClient::PumpQueue() {
  if (shuttingDown_ || inFlight_ || connecting_ || waitingToRetry_ || queue_.empty()) return;
  if (std::string unsupported = UnsupportedSetting(); !unsupported.empty()) {
    if (OnConnectError) OnConnectError(*this, unsupported);
    return FailQueued(TransportFailure::Unsupported);
  }
  if (!stream_) {
    if (AutoConnect || connectWanted_) StartConnect();
    return;
  }
  Send();
}

void TRtcHttpClient::StartConnect() {
  connecting_ = true;
  const uint64_t attempt = ++connectAttempt_;
  auto resolver = std::make_shared<tcp::resolver>(io_);
  resolver->async_resolve(ServerAddr, ServerPort, [this, resolver, attempt](boost::system::error_code ec,
                                                                            tcp::resolver::results_type results) {
    if (shuttingDown_ || attempt != connectAttempt_) return;
    if (ec) return OnConnected(ec, true);
    stream_.emplace(io_);
    boost::system::error_code bindError;
    if (!BindAddr.empty()) {
      stream_->socket().open(tcp::v4(), bindError);
      if (!bindError) stream_->socket().bind(tcp::endpoint(asio::ip::make_address(BindAddr, bindError), 0), bindError);
      if (bindError) return OnConnected(bindError, false);
    }
    if (TimeoutsOfAPI.ConnectTimeout > 0) stream_->expires_after(std::chrono::seconds(TimeoutsOfAPI.ConnectTimeout));
    auto onConnect = [this, attempt](boost::system::error_code ec) {
      if (attempt == connectAttempt_) OnConnected(ec, false);
    };
    if (BindAddr.empty()) {
      stream_->async_connect(results, [onConnect](boost::system::error_code ec, const tcp::endpoint&) { onConnect(ec); });
    } else {
      stream_->async_connect(*results.begin(), onConnect);
    }
  });
}

void TRtcHttpClient::OnConnected(boost::system::error_code ec, bool resolveFailed) {
  connecting_ = false;
  if (shuttingDown_) return;
  if (ec) {
    stream_.reset();
    if (OnConnectError) OnConnectError(*this, ec.message());
    bool retry = resolveFailed ? ReconnectOn.ConnectError : ReconnectOn.ConnectFail;
    if (!retry) return FailQueued(TransportFailure::ConnectFailed);
    // The first request learns of the failure (and may be reposted); the rest wait.
    if (!queue_.empty()) {
      auto request = std::move(queue_.front());
      queue_.pop_front();
      if (request.OnFailed) request.OnFailed(TransportFailure::ConnectFailed);
    }
    // Wait before the next connect even when the queue is empty now: a
    // reposted request comes back to it a moment later and must not connect
    // again at once.
    waitingToRetry_ = true;
    retryTimer_.expires_after(std::chrono::seconds(std::max(0, ReconnectOn.Wait)));
    retryTimer_.async_wait([this](boost::system::error_code ec) {
      waitingToRetry_ = false;
      if (!ec) Pump();
    });
    return;
  }
  stream_->expires_never();
  boost::system::error_code ignored;
  stream_->socket().set_option(tcp::no_delay(true), ignored);
  localPort_ = stream_->socket().local_endpoint(ignored).port();
  connected_ = true;
  if (OnConnect) OnConnect(*this);
  Pump();
  if (!inFlight_) ArmIdleTimer();
}

void TRtcHttpClient::Send() {
  idleTimer_.cancel();
  inFlight_.emplace(std::move(queue_.front()));
  queue_.pop_front();
  if (inFlight_->OnBegin && !inFlight_->OnBegin(*inFlight_)) {
    inFlight_.reset();
    return Pump();
  }
  if (OnBeginRequest) OnBeginRequest(*this);
  request_.emplace();
  request_->version(11);
  request_->method_string(inFlight_->Method);
  request_->target(inFlight_->FileName);
  request_->set(http::field::host, inFlight_->Host.empty() ? ServerAddr : inFlight_->Host);
  for (auto& [name, value] : inFlight_->Headers) request_->set(name, value);
  request_->body() = inFlight_->Content;
  request_->keep_alive(true);
  request_->prepare_payload();
  if (TimeoutsOfAPI.SendTimeout > 0) stream_->expires_after(std::chrono::seconds(TimeoutsOfAPI.SendTimeout));
  http::async_write(*stream_, *request_, [this, gen = streamGeneration_](boost::system::error_code ec, size_t n) {
    if (gen == streamGeneration_) OnWrite(ec, n);
  });
}

void TRtcHttpClient::OnWrite(boost::system::error_code ec, size_t) {
  if (ec) return Lost(TransportFailure::ConnectionLost);
  parser_.emplace();
  parser_->body_limit(MaxResponseSize);
  if (TimeoutsOfAPI.ReceiveTimeout > 0)
    stream_->expires_after(std::chrono::seconds(TimeoutsOfAPI.ReceiveTimeout));
  else
    stream_->expires_never();
  http::async_read(*stream_, buffer_, *parser_, [this, gen = streamGeneration_](boost::system::error_code ec, size_t n) {
    if (gen == streamGeneration_) OnRead(ec, n);
  });
}

void TRtcHttpClient::OnRead(boost::system::error_code ec, size_t) {
  if (ec) return Lost(TransportFailure::ConnectionLost);
  stream_->expires_never();
  auto message = parser_->release();
  parser_.reset();
  request_.reset();
  ClientResponse response;
  response.StatusCode = message.result_int();
  response.Content = std::move(message.body());
  response.Headers = std::move(message.base());
  bool keepAlive = message.keep_alive();
  auto request = std::move(*inFlight_);
  inFlight_.reset();
  // Free for a RequestNow before a caller waiting for this answer wakes up.
  if (keepAlive) Offer();
  if (OnResponseData) OnResponseData(*this);
  if (OnResponseDone) OnResponseDone(*this);
  if (request.OnDone) request.OnDone(response);
  if (!keepAlive) CloseStream();
  Pump();
  if (!inFlight_ && stream_) ArmIdleTimer();
}

void TRtcHttpClient::Lost(TransportFailure failure) {
  CloseStream();
  if (inFlight_) {
    auto request = std::move(*inFlight_);
    inFlight_.reset();
    if (OnResponseAbort) OnResponseAbort(*this);
    if (request.OnFailed) request.OnFailed(failure);
  }
  if (failure == TransportFailure::ConnectionLost && !ReconnectOn.ConnectLost && !AutoConnect)
    return FailQueued(TransportFailure::ConnectionLost);
  Pump();
}

void TRtcHttpClient::CloseStream() {
  if (!Reclaim()) {
    closeWanted_ = true;  // ResumeAfterLoan closes it
    return;
  }
  idleTimer_.cancel();
  if (!stream_) return;
  ++streamGeneration_;
  boost::system::error_code ignored;
  stream_->socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_->close();
  stream_.reset();
  buffer_.clear();
  bool wasConnected = connected_.exchange(false);
  if (wasConnected && OnDisconnect) OnDisconnect(*this);
}

void TRtcHttpClient::ArmIdleTimer(std::chrono::steady_clock::duration idleSoFar) {
  if (Timeout.AfterConnecting <= 0) return;
  idleTimer_.expires_after(std::chrono::seconds(Timeout.AfterConnecting) - idleSoFar);
  idleTimer_.async_wait([this](boost::system::error_code ec) {
    if (ec || inFlight_ || !queue_.empty()) return;
    // A loan counts as use: wait again for the time-out from its end.
    auto idle = std::chrono::steady_clock::now() -
                std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(loanEnded_.load()));
    if ((lane_.load() & kStateMask) >= kLent) idle = {};
    if (idle < std::chrono::seconds(Timeout.AfterConnecting)) return ArmIdleTimer(idle);
    CloseStream();
  });
}

}  // namespace konvero
