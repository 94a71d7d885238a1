/*
 * Runs an HTTP/1.1 client that sends one request at a time over one connection, driven by its own
 * I/O thread. Request queues; Pump takes the stream back, sends the head of the queue or starts a
 * connect, and OnConnected, OnRead and Lost lead back to it. While nothing is queued or in flight,
 * Offer puts the stream up for loan, and RequestNow then carries a request on the caller's thread
 * with blocking I/O. The atomic lane_ word decides who may touch the stream: it holds the loan
 * state together with a count of requests posted but not yet queued.
 */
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

namespace konvero::pack {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A borrowed connection's descriptor as a blocking stream for Beast's
// synchronous read and write.
struct BorrowedSocket {
  // Not owned here: borrowed_fd_ keeps the descriptor from one loan to the next, until Reclaim
  // hands it back to the stream.
  int fd;

  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    std::array<iovec, 16> parts;
    size_t count = 0;
    // Takes at most 16 buffers; the composed write calls again for whatever a short write leaves.
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && count < parts.size(); ++it) {
      asio::const_buffer part = *it;
      parts[count++] = iovec{const_cast<void*>(part.data()), part.size()};
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    for (;;) {
      // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
      // could end the process.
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
  // The throwing forms complete the synchronous stream interface that Beast checks for at compile
  // time; RequestNow itself uses the error_code forms.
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
  const auto& headers = request.headers;
  if (request.method == "TRACE") return false;
  for (size_t i = 0; i < headers.size(); ++i) {
    std::string_view name = headers[i].first;
    if (SameName(name, "Host") || SameName(name, "Connection") || SameName(name, "Content-Length") ||
        SameName(name, "Transfer-Encoding"))
      return false;
    // A repeated name goes to Beast, whose set() keeps only the last value: of two Accept headers
    // it sends the second, where the loop below would write both.
    for (size_t j = i + 1; j < headers.size(); ++j)
      if (SameName(name, headers[j].first)) return false;
  }
  head.clear();
  head.append(request.method)
      .append(" ")
      .append(request.file_name)
      .append(" HTTP/1.1\r\nHost: ")
      .append(host)
      .append("\r\n");
  for (const auto& [name, value] : headers) head.append(name).append(": ").append(value).append("\r\n");
  std::string_view method = request.method;
  // An empty POST thus carries Content-Length: 0, while an empty GET carries no length.
  if (!request.content.empty() || method == "POST" || method == "PUT" || method == "OPTIONS")
    head.append("Content-Length: ").append(std::to_string(request.content.size())).append("\r\n");
  head.append("\r\n");
  return true;
}

}  // namespace

HttpClient::HttpClient() {
  work_.emplace(io_.get_executor());
  thread_ = std::thread([this] { io_.run(); });
  io_thread_id_ = thread_.get_id();
}

HttpClient::~HttpClient() {
  asio::post(io_, [this] {
    // Set first, so that a request made by one of the failure callbacks below is failed at once
    // instead of queued.
    shutting_down_ = true;
    FailQueued(TransportFailure::kDropped);
    if (in_flight_) {
      auto request = std::move(*in_flight_);
      in_flight_.reset();
      if (request.on_failed) request.on_failed(TransportFailure::kDropped);
    }
    retry_timer_.cancel();
    idle_timer_.cancel();
    CloseStream();
  });
  // Without the work guard, run() returns once the remaining handlers are done. As the I/O thread
  // is joined here, the client must not be destroyed from a callback running on that thread.
  work_.reset();
  thread_.join();
}

std::string HttpClient::LocalAddr() const {
  return bind_addr;
}
std::string HttpClient::LocalPort() const {
  return std::to_string(local_port_.load());
}

void HttpClient::Request(ClientRequest request, bool front) {
  if (OnIoThread()) {
    // Queued at once to keep the order, sent later: the caller may be a
    // callback that holds its own locks.
    if (shutting_down_) {
      if (request.on_failed) request.on_failed(TransportFailure::kDropped);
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
    // The count drops on the same thread that makes offers, and the request is queued before the
    // handler ends, so no offer slips in between.
    lane_.fetch_sub(kOnePosted);
    if (shutting_down_) {
      if (r.on_failed) r.on_failed(TransportFailure::kDropped);
      return;
    }
    front ? queue_.push_front(std::move(r)) : queue_.push_back(std::move(r));
    Pump();
  });
}

void HttpClient::Connect() {
  asio::post(io_, [this] {
    // Stays set until Disconnect, so that without auto_connect later requests may also open a new
    // connection.
    connect_wanted_ = true;
    if (!stream_ && !connecting_) StartConnect();
  });
}

void HttpClient::Disconnect() {
  asio::post(io_, [this] {
    connect_wanted_ = false;
    retry_timer_.cancel();
    waiting_to_retry_ = false;
    if (connecting_) {
      // The resolve or connect under way finds its attempt gone and stops.
      ++connect_attempt_;
      connecting_ = false;
    }
    // Lost closes the stream, fails this request as dropped and pumps the rest of the queue, which
    // connects again only under auto_connect.
    if (in_flight_) return Lost(TransportFailure::kDropped);
    CloseStream();
  });
}

void HttpClient::SkipRequests() {
  asio::post(io_, [this] { FailQueued(TransportFailure::kDropped); });
}

void HttpClient::Sync(const std::function<void()>& handler) {
  if (dispatcher && !dispatcher->IsMainThread())
    dispatcher->Invoke(handler);
  else
    handler();
}

void HttpClient::Sync(const std::function<void(const std::string&)>& handler, const std::string& error) {
  // Captures handler and error by reference, so it relies on Invoke returning only after the
  // handler has run.
  Sync([&] { handler(error); });
}

std::string HttpClient::UnsupportedSetting() const {
  if (use_ssl) return "UseSSL: this build has no SSL transport";
  if (use_proxy) return "UseProxy: this build has no proxy transport";
  if (use_win_http) return "UseWinHTTP: this build has no WinHTTP transport";
  if (crypt_plugin) return "CryptPlugin: this build has no crypt plug-in transport";
  return {};
}

void HttpClient::FailQueued(TransportFailure failure) {
  std::deque<ClientRequest> dropped;
  // Swapped out first, so that a request a callback queues again waits in the new queue_ and is
  // not failed in the same round.
  dropped.swap(queue_);
  for (auto& request : dropped)
    if (request.on_failed) request.on_failed(failure);
}

// Takes the stream back for the I/O thread. True means it is owned here, with the descriptor back
// in stream_. False means a caller still has it on loan; the loan is then marked as wanted, which
// makes give_back post ResumeAfterLoan. The count of posted requests is kept in either case.
bool HttpClient::Reclaim() {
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
  if (borrowed_fd_ >= 0) {
    boost::system::error_code ec;
    stream_->socket().assign(borrowed_v6_ ? tcp::v6() : tcp::v4(), borrowed_fd_, ec);
    if (ec) ::close(borrowed_fd_);  // the stream stays closed; its next use fails as a lost connection
    borrowed_fd_ = -1;
  }
  return true;
}

// Puts the idle stream up for loan. A send or receive time-out rules a loan out, because the
// borrower blocks in plain system calls that the stream's timer cannot end.
void HttpClient::Offer() {
  if (!stream_ || in_flight_ || connecting_ || waiting_to_retry_ || shutting_down_ || close_wanted_ ||
      !queue_.empty() || timeouts_of_api.send_timeout > 0 || timeouts_of_api.receive_timeout > 0)
    return;
  uint32_t owned = kOwned;  // and nothing posted
  lane_.compare_exchange_strong(owned, kOffered);
}

// False means the request was not taken and is unchanged, so the caller can still pass it to
// Request. True means it has been dealt with, which includes a failure reported through on_failed
// and an on_begin that turned it down. The callbacks run on the calling thread.
bool HttpClient::RequestNow(ClientRequest& request) {
  if (OnIoThread()) return false;
  uint32_t offered = kOffered;
  if (!lane_.compare_exchange_strong(offered, kLent)) return false;
  // The stream and buffer_ are this thread's until the lane is given back.
  bool close = false, broken = false;
  auto give_back = [this, &close, &broken] {
    // Stored before the lane is released, for the idle timer to read. The exchange below succeeds
    // only if the word is exactly kLent, so a posted request or a wanted mark sends the stream
    // back to the I/O thread.
    loan_ended_ = std::chrono::steady_clock::now().time_since_epoch().count();
    uint32_t lent = kLent;
    if (!close && lane_.compare_exchange_strong(lent, kOffered)) return;
    // The connection thread waits for the stream, has requests coming, or
    // must close it.
    lane_.fetch_and(~kStateMask);
    asio::post(io_, [this, close, broken] { ResumeAfterLoan(close, broken); });
  };
  if (request.on_begin && !request.on_begin(request)) {
    give_back();
    return true;
  }
  if (on_begin_request) on_begin_request(*this);
  boost::system::error_code ec;
  // A descriptor still borrowed from an earlier loan is used as it is; only the first loan after a
  // Reclaim pays for the release and the mode change.
  if (borrowed_fd_ < 0) {
    // Taken out of the connection thread's event loop, so that this thread's
    // traffic does not wake it, and made blocking; Reclaim puts it back.
    borrowed_v6_ = stream_->socket().local_endpoint(ec).address().is_v6();
    if (!ec) borrowed_fd_ = stream_->socket().release(ec);
    if (!ec) {
      int flags = ::fcntl(borrowed_fd_, F_GETFL);
      if (flags < 0 || ::fcntl(borrowed_fd_, F_SETFL, flags & ~O_NONBLOCK) < 0)
        ec.assign(errno, boost::system::system_category());
    }
  }
  BorrowedSocket socket{borrowed_fd_};
  std::string_view host =
      request.host.empty() ? std::string_view(server_addr) : std::string_view(request.host);
  // With the borrow already failed, nothing is sent and the failure path below reports it.
  if (ec) {
  } else if (WritePlainHead(request, host, borrowed_head_)) {
    std::array<asio::const_buffer, 2> parts{asio::buffer(borrowed_head_), asio::buffer(request.content)};
    asio::write(socket, parts, ec);
  } else {
    http::request<http::string_body> message{http::verb::unknown, request.file_name, 11};
    message.method_string(request.method);
    message.set(http::field::host, host);
    for (auto& [name, value] : request.headers) message.set(name, value);
    message.body() = std::move(request.content);
    message.keep_alive(true);
    message.prepare_payload();
    http::write(socket, message, ec);
  }
  http::response_parser<http::string_body> parser;
  parser.body_limit(max_response_size);
  if (!ec) http::read(socket, buffer_, parser, ec);
  // Nothing is sent again here: a kept-alive connection that the server has closed meanwhile also
  // ends as kConnectionLost.
  if (ec) {
    close = broken = true;
    give_back();
    if (on_response_abort) on_response_abort(*this);
    if (request.on_failed) request.on_failed(TransportFailure::kConnectionLost);
    return true;
  }
  auto reply = parser.release();
  ClientResponse response;
  response.status_code = reply.result_int();
  response.content = std::move(reply.body());
  response.headers = std::move(reply.base());
  close = !reply.keep_alive();
  // Given back before the callbacks, so that one of them can make the next request at once. The
  // response has been moved into locals by now, and the stream and buffer_ are not touched after
  // this.
  give_back();
  if (on_response_data) on_response_data(*this);
  if (on_response_done) on_response_done(*this);
  if (request.on_done) request.on_done(response);
  return true;
}

// Runs on the I/O thread after a loan that could not simply be offered again. A broken loan is
// treated as Lost treats a lost connection: unless a setting allows reconnecting, the queued
// requests fail with it.
void HttpClient::ResumeAfterLoan(bool close_stream, bool broken) {
  if (close_stream || close_wanted_) {
    close_wanted_ = false;
    CloseStream();
    if (broken && !reconnect_on.connect_lost && !auto_connect) FailQueued(TransportFailure::kConnectionLost);
  }
  Pump();
  if (!in_flight_ && stream_) ArmIdleTimer();
}

void HttpClient::Pump() {
  if (!Reclaim()) return;  // ResumeAfterLoan pumps
  PumpQueue();
  Offer();
}

void HttpClient::PumpQueue() {
  if (shutting_down_ || in_flight_ || connecting_ || waiting_to_retry_ || queue_.empty()) return;
  if (std::string unsupported = UnsupportedSetting(); !unsupported.empty()) {
    if (on_connect_error) on_connect_error(*this, unsupported);
    return FailQueued(TransportFailure::kUnsupported);
  }
  if (!stream_) {
    // Otherwise the requests are not failed but stay queued until Connect is called.
    if (auto_connect || connect_wanted_) StartConnect();
    return;
  }
  Send();
}

void HttpClient::StartConnect() {
  connecting_ = true;
  // Disconnect raises the counter, so handlers of an attempt given up see a different number and
  // leave the newer state alone.
  const uint64_t attempt = ++connect_attempt_;
  auto resolver = std::make_shared<tcp::resolver>(io_);
  resolver->async_resolve(
      server_addr, server_port,
      [this, resolver, attempt](boost::system::error_code ec, tcp::resolver::results_type results) {
        if (shutting_down_ || attempt != connect_attempt_) return;
        if (ec) return OnConnected(ec, true);
        stream_.emplace(io_);
        boost::system::error_code bind_error;
        if (!bind_addr.empty()) {
          stream_->socket().open(tcp::v4(), bind_error);
          if (!bind_error)
            stream_->socket().bind(tcp::endpoint(asio::ip::make_address(bind_addr, bind_error), 0),
                                   bind_error);
          if (bind_error) return OnConnected(bind_error, false);
        }
        if (timeouts_of_api.connect_timeout > 0)
          stream_->expires_after(std::chrono::seconds(timeouts_of_api.connect_timeout));
        auto on_connect = [this, attempt](boost::system::error_code ec) {
          if (attempt == connect_attempt_) OnConnected(ec, false);
        };
        // Connecting to a range of results closes and reopens the socket for each address, which
        // would lose the binding to bind_addr. A bound socket therefore tries the first result
        // only.
        if (bind_addr.empty()) {
          stream_->async_connect(
              results, [on_connect](boost::system::error_code ec, const tcp::endpoint&) { on_connect(ec); });
        } else {
          stream_->async_connect(*results.begin(), on_connect);
        }
      });
}

void HttpClient::OnConnected(boost::system::error_code ec, bool resolve_failed) {
  connecting_ = false;
  if (shutting_down_) return;
  if (ec) {
    stream_.reset();
    if (on_connect_error) on_connect_error(*this, ec.message());
    // A failed name lookup follows connect_error; a failed bind or connect follows connect_fail.
    bool retry = resolve_failed ? reconnect_on.connect_error : reconnect_on.connect_fail;
    if (!retry) return FailQueued(TransportFailure::kConnectFailed);
    // The first request learns of the failure (and may be reposted); the rest wait.
    if (!queue_.empty()) {
      auto request = std::move(queue_.front());
      queue_.pop_front();
      if (request.on_failed) request.on_failed(TransportFailure::kConnectFailed);
    }
    // Wait before the next connect even when the queue is empty now: a
    // reposted request comes back to it a moment later and must not connect
    // again at once.
    return WaitToRetry();
  }
  answered_on_stream_ = false;
  // Ends the connect time-out, which would otherwise go on to cut off the first request.
  stream_->expires_never();
  boost::system::error_code ignored;
  stream_->socket().set_option(tcp::no_delay(true), ignored);
  local_port_ = stream_->socket().local_endpoint(ignored).port();
  // CloseStream reports on_disconnect only when this was set, so a failed attempt gives no
  // disconnect event.
  connected_ = true;
  if (on_connect) on_connect(*this);
  Pump();
  if (!in_flight_) ArmIdleTimer();
}

// Doubles the wait up to the longest one: with first_wait_ms 100 and wait 1 it gives 100, 200,
// 400, 800, then 1000 ms each time. A first wait above the longest stays constant, and one of zero
// or less gives the fixed wait. OnRead resets the series after an answer.
std::chrono::milliseconds HttpClient::NextRetryWait() {
  const std::chrono::milliseconds longest = std::chrono::seconds(std::max(0, reconnect_on.wait));
  if (reconnect_on.first_wait_ms <= 0) return longest;
  backoff_ = backoff_.count() == 0 ? std::chrono::milliseconds(reconnect_on.first_wait_ms) : 2 * backoff_;
  backoff_ = std::min(backoff_, std::max(longest, std::chrono::milliseconds(reconnect_on.first_wait_ms)));
  return backoff_;
}

void HttpClient::WaitToRetry() {
  waiting_to_retry_ = true;
  retry_timer_.expires_after(NextRetryWait());
  retry_timer_.async_wait([this](boost::system::error_code ec) {
    waiting_to_retry_ = false;
    if (!ec) Pump();
  });
}

void HttpClient::Send() {
  idle_timer_.cancel();
  in_flight_.emplace(std::move(queue_.front()));
  queue_.pop_front();
  // A request turned down by its on_begin is dropped without on_done or on_failed, and the next
  // one is tried.
  if (in_flight_->on_begin && !in_flight_->on_begin(*in_flight_)) {
    in_flight_.reset();
    return Pump();
  }
  if (on_begin_request) on_begin_request(*this);
  request_.emplace();
  request_->version(11);
  request_->method_string(in_flight_->method);
  request_->target(in_flight_->file_name);
  request_->set(http::field::host, in_flight_->host.empty() ? server_addr : in_flight_->host);
  for (auto& [name, value] : in_flight_->headers) request_->set(name, value);
  request_->body() = in_flight_->content;
  request_->keep_alive(true);
  request_->prepare_payload();
  if (timeouts_of_api.send_timeout > 0)
    stream_->expires_after(std::chrono::seconds(timeouts_of_api.send_timeout));
  // CloseStream raises the generation, so a completion belonging to a closed stream is ignored and
  // cannot act on its successor.
  http::async_write(*stream_, *request_,
                    [this, gen = stream_generation_](boost::system::error_code ec, size_t n) {
                      if (gen == stream_generation_) OnWrite(ec, n);
                    });
}

void HttpClient::OnWrite(boost::system::error_code ec, size_t) {
  if (ec) return Lost(TransportFailure::kConnectionLost);
  parser_.emplace();
  parser_->body_limit(max_response_size);
  // Replaces the send deadline. It is set once before the read, so it covers the whole response
  // and not each piece of it.
  if (timeouts_of_api.receive_timeout > 0)
    stream_->expires_after(std::chrono::seconds(timeouts_of_api.receive_timeout));
  else
    stream_->expires_never();
  http::async_read(*stream_, buffer_, *parser_,
                   [this, gen = stream_generation_](boost::system::error_code ec, size_t n) {
                     if (gen == stream_generation_) OnRead(ec, n);
                   });
}

void HttpClient::OnRead(boost::system::error_code ec, size_t) {
  if (ec) return Lost(TransportFailure::kConnectionLost);
  stream_->expires_never();
  auto message = parser_->release();
  parser_.reset();
  request_.reset();
  ClientResponse response;
  response.status_code = message.result_int();
  response.content = std::move(message.body());
  response.headers = std::move(message.base());
  bool keep_alive = message.keep_alive();
  answered_on_stream_ = true;
  backoff_ = std::chrono::milliseconds(0);
  // Everything the callbacks need is in locals from here on: after the Offer below, another thread
  // may already be using the stream and buffer_.
  auto request = std::move(*in_flight_);
  in_flight_.reset();
  // Free for a RequestNow before a caller waiting for this answer wakes up.
  if (keep_alive) Offer();
  if (on_response_data) on_response_data(*this);
  if (on_response_done) on_response_done(*this);
  if (request.on_done) request.on_done(response);
  if (!keep_alive) CloseStream();
  Pump();
  if (!in_flight_ && stream_) ArmIdleTimer();
}

void HttpClient::Lost(TransportFailure failure) {
  // A server that takes the connection and drops it before answering is as good as unreachable.
  const bool unanswered = failure == TransportFailure::kConnectionLost && !answered_on_stream_;
  CloseStream();
  if (in_flight_) {
    auto request = std::move(*in_flight_);
    in_flight_.reset();
    if (on_response_abort) on_response_abort(*this);
    if (request.on_failed) request.on_failed(failure);
  }
  // With no setting that allows a reconnect, the waiting requests fail together with the lost one.
  if (failure == TransportFailure::kConnectionLost && !reconnect_on.connect_lost && !auto_connect)
    return FailQueued(TransportFailure::kConnectionLost);
  // Without this pause, a server that accepts and drops each connection would be connected to
  // again in a tight loop.
  if (unanswered && reconnect_on.first_wait_ms > 0 && !shutting_down_) return WaitToRetry();
  Pump();
}

void HttpClient::CloseStream() {
  if (!Reclaim()) {
    close_wanted_ = true;  // ResumeAfterLoan closes it
    return;
  }
  idle_timer_.cancel();
  if (!stream_) return;
  ++stream_generation_;
  boost::system::error_code ignored;
  stream_->socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_->close();
  stream_.reset();
  // Bytes left over from the old connection must not be parsed as the start of the next one's
  // answer.
  buffer_.clear();
  bool was_connected = connected_.exchange(false);
  if (was_connected && on_disconnect) on_disconnect(*this);
}

// Closes the stream after after_connecting seconds without use; zero or less turns this off. Loans
// do not touch the timer, so its handler checks them afterwards: with 60 seconds set and a loan
// that ended 20 seconds ago, it waits another 40.
void HttpClient::ArmIdleTimer(std::chrono::steady_clock::duration idle_so_far) {
  if (timeout.after_connecting <= 0) return;
  idle_timer_.expires_after(std::chrono::seconds(timeout.after_connecting) - idle_so_far);
  idle_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec || in_flight_ || !queue_.empty()) return;
    // A loan counts as use: wait again for the time-out from its end.
    auto idle =
        std::chrono::steady_clock::now() -
        std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(loan_ended_.load()));
    // A stream on loan at this moment counts as not idle at all, so the full time-out starts
    // again.
    if ((lane_.load() & kStateMask) >= kLent) idle = {};
    if (idle < std::chrono::seconds(timeout.after_connecting)) return ArmIdleTimer(idle);
    CloseStream();
  });
}

}  // namespace konvero::pack
