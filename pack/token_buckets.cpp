/*
 * Refills buckets lazily from the time since their last use, with no timer; one lock covers
 * taking, cleaning and counting.
 */
#include "pack/token_buckets.h"

#include <algorithm>

namespace konvero::pack {

double TokenBuckets::Refilled(const Bucket& bucket, double rate, double burst, Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - bucket.filled_at).count();
  // A time before filled_at adds nothing. At rate 2 and burst 5, 1 token becomes 4 after 1.5
  // seconds.
  return std::min(burst, bucket.tokens + std::max(0.0, seconds) * rate);
}

bool TokenBuckets::Take(const std::string& key, double rate, double burst, Clock::time_point now) {
  if (rate <= 0) return true;
  std::lock_guard lock(buckets_lock_);
  auto [it, added] = buckets_.try_emplace(key, Bucket{burst, now});
  Bucket& bucket = it->second;
  bucket.tokens = Refilled(bucket, rate, burst, now);
  bucket.filled_at = now;
  // The refill is already stored, so a refused call keeps its fraction of a token.
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

void TokenBuckets::ForgetFull(double rate, double burst, Clock::time_point now) {
  std::lock_guard lock(buckets_lock_);
  std::erase_if(buckets_, [&](const auto& entry) {
    return rate <= 0 || Refilled(entry.second, rate, burst, now) >= burst;
  });
}

size_t TokenBuckets::Size() const {
  std::lock_guard lock(buckets_lock_);
  return buckets_.size();
}

}  // namespace konvero::pack
