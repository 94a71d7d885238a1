// The message relay: one queue per recipient, the resend copy of the last
// batch, the count of messages each sender has waiting, and the parked "Get"
// and "Put" of each user with their wake marks.
//
// One plain lock, `relay_lock_`, guards all of it. It is the innermost lock of
// the gateway: it may be taken while SessionTable::sessions_lock_ is held, and
// nothing else is taken, and nothing is called, while it is held. Parked calls
// are never woken under it: the calls to wake are collected in a WakeList,
// which wakes them when it goes out of scope, after every lock is released.
// Waking only hands the call to the transport, which answers it on its own
// connection's strand, or on the waking worker when that connection has
// settled.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "pack/delayed_call.h"
#include "pack/value.h"

namespace konvero::portal::gateway {

// Parked calls to wake once the caller holds no lock. Declare it before the
// locks of the scope so that it is destroyed after they are released.
class WakeList {
 public:
  WakeList() = default;
  ~WakeList() {
    for (const auto& call : calls_) call->WakeUp();
  }
  WakeList(const WakeList&) = delete;
  WakeList& operator=(const WakeList&) = delete;

  void Add(std::shared_ptr<pack::DelayedCall> call) { calls_.push_back(std::move(call)); }

 private:
  std::vector<std::shared_ptr<pack::DelayedCall>> calls_;
};

// The time the relay measures the age of queued messages by.
class RelayClock {
 public:
  virtual ~RelayClock() = default;
  virtual std::chrono::steady_clock::time_point Now() const = 0;
};

class RelayQueues {
 public:
  // What became of a queued message.
  enum class Queued {
    kQueued,
    // A replaceable message that did not fit: the receiver's replaceable
    // messages were dropped, and it waits for a full picture from the sender.
    kDropped,
    // A message that may not be dropped did not fit even after the
    // replaceable ones went: the receiver must be logged out.
    kOverLimit,
  };

  using TimePoint = std::chrono::steady_clock::time_point;

  // Bytes each receiver's queue may hold. A message that finds the queue empty
  // is taken whatever its size: the bound is on what waits behind it.
  void SetLimit(size_t bytes);
  size_t Limit();
  // How long a replaceable message may wait for its receiver's next fetch
  // before the receiver counts as behind (0: no limit).
  void SetAgeLimit(std::chrono::milliseconds age);
  std::chrono::milliseconds AgeLimit();
  // The clock of the ages: `clock` (not owned, must outlive the queues), or
  // the steady clock for none.
  void SetClock(const RelayClock* clock) { clock_.store(clock, std::memory_order_release); }

  // False when `tick` repeats the sender's last "Put" (a resend whose rows were applied).
  bool CheckPut(const std::string& fromuser, int tick);
  // Appends `data` to the queue of `touser` and wakes its parked "Get".
  // `direct` marks data a client sent (not a gateway notice). A `replaceable`
  // message (a screen update sent to a group) is superseded by the next full
  // picture: when it would pass the queue's byte limit, or a replaceable
  // message queued for `touser` has waited longer than the age limit, it and
  // every replaceable message queued for `touser` are dropped, and `touser`
  // takes no more of them from `fromuser` until it fetches again (the fetch
  // then names `fromuser` in Fetched::full_picture_from). Other messages are never
  // dropped; when they alone pass the limit the answer is kOverLimit and the
  // message is not queued.
  Queued Queue(const std::string& fromuser, const std::string& touser, pack::Value data, bool direct,
               bool replaceable, WakeList& wakes);
  // The batch for `foruser` (sender -> messages), or none when the queue is empty. A
  // repeated `tick` gets the last batch again. Fetching wakes the senders' held "Put"s.
  std::optional<pack::Record> Take(const std::string& foruser, int tick, WakeList& wakes);
  // A "Get" in one step: the batch as Take gives it; when there is none, `call`
  // (if any) is parked as SetWakeGet does, and the answer says whether it was.
  // Without a call, or with a batch for a call run again (`run_again`), the
  // user's wake slot is cleared. One step, so that no message can arrive
  // between the fetch and the parking.
  struct Fetched {
    std::optional<pack::Record> batch;
    bool parked = false;
    // Senders whose replaceable messages to this user were dropped since its
    // last fetch: each must send it a full picture.
    std::vector<std::string> full_picture_from;
  };
  Fetched Fetch(const std::string& foruser, int tick, bool run_again, std::shared_ptr<pack::DelayedCall> call,
                WakeList& wakes);
  // Drops the queue and the counts of `foruser`.
  void Clear(const std::string& foruser, WakeList& wakes);

  // Parks `call` as the user's "Put" or "Get"; false when a wake came first (the
  // call then answers at once). A "Put" is parked only while it waits for a fetch.
  bool SetWakePut(const std::string& user, std::shared_ptr<pack::DelayedCall> call);
  bool SetWakeGet(const std::string& user, std::shared_ptr<pack::DelayedCall> call);
  void ClearWakePut(const std::string& user);
  void ClearWakeGet(const std::string& user);
  void WakePut(const std::string& user, WakeList& wakes);
  void WakeGet(const std::string& user, WakeList& wakes);

  // Messages waiting in all queues, and their bytes.
  size_t QueuedMessageCount();
  size_t QueuedBytes();

 private:
  struct WakeSlot {
    std::shared_ptr<pack::DelayedCall> call;
    bool wake = false;
  };
  struct RelayState {
    int mess_put = 0;  // this user's messages still queued for others
    int mess_put_tick = 0;
    bool mess_put_direct = false;
    std::optional<pack::Record> mess_get;  // sender -> array of messages
    int mess_get_tick = 0;
    std::optional<pack::Record> mess_get_old;
    WakeSlot wakes_get, wakes_put;
    // Bytes of mess_get, and for each sender field of mess_get (upper-cased)
    // whether each of its messages is replaceable, in the array's order.
    size_t queued_bytes = 0;
    std::unordered_map<std::string, std::vector<bool>> replaceable;
    // When the oldest replaceable message of mess_get was queued.
    std::optional<TimePoint> oldest_replaceable;
    std::set<std::string> full_picture_from;  // senders owing this user a full picture
  };

  RelayState& RelayLocked(const std::string& user);
  std::optional<pack::Record> TakeLocked(const std::string& foruser, int tick, WakeList& wakes,
                                         std::vector<std::string>* full_picture_from);
  // Drops every replaceable message queued for `st`, marking their senders as
  // owing a full picture.
  void DropReplaceableLocked(RelayState& st, WakeList& wakes);
  bool SetWakeGetLocked(const std::string& user, std::shared_ptr<pack::DelayedCall> call);
  void WakeLocked(WakeSlot& slot, WakeList& wakes);
  // Forgets `batch`'s messages in their senders' counts, waking held "Put"s.
  void ReleaseSendersLocked(const pack::Record& batch, bool clamp, WakeList& wakes);

  TimePoint Now() const;

  std::atomic<const RelayClock*> clock_{nullptr};
  std::mutex relay_lock_;  // guards relay_, limit_ and age_limit_
  size_t limit_ = 0;
  std::chrono::milliseconds age_limit_{0};
  std::unordered_map<std::string, RelayState> relay_;  // by upper-cased user name
};

}  // namespace konvero::portal::gateway
