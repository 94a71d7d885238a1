// A delayed call parks a running remote call without answering it: the
// function prepares it with a delay, a copy of its parameters and its
// handler, and posts it; the worker thread is then free. When the call is
// woken (from any thread) or its delay passes, the server module runs the
// same handler again with the saved parameters on the connection's strand
// and answers the client with that run's result. A parked call costs a
// timer and its parameters, no thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "pack/server_connection.h"
#include "pack/value.h"

namespace konvero {

class TRtcServerModule;

using TRtcFunctionHandler =
    std::function<void(TRtcServerConnection& Sender, TRtcFunctionInfo& Param, TRtcValue& Result)>;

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

  void Arm(const std::shared_ptr<TRtcDelayedCall>& call, Clock::time_point deadline);
  // Forgets `call` if it is the one armed.
  void Disarm(const TRtcDelayedCall* call);

 private:
  void StartWait(Clock::time_point at);  // with slotLock_ held
  void OnTimer(boost::system::error_code ec);

  std::mutex slotLock_;  // guards call_, armed_, deadline_, waitingUntil_ and timer_
  std::weak_ptr<TRtcDelayedCall> call_;      // the call to time out
  const TRtcDelayedCall* armed_ = nullptr;  // which call that is, also once it expired
  Clock::time_point deadline_{};
  std::optional<Clock::time_point> waitingUntil_;  // the timer's expiry while a wait is pending
  boost::asio::steady_timer timer_;
};

class TRtcDelayedCall : public std::enable_shared_from_this<TRtcDelayedCall> {
 public:
  TRtcDelayedCall(int delayMs, TRtcFunctionInfo params, TRtcFunctionHandler handler);
  ~TRtcDelayedCall();
  TRtcDelayedCall(const TRtcDelayedCall&) = delete;
  TRtcDelayedCall& operator=(const TRtcDelayedCall&) = delete;

  // Runs the handler again soon; callable from any thread, also before the
  // call was posted (it then runs right after posting) and more than once.
  void WakeUp();

  int DelayMs() const { return delayMs_; }

 private:
  friend class TRtcServerModule;
  friend class WorkerWakeScope;
  friend class ParkingTimer;
  enum class State { Prepared, Parked, Firing, Done };

  struct Parking {
    TRtcServerModule* module;
    std::shared_ptr<TRtcServerConnection> connection;
    std::shared_ptr<TRtcSession> session;
    HeldAnswer answer;
  };

  // By the module, on the connection's strand, once the function returned.
  void Park(Parking parking);
  // Forgets the connection without answering (the server stopped).
  void Abandon();
  void Fire();
  void PostFire(std::unique_lock<std::mutex>& stateLock);
  void TimedOut();

  const int delayMs_;
  TRtcFunctionInfo params_;
  TRtcFunctionHandler handler_;

  std::mutex stateLock_;  // guards state_, wokenEarly_, parking_
  State state_ = State::Prepared;
  bool wokenEarly_ = false;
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
  friend class TRtcDelayedCall;
  void FireDue();

  const void* server_;
  WorkerWakeScope* outer_;
  std::vector<std::shared_ptr<TRtcDelayedCall>> due_;
};

// Prepares a delayed call for the running function.
std::shared_ptr<TRtcDelayedCall> PrepareDelayedCall(int delayMs, TRtcFunctionInfo params,
                                                    TRtcFunctionHandler handler);
// Parks the running call of Sender: its answer waits for the delayed call.
void PostDelayedCall(TRtcServerConnection& Sender, const std::shared_ptr<TRtcDelayedCall>& call);
inline void WakeUpDelayedCall(const std::shared_ptr<TRtcDelayedCall>& call) {
  if (call) call->WakeUp();
}

}  // namespace konvero
