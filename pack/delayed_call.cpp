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

namespace {
thread_local WorkerWakeScope* currentWakeScope = nullptr;
}  // namespace

WorkerWakeScope::WorkerWakeScope(const void* server) : server_(server), outer_(currentWakeScope) {
  currentWakeScope = this;
}

WorkerWakeScope::~WorkerWakeScope() {
  FireDue();
  currentWakeScope = outer_;
}

void WorkerWakeScope::FireDue() {
  // Index, not iterators: firing a call may append the calls it wakes.
  for (size_t i = 0; i < due_.size(); ++i) {
    std::shared_ptr<TRtcDelayedCall> call = std::move(due_[i]);
    try {
      call->Fire();
    } catch (...) {
      // The call's connection is lost; the others are still answered.
    }
  }
  due_.clear();
}

void TRtcDelayedCall::PostFire(std::unique_lock<std::mutex>& stateLock) {
  const HeldAnswer& answer = parking_->answer;
  WorkerWakeScope* scope = currentWakeScope;
  if (scope && answer.server == scope->server_ && answer.settled &&
      answer.settled->load(std::memory_order_acquire)) {
    stateLock.unlock();
    scope->due_.push_back(shared_from_this());
    return;
  }
  auto executor = answer.executor;
  auto serverAlive = answer.serverAlive;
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
  if (!parking_->answer.timer) parking_->answer.timer = std::make_shared<ParkingTimer>(parking_->answer.executor);
  std::shared_ptr<ParkingTimer> timer = parking_->answer.timer;
  lock.unlock();
  // Armed after the state is Parked, so that an expiry always finds it so.
  timer->Arm(shared_from_this(), ParkingTimer::Clock::now() + std::chrono::milliseconds(std::max(0, delayMs_)));
}

void TRtcDelayedCall::TimedOut() {
  std::unique_lock lock(stateLock_);
  if (state_ != State::Parked) return;
  state_ = State::Firing;
  lock.unlock();
  Fire();
}

void TRtcDelayedCall::Abandon() {
  std::shared_ptr<ParkingTimer> timer;
  {
    std::lock_guard lock(stateLock_);
    state_ = State::Done;
    if (parking_) timer = parking_->answer.timer;
    parking_.reset();
  }
  if (timer) timer->Disarm(this);
}

void TRtcDelayedCall::Fire() {
  std::optional<Parking> parking;
  {
    std::lock_guard lock(stateLock_);
    if (state_ != State::Firing || !parking_) return;
    parking = std::move(parking_);
    parking_.reset();
    state_ = State::Done;
  }
  if (parking->answer.timer) parking->answer.timer->Disarm(this);
  parking->module->Rerun(shared_from_this(), std::move(*parking));
}

// ------------------------------------------------------------------ ParkingTimer

ParkingTimer::ParkingTimer(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}

void ParkingTimer::Arm(const std::shared_ptr<TRtcDelayedCall>& call, Clock::time_point deadline) {
  std::lock_guard lock(slotLock_);
  call_ = call;
  armed_ = call.get();
  deadline_ = deadline;
  // A pending wait that ends before the deadline re-arms itself when it
  // ends; one that ends later must be brought forward.
  if (!waitingUntil_ || *waitingUntil_ > deadline) StartWait(deadline);
}

void ParkingTimer::Disarm(const TRtcDelayedCall* call) {
  std::lock_guard lock(slotLock_);
  if (armed_ != call) return;
  armed_ = nullptr;
  call_.reset();
}

void ParkingTimer::StartWait(Clock::time_point at) {
  waitingUntil_ = at;
  timer_.expires_at(at);  // cancels a pending wait, whose handler then finds it superseded
  timer_.async_wait([weak = weak_from_this(), at](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->slotLock_);
      if (self->waitingUntil_ != at) return;  // superseded by a later StartWait
    }
    self->OnTimer(ec);
  });
}

void ParkingTimer::OnTimer(boost::system::error_code ec) {
  std::shared_ptr<TRtcDelayedCall> due;
  {
    std::lock_guard lock(slotLock_);
    waitingUntil_.reset();
    if (ec && ec != boost::asio::error::operation_aborted) return;
    if (!armed_) return;
    if (Clock::now() < deadline_) return StartWait(deadline_);
    due = call_.lock();
    armed_ = nullptr;
    call_.reset();
  }
  if (due) due->TimedOut();
}

std::shared_ptr<TRtcDelayedCall> PrepareDelayedCall(int delayMs, TRtcFunctionInfo params,
                                                    TRtcFunctionHandler handler) {
  return std::make_shared<TRtcDelayedCall>(delayMs, std::move(params), std::move(handler));
}

void PostDelayedCall(TRtcServerConnection& Sender, const std::shared_ptr<TRtcDelayedCall>& call) {
  Sender.setPostedCall(call);
}

}  // namespace konvero
