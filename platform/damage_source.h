// Where the change-driven encoder learns what changed on the screen and reads the changed parts.
//
// A damage source keeps a ring of change records that it fills as the screen is drawn on, and a
// surface it can read pixels from. The ring is written by the source and read by the encoder with
// its own read index; records of the drawing kinds carry the rectangle that was drawn on. The X11
// source turns the server's damage reports into records and reads the surface with shared memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/rect.h"
#include "platform/screen_source.h"

namespace konvero::platform {

// One change record. Kinds from kFirstDrawing to kLastDrawing mean "pixels inside `rect` were
// drawn on"; other kinds carry no drawing and are not for the screen.
struct ChangeRecord {
  std::uint32_t op_type = 0;
  Rect rect;
};

namespace change_op {
inline constexpr std::uint32_t kFirstDrawing = 11, kLastDrawing = 18;
inline constexpr std::uint32_t kDraw = 11;     // what damage reports become
inline constexpr std::uint32_t kPointer = 30;  // the pointer moved; no pixels changed
}  // namespace change_op

// A ring of change records. The writer puts each record at counter() and moves the counter on,
// wrapping to 0 after the last index; a reader keeps its own index and reads up to the counter.
// written() counts every record ever put, so that a reader can tell when the writer went a whole
// ring past it (records were overwritten before they were read).
class ChangeRing {
 public:
  static constexpr std::uint32_t kCapacity = 20000;

  void Put(const ChangeRecord& record) {
    records_[counter_] = record;
    counter_ = counter_ + 1 == kCapacity ? 0 : counter_ + 1;
    ++written_;
  }
  std::uint32_t counter() const { return counter_; }
  std::uint64_t written() const { return written_; }
  const ChangeRecord& operator[](std::uint32_t index) const { return records_[index]; }

 private:
  std::array<ChangeRecord, kCapacity> records_{};
  std::uint32_t counter_ = 0;
  std::uint64_t written_ = 0;
};

class DamageSource {
 public:
  virtual ~DamageSource() = default;

  // Starts watching the screen (the damage reports and the shared surface). False when this
  // display cannot report changes. Attaching again after Detach starts over.
  virtual bool Attach() = 0;
  virtual void Detach() = 0;
  virtual bool attached() const = 0;

  // Current geometry of the surface (the whole desktop) and its monitors.
  virtual ScreenInfo Info() = 0;
  virtual std::string DesktopName() const = 0;

  // Moves the changes reported since the last call into the ring.
  virtual void Collect() = 0;
  virtual const ChangeRing& ring() const = 0;

  // Copies `area` (surface coordinates, inside the surface) as 32-bit pixels into `out`, rows
  // `stride` bytes apart, the first at out[0]. False when the surface could not be read.
  virtual bool Read(const Rect& area, std::span<std::uint8_t> out, std::size_t stride) = 0;
};

}  // namespace konvero::platform
