// A growing ring of bytes shared by writer threads and one reader thread.
//
// Data moves without a lock between the writer and the reader: the count of
// committed bytes is an atomic counter, and the reader only ever takes bytes
// a writer has finished copying. Writers are serialised by a writer lock, so
// a record written with one Write is contiguous and complete before any of it
// can be read. Growing the ring stops the reader through an entry gate (the
// "resizing" flag and the count of threads inside); it never shrinks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace konvero::tcp {

class ByteRing {
 public:
  // The smallest power of two that is at least `size`; 1 for sizes up to 1.
  static size_t NearestSize(size_t size);

  // A ring of NearestSize(size) bytes.
  explicit ByteRing(size_t size);
  ~ByteRing();

  ByteRing(const ByteRing&) = delete;
  ByteRing& operator=(const ByteRing&) = delete;

  // Appends every byte, growing the ring (to the next power of two above the
  // need, plus 255 bytes of slack) when it is too small. Returns the count.
  size_t Write(std::span<const uint8_t> bytes);
  // Takes up to out.size() committed bytes in order; returns how many.
  size_t Read(std::span<uint8_t> out);
  // Grows the ring to NearestSize(new_size) when it is smaller; the unread
  // bytes keep their order. Returns the resulting size.
  size_t ReadjustBuffer(size_t new_size);

  // Bytes written completely and not yet read.
  size_t data_size() const { return data_size_.load(std::memory_order_acquire); }
  size_t buffer_size() const;

 private:
  // Entry gate between the reader and a resize.
  void EnterGate();
  void LeaveGate();
  void CloseGate();
  void OpenGate();
  size_t GrowLocked(size_t new_size);

  mutable std::mutex
      writer_lock_;         // guards tail_, and a resize (memory_, size_mask_, head_) with the gate closed
  std::mutex reader_lock_;  // lets one reader in at a time: guards head_ outside a resize
  std::unique_ptr<uint8_t[]> memory_;
  size_t size_mask_ = 0;  // ring size - 1; the size is a power of two
  size_t head_ = 0;       // read position
  size_t tail_ = 0;       // write position
  std::atomic<size_t> data_size_{0};
  std::atomic<bool> resizing_{false};
  std::atomic<int> inside_{0};  // readers between EnterGate and LeaveGate
};

}  // namespace konvero::tcp
