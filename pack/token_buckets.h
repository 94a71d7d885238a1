// Token buckets by key (a peer address): each holds up to `burst` tokens and
// gains `rate` tokens a second; an event takes one, and one that finds none
// left is refused. So a key gets `burst` events at once, then `rate` a second.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace konvero::pack {

class TokenBuckets {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes a token from `key`'s bucket; false when it is empty. A rate of 0 or
  // less means no limit.
  bool Take(const std::string& key, double rate, double burst, Clock::time_point now = Clock::now());
  // Drops the buckets that are full again, which are as good as none: the
  // table then holds only keys that were active within the last burst/rate
  // seconds.
  void ForgetFull(double rate, double burst, Clock::time_point now = Clock::now());
  size_t Size() const;

 private:
  struct Bucket {
    double tokens;
    Clock::time_point filled_at;  // when `tokens` was right
  };
  static double Refilled(const Bucket& bucket, double rate, double burst, Clock::time_point now);

  mutable std::mutex buckets_lock_;  // guards buckets_
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace konvero::pack
