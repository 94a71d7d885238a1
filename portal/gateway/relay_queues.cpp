#include "portal/gateway/relay_queues.h"

namespace konvero {

RelayQueues::RelayState& RelayQueues::RelayLocked(const std::string& user) {
  return relay_[UpperName(user)];
}

void RelayQueues::WakeLocked(WakeSlot& slot, WakeList& wakes) {
  if (slot.call) wakes.Add(std::move(slot.call));
  slot.call.reset();
  slot.wake = true;
}

void RelayQueues::ReleaseSendersLocked(const Record& batch, bool clamp, WakeList& wakes) {
  for (const auto& sender : batch.Fields()) {
    int n = sender.value.Kind() == ValueKind::kArray ? static_cast<int>(sender.value.AsArray().Count()) : 0;
    RelayState& from = RelayLocked(sender.name);
    from.mess_put -= n;
    bool drained = clamp ? from.mess_put <= 0 : from.mess_put == 0;
    if (clamp && from.mess_put < 0) from.mess_put = 0;
    if (drained && from.mess_put_direct) {
      from.mess_put_direct = false;
      WakeLocked(from.wakes_put, wakes);
    }
  }
}

bool RelayQueues::CheckPut(const std::string& fromuser, int tick) {
  std::lock_guard lock(relay_lock_);
  RelayState& st = RelayLocked(fromuser);
  if (st.mess_put_tick == tick) return false;
  st.mess_put_tick = tick;
  return true;
}

void RelayQueues::Queue(const std::string& fromuser, const std::string& touser, Value data, bool direct,
                        WakeList& wakes) {
  std::lock_guard lock(relay_lock_);
  RelayState& from = RelayLocked(fromuser);
  from.mess_put += 1;
  if (direct) from.mess_put_direct = true;
  RelayState& to = RelayLocked(touser);
  if (!to.mess_get) to.mess_get.emplace();
  Value& messages = to.mess_get->Field(fromuser);
  if (messages.Kind() != ValueKind::kArray) messages.NewArray();
  messages.AsArray().Append(std::move(data));
  WakeLocked(to.wakes_get, wakes);
}

std::optional<Record> RelayQueues::Take(const std::string& foruser, int tick, WakeList& wakes) {
  std::lock_guard lock(relay_lock_);
  return TakeLocked(foruser, tick, wakes);
}

RelayQueues::Fetched RelayQueues::Fetch(const std::string& foruser, int tick, bool run_again,
                                        std::shared_ptr<DelayedCall> call, WakeList& wakes) {
  std::lock_guard lock(relay_lock_);
  Fetched fetched;
  fetched.batch = TakeLocked(foruser, tick, wakes);
  if (fetched.batch) {
    if (run_again) RelayLocked(foruser).wakes_get = {};
  } else if (!call) {
    RelayLocked(foruser).wakes_get = {};
  } else {
    fetched.parked = SetWakeGetLocked(foruser, std::move(call));
  }
  return fetched;
}

std::optional<Record> RelayQueues::TakeLocked(const std::string& foruser, int tick, WakeList& wakes) {
  RelayState& st = RelayLocked(foruser);
  if (tick == st.mess_get_tick) {
    if (st.mess_get_old) return st.mess_get_old->Copy();  // shared references: no message is copied
    return std::nullopt;
  }
  st.mess_get_old.reset();
  if (!st.mess_get) {
    st.mess_get_tick = -1;
    return std::nullopt;
  }
  Record batch = std::move(*st.mess_get);
  st.mess_get.reset();
  st.mess_get_tick = tick;
  if (tick > 0) {
    // The resend copy shares each message with the answer.
    for (size_t i = 0; i < batch.Count(); ++i) {
      Value& messages = *batch.Find(batch.FieldName(i));
      if (messages.Kind() != ValueKind::kArray) continue;
      Array& list = messages.AsArray();
      for (size_t k = 0; k < list.Count(); ++k)
        if (!list[k].IsShared()) list.At(k) = Value::Shared(Share(list.Extract(k)));
    }
    st.mess_get_old = batch.Copy();
  }
  ReleaseSendersLocked(batch, true, wakes);
  return batch;
}

void RelayQueues::Clear(const std::string& foruser, WakeList& wakes) {
  std::lock_guard lock(relay_lock_);
  RelayState& st = RelayLocked(foruser);
  st.mess_get_old.reset();
  st.mess_get_tick = 0;
  st.mess_put = 0;
  st.mess_put_tick = 0;
  st.mess_put_direct = false;
  if (!st.mess_get) return;
  Record queue = std::move(*st.mess_get);
  st.mess_get.reset();
  ReleaseSendersLocked(queue, false, wakes);
}

bool RelayQueues::SetWakePut(const std::string& user, std::shared_ptr<DelayedCall> call) {
  std::lock_guard lock(relay_lock_);
  RelayState& st = RelayLocked(user);
  st.wakes_put.call.reset();
  if (st.wakes_put.wake || !st.mess_put_direct) {
    st.wakes_put.wake = false;
    return false;
  }
  st.wakes_put.call = std::move(call);
  return true;
}

bool RelayQueues::SetWakeGet(const std::string& user, std::shared_ptr<DelayedCall> call) {
  std::lock_guard lock(relay_lock_);
  return SetWakeGetLocked(user, std::move(call));
}

bool RelayQueues::SetWakeGetLocked(const std::string& user, std::shared_ptr<DelayedCall> call) {
  RelayState& st = RelayLocked(user);
  st.wakes_get.call.reset();
  if (st.wakes_get.wake) {
    st.wakes_get.wake = false;
    return false;
  }
  st.wakes_get.call = std::move(call);
  return true;
}

void RelayQueues::ClearWakePut(const std::string& user) {
  std::lock_guard lock(relay_lock_);
  RelayLocked(user).wakes_put = {};
}

void RelayQueues::ClearWakeGet(const std::string& user) {
  std::lock_guard lock(relay_lock_);
  RelayLocked(user).wakes_get = {};
}

void RelayQueues::WakePut(const std::string& user, WakeList& wakes) {
  std::lock_guard lock(relay_lock_);
  WakeLocked(RelayLocked(user).wakes_put, wakes);
}

void RelayQueues::WakeGet(const std::string& user, WakeList& wakes) {
  std::lock_guard lock(relay_lock_);
  WakeLocked(RelayLocked(user).wakes_get, wakes);
}

size_t RelayQueues::QueuedMessageCount() {
  std::lock_guard lock(relay_lock_);
  size_t n = 0;
  for (const auto& [name, st] : relay_)
    if (st.mess_get)
      for (const auto& sender : st.mess_get->Fields())
        if (sender.value.Kind() == ValueKind::kArray) n += sender.value.AsArray().Count();
  return n;
}

}  // namespace konvero
