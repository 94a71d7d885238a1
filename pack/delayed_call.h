// A delayed call parks a running remote call without answering it: the
// function prepares it with a delay, a copy of its parameters and its
// handler, and posts it; the worker thread is then free. When the call is
// woken (from any thread) or its delay passes, the server module runs the
// same handler again with the saved parameters on the connection's strand
// and answers the client with that run's result. A parked call costs a
// timer and its parameters, no thread.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "pack/server_connection.h"
#include "pack/value.h"

namespace konvero::pack {

class ServerModule;

using FunctionHandler = std::function<void(ServerConnection& sender, FunctionCall& param, Value& result)>;

// The time-out of the call parked on one connection (a connection holds at
// most one call at a time). The timer is re-armed lazily: parking a call only
// records its deadline, and waking it only forgets the call, so a call that is
// parked and woken many times a second costs no timer operation and never
// makes the connection's loop wake up; when the timer fires early it re-arms
// itself for the deadline then due. Usable from any thread.
class ParkingTimer : public std::enable_shared_from_this<ParkingTimer> {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ParkingTimer(boost::asio::any_io_executor executor);

  void Arm(const std::shared_ptr<DelayedCall>& call, Clock::time_point deadline);
  // Forgets `call` if it is the one armed.
  void Disarm(const DelayedCall* call);
  // Times the armed call out now (its connection is lost), on this thread.
  void ExpireNow();

 private:
  void StartWait(Clock::time_point at);  // with slot_lock_ held
  void OnTimer(boost::system::error_code ec);

  std::mutex slot_lock_;                // guards call_, armed_, deadline_, waiting_until_ and timer_
  std::weak_ptr<DelayedCall> call_;     // the call to time out
  const DelayedCall* armed_ = nullptr;  // which call that is, also once it expired
  Clock::time_point deadline_{};
  std::optional<Clock::time_point> waiting_until_;  // the timer's expiry while a wait is pending
  boost::asio::steady_timer timer_;
};

class DelayedCall : public std::enable_shared_from_this<DelayedCall> {
 public:
  DelayedCall(int delay_ms, FunctionCall params, FunctionHandler handler);
  ~DelayedCall();
  DelayedCall(const DelayedCall&) = delete;
  DelayedCall& operator=(const DelayedCall&) = delete;

  // Runs the handler again soon; callable from any thread, also before the
  // call was posted (it then runs right after posting) and more than once.
  void WakeUp();

  int DelayMs() const { return delay_ms_; }

 private:
  friend class ServerModule;
  friend class WorkerWakeScope;
  friend class ParkingTimer;
  enum class State { kPrepared, kParked, kFiring, kDone };

  struct Parking {
    ServerModule* module;
    std::shared_ptr<ServerConnection> connection;
    std::shared_ptr<Session> session;
    HeldAnswer answer;
  };

  // By the module, on the connection's strand, once the function returned.
  void Park(Parking parking);
  // Forgets the connection without answering (the server stopped).
  void Abandon();
  void Fire();
  void PostFire(std::unique_lock<std::mutex>& state_lock);
  void TimedOut();

  const int delay_ms_;
  FunctionCall params_;
  FunctionHandler handler_;

  std::mutex state_lock_;  // guards state_, woken_early_, parking_
  State state_ = State::kPrepared;
  bool woken_early_ = false;
  std::optional<Parking> parking_;
};

// Set up by a server worker around one request: calls that the request wakes
// and that are parked on a settled connection of the same server are
// collected instead of posted to their connections' loops, and are answered
// on this thread when the scope ends (calls they wake in turn included).
class WorkerWakeScope {
 public:
  explicit WorkerWakeScope(const void* server);
  ~WorkerWakeScope();
  WorkerWakeScope(const WorkerWakeScope&) = delete;
  WorkerWakeScope& operator=(const WorkerWakeScope&) = delete;

 private:
  friend class DelayedCall;
  void FireDue();

  const void* server_;
  WorkerWakeScope* outer_;
  std::vector<std::shared_ptr<DelayedCall>> due_;
};

// Prepares a delayed call for the running function.
std::shared_ptr<DelayedCall> PrepareDelayedCall(int delay_ms, FunctionCall params, FunctionHandler handler);
// Parks the running call of Sender: its answer waits for the delayed call.
void PostDelayedCall(ServerConnection& sender, const std::shared_ptr<DelayedCall>& call);
inline void WakeUpDelayedCall(const std::shared_ptr<DelayedCall>& call) {
  if (call) call->WakeUp();
}

}  // namespace konvero::pack
