/*
 * Resolves the status server's name, connects through the component and sends the page request,
 * all on a thread started by the constructor, so that slow lookups do not hold up the caller. An
 * empty address or connection id, or an exception on the way, leads to the failure handler.
 */
#include "tcp/start_sender.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "tcp/status_answer.h"
#include "tcp/tcp_component.h"

namespace konvero::tcp {

std::string ResolveIpv4(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return {};
  // Frees the whole result list on each return path, including the early one inside the loop.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) return text;
  }
  return {};
}

StartSender::StartSender(TcpComponent& component, StatusServer server, FailureHandler on_failure)
    : component_(component), server_(std::move(server)), on_failure_(std::move(on_failure)) {
  // Started in the body, when the members Run uses are already initialized.
  thread_ = std::thread([this] {
    Run();
    finished_.store(true, std::memory_order_release);
  });
}

StartSender::~StartSender() {
  if (thread_.joinable()) thread_.join();
}

void StartSender::Run() {
  bool sent = false;
  try {
    std::string address = ResolveIpv4(server_.host, server_.port);
    std::string id = address.empty() ? std::string() : component_.Connect(address, server_.port);
    if (!id.empty()) {
      // The request carries the host name, not the resolved address, because the Host line tells
      // the server which site is meant.
      std::string request = BuildStatusRequest(server_.host, server_.path);
      component_.Send(id, std::vector<uint8_t>(request.begin(), request.end()));
      sent = true;
    }
  } catch (...) {
    // A failed fetch only leaves the caption as it was.
  }
  // Runs outside the try block, so the handler must not throw: an exception leaving the thread
  // ends the process. finished() is still false while it runs.
  if (!sent && on_failure_) on_failure_();
}

}  // namespace konvero::tcp
