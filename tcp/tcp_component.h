// The program's small TCP component: connections opened with a time-out, a
// listener thread per connection feeding one shared ring, a harvester thread
// that turns the ring's records into received chunks for the main thread,
// and one sender thread per send.
//
// Threads: Open, Close, Read and the setters belong to the main thread (the
// dispatcher's); Connect and Send may be called from any thread. Handlers are
// set before Open. Connection announcements, disconnects, failed sends and,
// with use_synchronize, data-ready are queued to the main thread without
// waiting, so no worker ever waits for the main thread (which may be closing
// the component at that moment). The component is destroyed on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tcp/socket.h"

namespace konvero::platform {
class MainThreadDispatcher;
}  // namespace konvero::platform

namespace konvero::tcp {

// Raised for an error when no error handler is set.
class TcpError : public std::runtime_error {
 public:
  TcpError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

enum class NagleOption { kDisabled, kEnabled };

class TcpComponent {
 public:
  static constexpr int kNotOpen = -1;
  static constexpr int kNoSuchConnection = -2;
  static constexpr size_t kMinimumBufferSize = 512;

  using ConnectHandler = std::function<void(const std::string& id)>;
  using ErrorHandler = std::function<void(TcpComponent& sender, int code)>;
  using ReceiveHandler = std::function<void(TcpComponent& sender)>;

  explicit TcpComponent(platform::MainThreadDispatcher& dispatcher);
  ~TcpComponent();
  TcpComponent(const TcpComponent&) = delete;
  TcpComponent& operator=(const TcpComponent&) = delete;

  // Creates both buffers and the manager, and starts the harvester (nothing when open).
  void Open();
  // Stops every thread and frees the buffers; a pending Connect gives up.
  void Close();
  bool active() const;

  // Connects to remote_ip:remote_port (dotted IPv4 or IPv6 text, decimal port)
  // from local_ip (any when empty). Returns the connection id ("address:port"
  // of the peer), or nothing after reporting the error.
  std::string Connect(const std::string& remote_ip, const std::string& remote_port,
                      const std::string& local_ip = {});
  void Send(const std::string& id, std::span<const uint8_t> bytes);
  // The next received chunk, one per call; empty when none waits.
  std::vector<uint8_t> Read();

  // The text of an error code: -1, -2, the connect time-out, or the system's text.
  static std::string ErrorMessage(int code);

  bool broadcast_enabled() const { return broadcast_enabled_; }
  void set_broadcast_enabled(bool enabled) { broadcast_enabled_ = enabled; }
  size_t buffer_size() const { return buffer_size_; }
  // Rounded up to a power of two, at least kMinimumBufferSize.
  void set_buffer_size(size_t size);
  IpVersion ip_version() const { return ip_version_; }
  void set_ip_version(IpVersion version) { ip_version_ = version; }
  NagleOption nagle_algorithm() const { return nagle_algorithm_; }
  void set_nagle_algorithm(NagleOption option) { nagle_algorithm_ = option; }
  int seconds_to_connect() const { return seconds_to_connect_; }
  void set_seconds_to_connect(int seconds) { seconds_to_connect_ = seconds; }
  bool use_synchronize() const { return use_synchronize_; }
  // True: on_receive runs on the main thread; false: on the harvester's thread.
  void set_use_synchronize(bool use_synchronize);

  void set_on_client_connect(ConnectHandler handler) { on_client_connect_ = std::move(handler); }
  void set_on_client_disconnect(ConnectHandler handler) { on_client_disconnect_ = std::move(handler); }
  void set_on_error(ErrorHandler handler) { on_error_ = std::move(handler); }
  void set_on_receive(ReceiveHandler handler) { on_receive_ = std::move(handler); }

 private:
  class Session;

  std::shared_ptr<Session> CurrentSession() const;
  // Calls on_error, or raises TcpError when there is none.
  void ReportError(int code);
  // For errors found on a worker and delivered later: on_error only.
  void ReportLateError(int code);

  platform::MainThreadDispatcher& dispatcher_;
  // Queued work holds this weakly, so it does nothing once the component is gone.
  std::shared_ptr<TcpComponent*> self_;

  mutable std::mutex session_lock_;  // guards session_
  std::shared_ptr<Session> session_;

  bool broadcast_enabled_ = false;
  size_t buffer_size_ = 65536;
  IpVersion ip_version_ = IpVersion::kIpv4;
  NagleOption nagle_algorithm_ = NagleOption::kEnabled;
  int seconds_to_connect_ = 5;
  bool use_synchronize_ = true;

  ConnectHandler on_client_connect_;
  ConnectHandler on_client_disconnect_;
  ErrorHandler on_error_;
  ReceiveHandler on_receive_;
};

}  // namespace konvero::tcp
