#include "portal/gateway/relay_queues.h"

namespace konvero::portal::gateway {

namespace {

// What a message costs its receiver's queue: client data is a string; the
// gateway's notices are small records and Booleans.
constexpr size_t kNoticeBytes = 64;

size_t MessageBytes(const pack::Value& v) {
  return v.Kind() == pack::ValueKind::kString ? v.Bytes().size() : kNoticeBytes;
}

}  // namespace

void RelayQueues::SetLimit(size_t bytes) {
  std::lock_guard lock(relay_lock_);
  limit_ = bytes;
}

size_t RelayQueues::Limit() {
  std::lock_guard lock(relay_lock_);
  return limit_;
}

RelayQueues::TimePoint RelayQueues::Now() const {
  const RelayClock* clock = clock_.load(std::memory_order_acquire);
  return clock ? clock->Now() : std::chrono::steady_clock::now();
}

void RelayQueues::SetAgeLimit(std::chrono::milliseconds age) {
  std::lock_guard lock(relay_lock_);
  age_limit_ = age;
}

std::chrono::milliseconds RelayQueues::AgeLimit() {
  std::lock_guard lock(relay_lock_);
  return age_limit_;
}

RelayQueues::RelayState& RelayQueues::RelayLocked(const std::string& user) {
  return relay_[pack::UpperName(user)];
}

void RelayQueues::WakeLocked(WakeSlot& slot, WakeList& wakes) {
  if (slot.call) wakes.Add(std::move(slot.call));
  slot.call.reset();
  slot.wake = true;
}

void RelayQueues::ReleaseSendersLocked(const pack::Record& batch, bool clamp, WakeList& wakes) {
  for (const auto& sender : batch.Fields()) {
    int n =
        sender.value.Kind() == pack::ValueKind::kArray ? static_cast<int>(sender.value.AsArray().Count()) : 0;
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

RelayQueues::Queued RelayQueues::Queue(const std::string& fromuser, const std::string& touser,
                                       pack::Value data, bool direct, bool replaceable, WakeList& wakes) {
  const TimePoint now = Now();
  std::lock_guard lock(relay_lock_);
  RelayState& to = RelayLocked(touser);
  size_t bytes = MessageBytes(data);
  if (replaceable && to.full_picture_from.count(fromuser)) return Queued::kDropped;
  auto over_limit = [&] { return limit_ > 0 && to.queued_bytes > 0 && to.queued_bytes + bytes > limit_; };
  // A receiver still fetching what waited longer than the age limit would
  // see this update later still: it gets the screen as it is then instead.
  const bool behind = replaceable && age_limit_.count() > 0 && to.oldest_replaceable &&
                      now - *to.oldest_replaceable > age_limit_;
  if (behind || over_limit()) {
    DropReplaceableLocked(to, wakes);
    if (replaceable) {
      to.full_picture_from.insert(fromuser);
      return Queued::kDropped;
    }
    if (over_limit()) return Queued::kOverLimit;
  }
  RelayState& from = RelayLocked(fromuser);
  from.mess_put += 1;
  if (direct) from.mess_put_direct = true;
  if (!to.mess_get) to.mess_get.emplace();
  pack::Value& messages = to.mess_get->Field(fromuser);
  if (messages.Kind() != pack::ValueKind::kArray) messages.NewArray();
  messages.AsArray().Append(std::move(data));
  to.queued_bytes += bytes;
  to.replaceable[pack::UpperName(fromuser)].push_back(replaceable);
  if (replaceable && !to.oldest_replaceable) to.oldest_replaceable = now;
  WakeLocked(to.wakes_get, wakes);
  return Queued::kQueued;
}

void RelayQueues::DropReplaceableLocked(RelayState& st, WakeList& wakes) {
  st.oldest_replaceable.reset();
  if (!st.mess_get) return;
  pack::Record dropped;  // sender -> array of the dropped messages, to release their counts
  std::vector<std::string> emptied;
  for (size_t i = 0; i < st.mess_get->Count(); ++i) {
    std::string sender = st.mess_get->FieldName(i);
    pack::Value& messages = *st.mess_get->Find(sender);
    auto marks = st.replaceable.find(pack::UpperName(sender));
    if (messages.Kind() != pack::ValueKind::kArray || marks == st.replaceable.end()) continue;
    pack::Array& list = messages.AsArray();
    pack::Array kept;
    std::vector<bool> kept_marks;
    size_t n_dropped = 0;
    for (size_t k = 0; k < list.Count(); ++k) {
      bool drop = k < marks->second.size() && marks->second[k];
      pack::Value v = list.Extract(k);
      if (drop) {
        st.queued_bytes -= std::min(st.queued_bytes, MessageBytes(v));
        ++n_dropped;
      } else {
        kept.Append(std::move(v));
        kept_marks.push_back(false);
      }
    }
    if (n_dropped == 0) {
      list = std::move(kept);
      continue;
    }
    st.full_picture_from.insert(sender);
    pack::Array& count = dropped.Field(sender).NewArray();
    count.At(n_dropped - 1);  // only the count of the array is read
    if (kept.empty()) emptied.push_back(sender);
    list = std::move(kept);
    marks->second = std::move(kept_marks);
  }
  for (const std::string& sender : emptied) {
    st.mess_get->Remove(sender);
    st.replaceable.erase(pack::UpperName(sender));
  }
  if (st.mess_get->Count() == 0) st.mess_get.reset();
  ReleaseSendersLocked(dropped, true, wakes);
}

std::optional<pack::Record> RelayQueues::Take(const std::string& foruser, int tick, WakeList& wakes) {
  std::lock_guard lock(relay_lock_);
  return TakeLocked(foruser, tick, wakes, nullptr);
}

RelayQueues::Fetched RelayQueues::Fetch(const std::string& foruser, int tick, bool run_again,
                                        std::shared_ptr<pack::DelayedCall> call, WakeList& wakes) {
  std::lock_guard lock(relay_lock_);
  Fetched fetched;
  fetched.batch = TakeLocked(foruser, tick, wakes, &fetched.full_picture_from);
  if (fetched.batch) {
    if (run_again) RelayLocked(foruser).wakes_get = {};
  } else if (!call) {
    RelayLocked(foruser).wakes_get = {};
  } else {
    fetched.parked = SetWakeGetLocked(foruser, std::move(call));
  }
  return fetched;
}

std::optional<pack::Record> RelayQueues::TakeLocked(const std::string& foruser, int tick, WakeList& wakes,
                                                    std::vector<std::string>* full_picture_from) {
  RelayState& st = RelayLocked(foruser);
  if (tick == st.mess_get_tick) {
    if (st.mess_get_old) return st.mess_get_old->Copy();  // shared references: no message is copied
    return std::nullopt;
  }
  st.mess_get_old.reset();
  // A fresh fetch shows the receiver is back: the senders that had their
  // updates dropped now owe it a full picture, and may queue updates again.
  if (full_picture_from) full_picture_from->assign(st.full_picture_from.begin(), st.full_picture_from.end());
  st.full_picture_from.clear();
  if (!st.mess_get) {
    st.mess_get_tick = -1;
    return std::nullopt;
  }
  pack::Record batch = std::move(*st.mess_get);
  st.mess_get.reset();
  st.queued_bytes = 0;
  st.replaceable.clear();
  st.oldest_replaceable.reset();
  st.mess_get_tick = tick;
  if (tick > 0) {
    // The resend copy shares each message with the answer.
    for (size_t i = 0; i < batch.Count(); ++i) {
      pack::Value& messages = *batch.Find(batch.FieldName(i));
      if (messages.Kind() != pack::ValueKind::kArray) continue;
      pack::Array& list = messages.AsArray();
      for (size_t k = 0; k < list.Count(); ++k)
        if (!list[k].IsShared()) list.At(k) = pack::Value::Shared(pack::Share(list.Extract(k)));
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
  st.queued_bytes = 0;
  st.replaceable.clear();
  st.oldest_replaceable.reset();
  st.full_picture_from.clear();
  if (!st.mess_get) return;
  pack::Record queue = std::move(*st.mess_get);
  st.mess_get.reset();
  ReleaseSendersLocked(queue, false, wakes);
}

bool RelayQueues::SetWakePut(const std::string& user, std::shared_ptr<pack::DelayedCall> call) {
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

bool RelayQueues::SetWakeGet(const std::string& user, std::shared_ptr<pack::DelayedCall> call) {
  std::lock_guard lock(relay_lock_);
  return SetWakeGetLocked(user, std::move(call));
}

bool RelayQueues::SetWakeGetLocked(const std::string& user, std::shared_ptr<pack::DelayedCall> call) {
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
        if (sender.value.Kind() == pack::ValueKind::kArray) n += sender.value.AsArray().Count();
  return n;
}

size_t RelayQueues::QueuedBytes() {
  std::lock_guard lock(relay_lock_);
  size_t n = 0;
  for (const auto& [name, st] : relay_) n += st.queued_bytes;
  return n;
}

}  // namespace konvero::portal::gateway
