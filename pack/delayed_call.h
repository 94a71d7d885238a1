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

#include <boost/asio/steady_timer.hpp>

#include "pack/server_connection.h"
#include "pack/value.h"

namespace konvero {

class TRtcServerModule;

using TRtcFunctionHandler =
    std::function<void(TRtcServerConnection& Sender, TRtcFunctionInfo& Param, TRtcValue& Result)>;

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

  const int delayMs_;
  TRtcFunctionInfo params_;
  TRtcFunctionHandler handler_;

  std::mutex stateLock_;  // guards state_, wokenEarly_, parking_, timer_
  State state_ = State::Prepared;
  bool wokenEarly_ = false;
  std::optional<Parking> parking_;
  std::optional<boost::asio::steady_timer> timer_;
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
