/*
 * Moves bytes through a circular buffer. Write copies at tail_ and then raises data_size_; Read
 * copies from head_ and then lowers it, so neither side touches bytes the other is still using. A
 * write that finds too little room calls GrowLocked, which shuts readers out through the gate,
 * moves the unread bytes to a larger block and opens the gate again.
 */
#include "tcp/byte_ring.h"

#include <algorithm>
#include <cstring>

namespace konvero::tcp {

namespace {

constexpr size_t kGrowthSlack = 255;

}  // namespace

size_t ByteRing::NearestSize(size_t size) {
  size_t result = 1;
  while (result < size) result <<= 1;
  return result;
}

ByteRing::ByteRing(size_t size) {
  size_t ring_size = NearestSize(size);
  memory_ = std::make_unique<uint8_t[]>(ring_size);
  size_mask_ = ring_size - 1;
}

ByteRing::~ByteRing() = default;

size_t ByteRing::buffer_size() const {
  std::lock_guard lock(writer_lock_);
  return size_mask_ + 1;
}

size_t ByteRing::Write(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return 0;
  std::lock_guard lock(writer_lock_);
  // Can only shrink while the writer lock is held, since readers just subtract, so the room
  // computed from it is never too large.
  size_t used = data_size_.load(std::memory_order_acquire);
  // A ring of 8 holding 6 that gets 4 more asks for 4 + 6 + 255 = 265 and becomes 512.
  if (size_mask_ + 1 - used < bytes.size()) GrowLocked(bytes.size() + used + kGrowthSlack);
  size_t ring_size = size_mask_ + 1;
  // With ring_size 8 and tail_ 6, four bytes split 2 and 2, and tail_ ends at 10 & 7 = 2.
  size_t first = std::min(bytes.size(), ring_size - tail_);
  std::memcpy(memory_.get() + tail_, bytes.data(), first);
  std::memcpy(memory_.get(), bytes.data() + first, bytes.size() - first);
  tail_ = (tail_ + bytes.size()) & size_mask_;
  // Publishes the copied bytes to the reader.
  data_size_.fetch_add(bytes.size(), std::memory_order_release);
  return bytes.size();
}

size_t ByteRing::Read(std::span<uint8_t> out) {
  std::lock_guard lock(reader_lock_);
  // Must precede any use of memory_, size_mask_ or head_, which a resize replaces.
  EnterGate();
  size_t count = std::min(out.size(), data_size_.load(std::memory_order_acquire));
  if (count != 0) {
    size_t ring_size = size_mask_ + 1;
    size_t first = std::min(count, ring_size - head_);
    std::memcpy(out.data(), memory_.get() + head_, first);
    std::memcpy(out.data() + first, memory_.get(), count - first);
    head_ = (head_ + count) & size_mask_;
    // Hands the space back to the writers only after the bytes were copied out.
    data_size_.fetch_sub(count, std::memory_order_release);
  }
  LeaveGate();
  return count;
}

size_t ByteRing::ReadjustBuffer(size_t new_size) {
  std::lock_guard lock(writer_lock_);
  return GrowLocked(new_size);
}

size_t ByteRing::GrowLocked(size_t new_size) {
  size_t old_size = size_mask_ + 1;
  if (old_size >= new_size) return old_size;
  size_t grown = NearestSize(new_size);
  // Allocated before the gate closes, so a failed allocation throws with the ring unchanged and
  // the gate open.
  auto memory = std::make_unique<uint8_t[]>(grown);
  CloseGate();
  // Nobody reads now and the writer lock keeps writers out: the unread bytes
  // move, in order, to the start of the new block.
  size_t used = data_size_.load(std::memory_order_acquire);
  size_t first = std::min(used, old_size - head_);
  std::memcpy(memory.get(), memory_.get() + head_, first);
  std::memcpy(memory.get() + first, memory_.get(), used - first);
  memory_ = std::move(memory);
  size_mask_ = grown - 1;
  head_ = 0;
  tail_ = used & size_mask_;
  OpenGate();
  return grown;
}

void ByteRing::EnterGate() {
  for (;;) {
    // Counts itself in before testing the flag, while CloseGate sets the flag before reading the
    // count, so at least one side sees the other. Testing first could let a reader in during a
    // resize.
    inside_.fetch_add(1);
    if (!resizing_.load()) return;
    // Without this, CloseGate would wait for a reader that is itself waiting.
    LeaveGate();
    resizing_.wait(true);
  }
}

void ByteRing::LeaveGate() {
  if (inside_.fetch_sub(1) == 1) inside_.notify_all();
}

void ByteRing::CloseGate() {
  resizing_.store(true);
  for (int inside = inside_.load(); inside != 0; inside = inside_.load()) inside_.wait(inside);
}

void ByteRing::OpenGate() {
  resizing_.store(false);
  resizing_.notify_all();
}

}  // namespace konvero::tcp
