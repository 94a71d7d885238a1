/*
 * Carries a parked call from preparation to its rerun through a small state machine. Park stores
 * the connection and arms the timer; WakeUp or TimedOut, whichever comes first, moves the state to
 * kFiring, and Fire takes the parking out and hands it to the module's Rerun. A wake runs Fire on
 * the connection's executor or, inside a WorkerWakeScope of the same server, at the scope's end on
 * the waking thread. The call's lock and the timer's are not held together, so either side may
 * call the other.
 */
#include "pack/delayed_call.h"

#include <boost/asio/post.hpp>

#include "pack/server_module.h"

namespace konvero::pack {

DelayedCall::DelayedCall(int delay_ms, FunctionCall params, FunctionHandler handler)
    : delay_ms_(delay_ms), params_(std::move(params)), handler_(std::move(handler)) {}

DelayedCall::~DelayedCall() = default;

void DelayedCall::WakeUp() {
  std::unique_lock lock(state_lock_);
  if (state_ == State::kPrepared) {
    // Park has not stored the connection yet, so the wake is only remembered and Park fires at
    // once.
    woken_early_ = true;
    return;
  }
  if (state_ != State::kParked) return;
  state_ = State::kFiring;
  PostFire(lock);
}

namespace {
thread_local WorkerWakeScope* current_wake_scope = nullptr;
}  // namespace

WorkerWakeScope::WorkerWakeScope(const void* server) : server_(server), outer_(current_wake_scope) {
  current_wake_scope = this;
}

WorkerWakeScope::~WorkerWakeScope() {
  // Runs while this scope is still the current one, so that calls woken by a rerun can join due_
  // too.
  FireDue();
  current_wake_scope = outer_;
}

void WorkerWakeScope::FireDue() {
  // Index, not iterators: firing a call may append the calls it wakes.
  for (size_t i = 0; i < due_.size(); ++i) {
    std::shared_ptr<DelayedCall> call = std::move(due_[i]);
    // FireDue runs in a destructor, where an escaping exception would end the program.
    try {
      call->Fire();
    } catch (...) {
      // The call's connection is lost; the others are still answered.
    }
  }
  due_.clear();
}

void DelayedCall::PostFire(std::unique_lock<std::mutex>& state_lock) {
  const HeldAnswer& answer = parking_->answer;
  WorkerWakeScope* scope = current_wake_scope;
  if (scope && answer.server == scope->server_ && answer.settled &&
      answer.settled->load(std::memory_order_acquire)) {
    state_lock.unlock();
    scope->due_.push_back(shared_from_this());
    return;
  }
  // Copied under the lock: once it is released, Abandon may reset parking_ and with it what answer
  // refers to.
  auto executor = answer.executor;
  auto server_alive = answer.server_alive;
  state_lock.unlock();
  if (auto alive = server_alive.lock())
    boost::asio::post(executor, [self = shared_from_this()] { self->Fire(); });
}

void DelayedCall::Park(Parking parking) {
  std::unique_lock lock(state_lock_);
  parking_.emplace(std::move(parking));
  if (woken_early_) {
    woken_early_ = false;
    state_ = State::kFiring;
    PostFire(lock);
    return;
  }
  state_ = State::kParked;
  if (!parking_->answer.timer)
    parking_->answer.timer = std::make_shared<ParkingTimer>(parking_->answer.executor);
  // Kept in a local because a wake after the unlock may already move parking_ away.
  std::shared_ptr<ParkingTimer> timer = parking_->answer.timer;
  lock.unlock();
  // Armed after the state is Parked, so that an expiry always finds it so.
  timer->Arm(shared_from_this(),
             ParkingTimer::Clock::now() + std::chrono::milliseconds(std::max(0, delay_ms_)));
}

// Does nothing when a wake or Abandon changed the state first, which also covers a timer armed
// just after the call was woken.
void DelayedCall::TimedOut() {
  std::unique_lock lock(state_lock_);
  if (state_ != State::kParked) return;
  state_ = State::kFiring;
  lock.unlock();
  Fire();
}

void DelayedCall::Abandon() {
  std::shared_ptr<ParkingTimer> timer;
  {
    std::lock_guard lock(state_lock_);
    state_ = State::kDone;
    if (parking_) timer = parking_->answer.timer;
    parking_.reset();
  }
  if (timer) timer->Disarm(this);
}

void DelayedCall::Fire() {
  std::optional<Parking> parking;
  {
    std::lock_guard lock(state_lock_);
    // A Fire still queued when Abandon ran finds kDone here and drops out.
    if (state_ != State::kFiring || !parking_) return;
    parking = std::move(parking_);
    parking_.reset();
    state_ = State::kDone;
  }
  if (parking->answer.timer) parking->answer.timer->Disarm(this);
  parking->module->Rerun(shared_from_this(), std::move(*parking));
}

// ------------------------------------------------------------------ ParkingTimer

ParkingTimer::ParkingTimer(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}

// With a wait pending until second 10, a deadline of 30 starts nothing: OnTimer sees at 10 that it
// is early and waits on to 30. A deadline of 5 replaces the wait.
void ParkingTimer::Arm(const std::shared_ptr<DelayedCall>& call, Clock::time_point deadline) {
  std::lock_guard lock(slot_lock_);
  call_ = call;
  armed_ = call.get();
  deadline_ = deadline;
  // A pending wait that ends before the deadline re-arms itself when it
  // ends; one that ends later must be brought forward.
  if (!waiting_until_ || *waiting_until_ > deadline) StartWait(deadline);
}

void ParkingTimer::Disarm(const DelayedCall* call) {
  std::lock_guard lock(slot_lock_);
  if (armed_ != call) return;
  armed_ = nullptr;
  call_.reset();
}

void ParkingTimer::ExpireNow() {
  std::shared_ptr<DelayedCall> due;
  {
    std::lock_guard lock(slot_lock_);
    if (!armed_) return;
    due = call_.lock();
    armed_ = nullptr;
    call_.reset();
  }
  if (due) due->TimedOut();
}

void ParkingTimer::StartWait(Clock::time_point at) {
  waiting_until_ = at;
  timer_.expires_at(at);  // cancels a pending wait, whose handler then finds it superseded
  // Holds the timer weakly, so a pending wait does not keep it alive once its last owner is gone.
  timer_.async_wait([weak = weak_from_this(), at](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->slot_lock_);
      if (self->waiting_until_ != at) return;  // superseded by a later StartWait
    }
    self->OnTimer(ec);
  });
}

void ParkingTimer::OnTimer(boost::system::error_code ec) {
  std::shared_ptr<DelayedCall> due;
  {
    std::lock_guard lock(slot_lock_);
    waiting_until_.reset();
    // An aborted wait that is still the current one counts as an early end, so it is started again
    // until the deadline.
    if (ec && ec != boost::asio::error::operation_aborted) return;
    if (!armed_) return;
    if (Clock::now() < deadline_) return StartWait(deadline_);
    due = call_.lock();
    armed_ = nullptr;
    call_.reset();
  }
  if (due) due->TimedOut();
}

std::shared_ptr<DelayedCall> PrepareDelayedCall(int delay_ms, FunctionCall params, FunctionHandler handler) {
  return std::make_shared<DelayedCall>(delay_ms, std::move(params), std::move(handler));
}

void PostDelayedCall(ServerConnection& sender, const std::shared_ptr<DelayedCall>& call) {
  sender.SetPostedCall(call);
}

}  // namespace konvero::pack
