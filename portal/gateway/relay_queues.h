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
#include <string_view>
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

  // The least a screen update waits before its receiver counts as behind,
  // whatever its fetch pace.
  static constexpr std::chrono::milliseconds kMinCatchUpAge{20};
  // How long a receiver waits for a catch-up before the sender is asked again.
  static constexpr std::chrono::milliseconds kCatchUpReask{1000};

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
  // message is not queued. `group` names the group a replaceable message went
  // to: only updates of one group are coalesced (see Fetch).
  //
  // While `touser` waits for a catch-up from `fromuser`, its replaceable
  // messages from `fromuser` are dropped (the catch-up carries what they
  // changed), and the next direct message from `fromuser` ends the wait; a
  // wait longer than kCatchUpReask asks the sender again (Fetched::catch_up_from
  // of no fetch: through the sender's own queue).
  Queued Queue(const std::string& fromuser, const std::string& touser, pack::Value data, bool direct,
               bool replaceable, WakeList& wakes, std::string_view group = {});
  // The batch for `foruser` (sender -> messages), or none when the queue is empty. A
  // repeated `tick` gets the last batch again. Fetching wakes the senders' held "Put"s.
  std::optional<pack::Record> Take(const std::string& foruser, int tick, WakeList& wakes);
  // A "Get" in one step: the batch as Take gives it; when there is none, `call`
  // (if any) is parked as SetWakeGet does, and the answer says whether it was.
  // Without a call, or with a batch for a call run again (`run_again`), the
  // user's wake slot is cleared. One step, so that no message can arrive
  // between the fetch and the parking.
  //
  // A fetch also measures the receiver's pace: the time from its last answer
  // to this fetch (its fetch round trip, smoothed). A receiver that is behind
  // a sender (two or more of the sender's screen updates to one group waiting,
  // the oldest longer than half that round trip and kMinCatchUpAge) does not
  // get them: they are dropped, the sender is named in
  // Fetched::catch_up_from, and the receiver waits for the sender's catch-up
  // (the screen as it is then, where those updates changed it) as Queue
  // describes. A receiver that keeps up never waits so.
  struct Fetched {
    std::optional<pack::Record> batch;
    bool parked = false;
    // Senders whose replaceable messages to this user were dropped since its
    // last fetch: each must send it a full picture.
    std::vector<std::string> full_picture_from;
    // Senders whose updates to this user were coalesced: each must send it a catch-up.
    std::vector<std::string> catch_up_from;
  };
  Fetched Fetch(const std::string& foruser, int tick, bool run_again, std::shared_ptr<pack::DelayedCall> call,
                WakeList& wakes);
  // Drops the queue and the counts of `foruser`.
  void Clear(const std::string& foruser, WakeList& wakes);
  // The smoothed fetch round trip of `user` (zero before its second fetch).
  std::chrono::microseconds FetchRoundTrip(const std::string& user);
  // Catch-ups asked of senders so far (for status displays and tests).
  size_t CatchUpsAsked();
  // The notice that asks a sender for a catch-up of `receiver`: a full-picture
  // notice that also says "catchup", so that a sender that knows no catch-up
  // sends a full picture.
  static pack::Value CatchUpNotice(const std::string& receiver);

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
  // What the relay knows of one queued message.
  struct Mark {
    bool replaceable = false;
    std::string group;  // of a replaceable message
    TimePoint queued_at{};
  };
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
    std::unordered_map<std::string, std::vector<Mark>> replaceable;
    // When the oldest replaceable message of mess_get was queued.
    std::optional<TimePoint> oldest_replaceable;
    std::set<std::string> full_picture_from;  // senders owing this user a full picture
    // The fetch pace: when the last batch was handed out, and the smoothed
    // time from an answer to the next fetch.
    std::optional<TimePoint> answered_at;
    std::chrono::microseconds fetch_round_trip{0};
    // Senders this user waits for a catch-up from (as named in their
    // messages), with when each was last asked, by upper-cased sender.
    struct CatchUpWait {
      std::string sender;
      TimePoint asked;
    };
    std::unordered_map<std::string, CatchUpWait> catch_up_from;
  };

  RelayState& RelayLocked(const std::string& user);
  std::optional<pack::Record> TakeLocked(const std::string& foruser, int tick, WakeList& wakes,
                                         std::vector<std::string>* full_picture_from);
  // Drops every replaceable message queued for `st`, marking their senders as
  // owing a full picture.
  void DropReplaceableLocked(RelayState& st, WakeList& wakes);
  // Drops `sender`'s replaceable messages queued for `st` (the sender's field
  // of mess_get, its marks and counts).
  void DropUpdatesFromLocked(RelayState& st, const std::string& sender, WakeList& wakes);
  // Coalesces, at a fresh fetch of `st`, the updates of each sender it is
  // behind (see Fetch); answers those senders.
  std::vector<std::string> CoalesceLocked(RelayState& st, TimePoint now, WakeList& wakes);
  // Queues the request for a catch-up of `receiver` in `sender`'s own queue.
  void AskCatchUpLocked(const std::string& sender, const std::string& receiver, TimePoint now,
                        WakeList& wakes);
  // Appends `data` to `to`'s queue and wakes its parked "Get".
  void AppendLocked(const std::string& fromuser, RelayState& to, pack::Value data, bool direct, Mark mark,
                    WakeList& wakes);
  bool SetWakeGetLocked(const std::string& user, std::shared_ptr<pack::DelayedCall> call);
  void WakeLocked(WakeSlot& slot, WakeList& wakes);
  // Forgets `batch`'s messages in their senders' counts, waking held "Put"s.
  void ReleaseSendersLocked(const pack::Record& batch, bool clamp, WakeList& wakes);

  TimePoint Now() const;

  std::atomic<const RelayClock*> clock_{nullptr};
  std::mutex relay_lock_;  // guards relay_, limit_ and age_limit_
  size_t limit_ = 0;
  std::chrono::milliseconds age_limit_{0};
  size_t catch_ups_asked_ = 0;
  std::unordered_map<std::string, RelayState> relay_;  // by upper-cased user name
};

}  // namespace konvero::portal::gateway
