/*
 * Holds the messages that users send each other until the receiver fetches them, and paces senders
 * and receivers. Queue appends to the receiver's state and counts the message against its sender;
 * Fetch or Take hands over the whole queue and releases those counts. When a receiver falls
 * behind, replaceable updates are dropped and their sender owes a full picture or a catch-up
 * instead. The state is guarded by `relay_lock_`, which the ...Locked methods expect to be held.
 * Calls to be woken are collected in the caller's WakeList and not run here.
 */
#include "portal/gateway/relay_queues.h"

#include <algorithm>

#include "portal/protocol/portal_names.h"

namespace konvero::portal::gateway {

namespace {

// What a message costs its receiver's queue: client data is a string; the
// gateway's notices are small records and Booleans.
constexpr size_t kNoticeBytes = 64;

// Used both when a message is queued and when it is dropped; the two must agree, or `queued_bytes`
// drifts.
size_t MessageBytes(const pack::Value& v) {
  return v.Kind() == pack::ValueKind::kString ? v.Bytes().size() : kNoticeBytes;
}

// The weight of a new round trip in the smoothed one, as a fraction 1/kPaceWeight.
constexpr int kPaceWeight = 4;

}  // namespace

// Zero turns the limit off. A lower limit drops nothing by itself; it takes effect with the next
// message queued.
void RelayQueues::SetLimit(size_t bytes) {
  std::lock_guard lock(relay_lock_);
  limit_ = bytes;
}

size_t RelayQueues::Limit() {
  std::lock_guard lock(relay_lock_);
  return limit_;
}

RelayQueues::TimePoint RelayQueues::Now() const {
  // Read without `relay_lock_`, hence the atomic load. No clock set means the steady clock.
  const RelayClock* clock = clock_.load(std::memory_order_acquire);
  return clock ? clock->Now() : std::chrono::steady_clock::now();
}

// Zero or less turns the age check off.
void RelayQueues::SetAgeLimit(std::chrono::milliseconds age) {
  std::lock_guard lock(relay_lock_);
  age_limit_ = age;
}

std::chrono::milliseconds RelayQueues::AgeLimit() {
  std::lock_guard lock(relay_lock_);
  return age_limit_;
}

RelayQueues::RelayState& RelayQueues::RelayLocked(const std::string& user) {
  // The upper-case key lets spellings that differ in case share one state, and a first use creates
  // it. Callers keep the reference while they look up other users, so `relay_` must be a container
  // whose references survive an insertion.
  return relay_[pack::UpperName(user)];
}

void RelayQueues::WakeLocked(WakeSlot& slot, WakeList& wakes) {
  if (slot.call) wakes.Add(std::move(slot.call));
  slot.call.reset();
  // The mark is set even when no call is parked. The next attempt to park finds it and is refused,
  // so a wake that comes too early is not lost.
  slot.wake = true;
}

void RelayQueues::ReleaseSendersLocked(const pack::Record& batch, bool clamp, WakeList& wakes) {
  for (const auto& sender : batch.Fields()) {
    int n =
        sender.value.Kind() == pack::ValueKind::kArray ? static_cast<int>(sender.value.AsArray().Count()) : 0;
    RelayState& from = RelayLocked(sender.name);
    from.mess_put -= n;
    bool drained = clamp ? from.mess_put <= 0 : from.mess_put == 0;
    // Clear zeroes a sender's count while its messages may still wait elsewhere. If three of them
    // are fetched later, the count goes to -3 and is brought back to 0 here.
    if (clamp && from.mess_put < 0) from.mess_put = 0;
    // A sender is woken only if a direct message was among those outstanding, and once per drain,
    // as the flag is reset.
    if (drained && from.mess_put_direct) {
      from.mess_put_direct = false;
      WakeLocked(from.wakes_put, wakes);
    }
  }
}

bool RelayQueues::CheckPut(const std::string& fromuser, int tick) {
  std::lock_guard lock(relay_lock_);
  RelayState& st = RelayLocked(fromuser);
  // The same tick as last time marks a repeated "Put"; false tells the caller so. Only the latest
  // tick is remembered.
  if (st.mess_put_tick == tick) return false;
  st.mess_put_tick = tick;
  return true;
}

RelayQueues::Queued RelayQueues::Queue(const std::string& fromuser, const std::string& touser,
                                       pack::Value data, bool direct, bool replaceable, WakeList& wakes,
                                       std::string_view group) {
  const TimePoint now = Now();
  std::lock_guard lock(relay_lock_);
  RelayState& to = RelayLocked(touser);
  size_t bytes = MessageBytes(data);
  if (!to.catch_up_from.empty()) {
    auto waiting = to.catch_up_from.find(pack::UpperName(fromuser));
    if (waiting != to.catch_up_from.end()) {
      if (replaceable) {
        // The catch-up will carry what this update changed.
        if (now - waiting->second.asked >= kCatchUpReask) AskCatchUpLocked(fromuser, touser, now, wakes);
        return Queued::kDropped;
      }
      if (direct) to.catch_up_from.erase(waiting);  // the catch-up (or a full picture) is here
    }
  }
  // The sender already owes a full picture, which would replace this update. The entry goes away
  // with the receiver's next fresh fetch.
  if (replaceable && to.full_picture_from.count(fromuser)) return Queued::kDropped;
  // An empty queue takes a message of any size, so one larger than the limit can still get
  // through. With a limit of 1000 and 600 bytes queued, 400 more fit and 401 do not.
  auto over_limit = [&] { return limit_ > 0 && to.queued_bytes > 0 && to.queued_bytes + bytes > limit_; };
  // A receiver still fetching what waited longer than the age limit would
  // see this update later still: it gets the screen as it is then instead.
  const bool behind = replaceable && age_limit_.count() > 0 && to.oldest_replaceable &&
                      now - *to.oldest_replaceable > age_limit_;
  if (behind || over_limit()) {
    // Updates make room first. The second over_limit() call below sees the reduced `queued_bytes`,
    // so a message that cannot be replaced is refused only if the rest still leaves too little
    // space.
    DropReplaceableLocked(to, wakes);
    if (replaceable) {
      to.full_picture_from.insert(fromuser);
      return Queued::kDropped;
    }
    if (over_limit()) return Queued::kOverLimit;
  }
  Mark mark{replaceable, replaceable ? std::string(group) : std::string(), now};
  AppendLocked(fromuser, to, std::move(data), direct, std::move(mark), wakes);
  return Queued::kQueued;
}

void RelayQueues::AppendLocked(const std::string& fromuser, RelayState& to, pack::Value data, bool direct,
                               Mark mark, WakeList& wakes) {
  RelayState& from = RelayLocked(fromuser);
  // Counted per message and taken back in ReleaseSendersLocked; a path that removes messages
  // without going through it would leave the sender waiting.
  from.mess_put += 1;
  if (direct) from.mess_put_direct = true;
  if (!to.mess_get) to.mess_get.emplace();
  pack::Value& messages = to.mess_get->Field(fromuser);
  if (messages.Kind() != pack::ValueKind::kArray) messages.NewArray();
  // Measured before the move below empties `data`.
  to.queued_bytes += MessageBytes(data);
  messages.AsArray().Append(std::move(data));
  // Later messages are newer, so only the first update sets the time.
  if (mark.replaceable && !to.oldest_replaceable) to.oldest_replaceable = mark.queued_at;
  // The marks run parallel to the sender's message array: mark k describes message k. Both must be
  // changed together.
  to.replaceable[pack::UpperName(fromuser)].push_back(std::move(mark));
  WakeLocked(to.wakes_get, wakes);
}

pack::Value RelayQueues::CatchUpNotice(const std::string& receiver) {
  pack::Value notice;
  pack::Record& r = notice.NewRecord();
  r.SetBoolean(portal::kFullPictureNotice, true);
  r.SetBoolean(portal::kCatchUpNotice, true);
  // Tells the sender which receiver the catch-up is for.
  r.SetText(portal::kUserNotice, receiver);
  return notice;
}

void RelayQueues::AskCatchUpLocked(const std::string& sender, const std::string& receiver, TimePoint now,
                                   WakeList& wakes) {
  RelayState& to = RelayLocked(receiver);
  // Asking again overwrites the entry and so restarts the kCatchUpReask wait.
  to.catch_up_from[pack::UpperName(sender)] = {sender, now};
  ++catch_ups_asked_;
  // A notice of the gateway's own, from the sender to itself: never dropped.
  AppendLocked(sender, RelayLocked(sender), CatchUpNotice(receiver), false, Mark{}, wakes);
}

void RelayQueues::DropReplaceableLocked(RelayState& st, WakeList& wakes) {
  st.oldest_replaceable.reset();
  if (!st.mess_get) return;
  // The names are copied first, because dropping a sender's updates can remove its field and shift
  // the indexes.
  std::vector<std::string> senders;
  for (size_t i = 0; i < st.mess_get->Count(); ++i) senders.push_back(st.mess_get->FieldName(i));
  for (const std::string& sender : senders) {
    auto marks = st.replaceable.find(pack::UpperName(sender));
    if (marks == st.replaceable.end()) continue;
    // A sender with nothing replaceable waiting loses nothing and owes no full picture.
    if (std::none_of(marks->second.begin(), marks->second.end(), [](const Mark& m) { return m.replaceable; }))
      continue;
    st.full_picture_from.insert(sender);
    DropUpdatesFromLocked(st, sender, wakes);
  }
}

void RelayQueues::DropUpdatesFromLocked(RelayState& st, const std::string& sender, WakeList& wakes) {
  if (!st.mess_get) return;
  pack::Value* messages = st.mess_get->Find(sender);
  auto marks = st.replaceable.find(pack::UpperName(sender));
  if (messages == nullptr || messages->Kind() != pack::ValueKind::kArray || marks == st.replaceable.end())
    return;
  pack::Array& list = messages->AsArray();
  pack::Array kept;
  std::vector<Mark> kept_marks;
  size_t n_dropped = 0;
  for (size_t k = 0; k < list.Count(); ++k) {
    // A message without a mark counts as not replaceable and is kept.
    const bool drop = k < marks->second.size() && marks->second[k].replaceable;
    pack::Value v = list.Extract(k);
    if (drop) {
      // The min keeps the unsigned total from wrapping below zero.
      st.queued_bytes -= std::min(st.queued_bytes, MessageBytes(v));
      ++n_dropped;
    } else {
      kept.Append(std::move(v));
      kept_marks.push_back(k < marks->second.size() ? std::move(marks->second[k]) : Mark{});
    }
  }
  if (n_dropped == 0) {
    // Extract has already emptied the list, so the messages must be put back even though none was
    // dropped.
    list = std::move(kept);
    return;
  }
  const std::string field = sender;  // the name may live in the field removed below
  if (kept.empty()) {
    st.mess_get->Remove(field);
    st.replaceable.erase(marks);
    // An absent `mess_get` is how the other methods recognize an empty queue, so no empty record
    // is left behind.
    if (st.mess_get->Count() == 0) st.mess_get.reset();
  } else {
    list = std::move(kept);
    marks->second = std::move(kept_marks);
  }
  // The oldest update still waiting, from any sender.
  st.oldest_replaceable.reset();
  for (const auto& [name, sender_marks] : st.replaceable)
    for (const Mark& m : sender_marks)
      if (m.replaceable && (!st.oldest_replaceable || m.queued_at < *st.oldest_replaceable))
        st.oldest_replaceable = m.queued_at;
  pack::Record dropped;  // sender -> array of the dropped messages, to release their counts
  pack::Array& count = dropped.Field(field).NewArray();
  // Reaching for the last index makes the array that long: three dropped messages give At(2) and a
  // count of 3. `n_dropped` is at least 1 here, so the index cannot wrap.
  count.At(n_dropped - 1);  // only the count of the array is read
  ReleaseSendersLocked(dropped, true, wakes);
}

std::vector<std::string> RelayQueues::CoalesceLocked(RelayState& st, TimePoint now, WakeList& wakes) {
  std::vector<std::string> behind;
  if (!st.mess_get) return behind;
  // Half the receiver's round trip, but not less than kMinCatchUpAge. At 400 ms an update may wait
  // 200 ms, if the minimum is not higher.
  const auto wait = std::max<std::chrono::steady_clock::duration>(st.fetch_round_trip / 2, kMinCatchUpAge);
  for (size_t i = 0; i < st.mess_get->Count(); ++i) {
    const std::string sender = st.mess_get->FieldName(i);
    auto marks = st.replaceable.find(pack::UpperName(sender));
    if (marks == st.replaceable.end()) continue;
    // Two or more updates to one group, the oldest waiting longer than the
    // receiver's pace lets it: what they changed goes out once, as it is now.
    size_t updates = 0;
    const Mark* first = nullptr;
    bool one_group = true;
    for (const Mark& m : marks->second) {
      if (!m.replaceable) continue;
      if (first == nullptr)
        first = &m;
      else if (m.group != first->group)
        one_group = false;
      ++updates;
    }
    // A single update is left alone, since a catch-up would not save a message. `first` is the
    // oldest, as marks are appended in order of arrival.
    if (updates < 2 || !one_group || now - first->queued_at <= wait) continue;
    behind.push_back(sender);
  }
  // Done after the scan, because dropping changes the record the scan walks through.
  for (const std::string& sender : behind) {
    DropUpdatesFromLocked(st, sender, wakes);
    st.catch_up_from[pack::UpperName(sender)] = {sender, now};
    ++catch_ups_asked_;
  }
  // A catch-up that did not come (the request lost with the sender's connection) is asked again.
  for (auto& [key, wait] : st.catch_up_from) {
    // The entries made just above were asked at `now`, so they are not listed a second time.
    if (now - wait.asked < kCatchUpReask) continue;
    wait.asked = now;
    ++catch_ups_asked_;
    behind.push_back(wait.sender);
  }
  return behind;
}

std::optional<pack::Record> RelayQueues::Take(const std::string& foruser, int tick, WakeList& wakes) {
  std::lock_guard lock(relay_lock_);
  // Unlike Fetch, this neither measures the pace nor merges updates nor parks a call.
  return TakeLocked(foruser, tick, wakes, nullptr);
}

RelayQueues::Fetched RelayQueues::Fetch(const std::string& foruser, int tick, bool run_again,
                                        std::shared_ptr<pack::DelayedCall> call, WakeList& wakes) {
  const TimePoint now = Now();
  std::lock_guard lock(relay_lock_);
  Fetched fetched;
  RelayState& st = RelayLocked(foruser);
  // A resend of the last tick or the rerun of a parked call says nothing about the receiver's pace
  // and leaves the queue unmerged.
  if (!run_again && tick != st.mess_get_tick) {
    // A fresh fetch: its distance from the last answer is the receiver's pace.
    if (st.answered_at) {
      const auto sample = std::chrono::duration_cast<std::chrono::microseconds>(now - *st.answered_at);
      // The first sample is taken as it is; later ones count a quarter. From 100 ms, a sample of
      // 200 ms gives (100 * 3 + 200) / 4 = 125 ms.
      st.fetch_round_trip = st.fetch_round_trip.count() == 0
                                ? sample
                                : (st.fetch_round_trip * (kPaceWeight - 1) + sample) / kPaceWeight;
      st.answered_at.reset();
    }
    // Must come before TakeLocked, which empties the queue this works on.
    fetched.catch_up_from = CoalesceLocked(st, now, wakes);
    // A wake mark left by a message that came while no "Get" was parked told
    // of what this fetch takes (or just dropped): kept, it would answer the
    // next "Get" at once and empty, a round trip that carries nothing.
    st.wakes_get.wake = false;
  }
  fetched.batch = TakeLocked(foruser, tick, wakes, &fetched.full_picture_from);
  if (fetched.batch) {
    st.answered_at = now;
    // The wake that caused this rerun is used up; left in place, it would answer the next "Get" at
    // once.
    if (run_again) st.wakes_get = {};
  } else if (!call) {
    st.wakes_get = {};
  } else {
    // Taking and parking happen under one lock, so no message can slip in between and go
    // unnoticed. False means a wake mark was waiting and the call was not parked.
    fetched.parked = SetWakeGetLocked(foruser, std::move(call));
  }
  return fetched;
}

std::optional<pack::Record> RelayQueues::TakeLocked(const std::string& foruser, int tick, WakeList& wakes,
                                                    std::vector<std::string>* full_picture_from) {
  RelayState& st = RelayLocked(foruser);
  // The same tick asks again for the last answer, so the kept copy is returned and the queue stays
  // untouched.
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
    // An empty answer keeps no tick, so a repeat of this fetch looks at the queue again.
    st.mess_get_tick = -1;
    return std::nullopt;
  }
  pack::Record batch = std::move(*st.mess_get);
  st.mess_get.reset();
  // Everything that describes the queue is reset with it; leftover marks would be matched to the
  // wrong messages later.
  st.queued_bytes = 0;
  st.replaceable.clear();
  st.oldest_replaceable.reset();
  st.mess_get_tick = tick;
  // Without a positive tick no copy is kept for a resend.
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
  // Senders are released when the batch is taken; nothing here waits for it to arrive.
  ReleaseSendersLocked(batch, true, wakes);
  return batch;
}

