// The thread that asks the status server for its page: it resolves the
// server's name, connects the component and sends the request. The answer
// arrives through the component's receive handler.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace konvero::tcp {

class TcpComponent;

struct StatusServer {
  std::string host = "konvero.net";  // also sent in the Host line
  std::string port = "80";
  std::string path = "/qmrstatus.html";
};

class StartSender {
 public:
  // Called on the sender's thread when the fetch failed before the request
  // was sent (no address, no connection).
  using FailureHandler = std::function<void()>;

  // Starts the thread at once. The component must outlive this object.
  StartSender(TcpComponent& component, StatusServer server, FailureHandler on_failure);
  // Waits for the thread; close the component first to end a pending connect.
  ~StartSender();
  StartSender(const StartSender&) = delete;
  StartSender& operator=(const StartSender&) = delete;

  bool finished() const { return finished_.load(std::memory_order_acquire); }

 private:
  void Run();

  TcpComponent& component_;
  StatusServer server_;
  FailureHandler on_failure_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// The first IPv4 address of the host for the port, in dotted form; empty when
// the name does not resolve.
std::string ResolveIpv4(const std::string& host, const std::string& port);

}  // namespace konvero::tcp
