#include "pack/delayed_call.h"

#include <boost/asio/post.hpp>

#include "pack/server_module.h"

namespace konvero {

TRtcDelayedCall::TRtcDelayedCall(int delayMs, TRtcFunctionInfo params, TRtcFunctionHandler handler)
    : delayMs_(delayMs), params_(std::move(params)), handler_(std::move(handler)) {}

TRtcDelayedCall::~TRtcDelayedCall() = default;

void TRtcDelayedCall::WakeUp() {
  std::unique_lock lock(stateLock_);
  if (state_ == State::Prepared) {
    wokenEarly_ = true;
    return;
  }
  if (state_ != State::Parked) return;
  state_ = State::Firing;
  PostFire(lock);
}

void TRtcDelayedCall::PostFire(std::unique_lock<std::mutex>& stateLock) {
  auto executor = parking_->answer.executor;
  auto serverAlive = parking_->answer.serverAlive;
  stateLock.unlock();
  if (auto alive = serverAlive.lock())
    boost::asio::post(executor, [self = shared_from_this()] { self->Fire(); });
}

void TRtcDelayedCall::Park(Parking parking) {
  std::unique_lock lock(stateLock_);
  parking_.emplace(std::move(parking));
  if (wokenEarly_) {
    wokenEarly_ = false;
    state_ = State::Firing;
    PostFire(lock);
    return;
  }
  state_ = State::Parked;
  timer_.emplace(parking_->answer.executor);
  timer_->expires_after(std::chrono::milliseconds(std::max(0, delayMs_)));
  timer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self) return;
    std::unique_lock lock(self->stateLock_);
    if (self->state_ != State::Parked) return;
    self->state_ = State::Firing;
    lock.unlock();
    self->Fire();
  });
}

void TRtcDelayedCall::Abandon() {
  std::lock_guard lock(stateLock_);
  state_ = State::Done;
  parking_.reset();
  timer_.reset();
}

void TRtcDelayedCall::Fire() {
  std::optional<Parking> parking;
  {
    std::lock_guard lock(stateLock_);
    if (state_ != State::Firing || !parking_) return;
    parking = std::move(parking_);
    parking_.reset();
    timer_.reset();
    state_ = State::Done;
  }
  parking->module->Rerun(shared_from_this(), std::move(*parking));
}

std::shared_ptr<TRtcDelayedCall> PrepareDelayedCall(int delayMs, TRtcFunctionInfo params,
                                                    TRtcFunctionHandler handler) {
  return std::make_shared<TRtcDelayedCall>(delayMs, std::move(params), std::move(handler));
}

void PostDelayedCall(TRtcServerConnection& Sender, const std::shared_ptr<TRtcDelayedCall>& call) {
  Sender.setPostedCall(call);
}

}  // namespace konvero