void RelayQueues::Clear(const std::string& foruser, WakeList& wakes) {
  std::lock_guard lock(relay_lock_);
  RelayState& st = RelayLocked(foruser);
  // Forgets the user both as receiver and as sender. Parked calls and wake marks are left alone;
  // ClearWakePut and ClearWakeGet handle those.
  st.mess_get_old.reset();
  st.mess_get_tick = 0;
  st.mess_put = 0;
  st.mess_put_tick = 0;
  st.mess_put_direct = false;
  st.queued_bytes = 0;
  st.replaceable.clear();
  st.oldest_replaceable.reset();
  st.full_picture_from.clear();
  st.answered_at.reset();
  st.fetch_round_trip = {};
  st.catch_up_from.clear();
  if (!st.mess_get) return;
  // The messages are discarded, but their senders are still released, or they would wait for a
  // fetch of a queue that is gone.
  pack::Record queue = std::move(*st.mess_get);
  st.mess_get.reset();
  ReleaseSendersLocked(queue, false, wakes);
}

bool RelayQueues::SetWakePut(const std::string& user, std::shared_ptr<pack::DelayedCall> call) {
  std::lock_guard lock(relay_lock_);
  RelayState& st = RelayLocked(user);
  st.wakes_put.call.reset();
  // A call is parked only while a direct message is outstanding. Otherwise, or after an early
  // wake, false tells the caller that there is nothing to wait for.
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
  // A call parked earlier is let go without being added to a WakeList.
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
  // Clears the mark along with the parked call, and does not wake that call.
  RelayLocked(user).wakes_put = {};
}

void RelayQueues::ClearWakeGet(const std::string& user) {
  std::lock_guard lock(relay_lock_);
  RelayLocked(user).wakes_get = {};
}

void RelayQueues::WakePut(const std::string& user, WakeList& wakes) {
  std::lock_guard lock(relay_lock_);
  // Wakes without looking at the counts, so the sender may still have messages outstanding.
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

std::chrono::microseconds RelayQueues::FetchRoundTrip(const std::string& user) {
  std::lock_guard lock(relay_lock_);
  // Zero until a fresh fetch has followed an answered one. Asking about an unknown user creates
  // its state.
  return RelayLocked(user).fetch_round_trip;
}

size_t RelayQueues::CatchUpsAsked() {
  std::lock_guard lock(relay_lock_);
  // Repeated requests for the same catch-up are counted too.
  return catch_ups_asked_;
}

size_t RelayQueues::QueuedBytes() {
  std::lock_guard lock(relay_lock_);
  size_t n = 0;
  // A sum over all receivers, whereas `limit_` applies to each receiver's queue by itself.
  for (const auto& [name, st] : relay_) n += st.queued_bytes;
  return n;
}

}  // namespace konvero::portal::gateway
