// Fakes of the desktop's devices and helpers that decode screen payloads, for the host's tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/image_codec.h"
#include "pack/packed_form.h"
#include "platform/desktop_devices.h"
#include "platform/fake_screen_source.h"

namespace konvero::testing {

// A screen source that forwards to a fake the test keeps, and can be told to fail.
class SharedScreen final : public platform::ScreenSource {
 public:
  // The test and each source opened on it share one fake, so a pixel the test changes later shows
  // up in the next CopyBand without reopening anything.
  explicit SharedScreen(std::shared_ptr<platform::FakeScreenSource> fake) : fake_(std::move(fake)) {}
  platform::ScreenInfo Info() override {
    // The flag is read on every call, so a test can break and repair a source that is already
    // open. A null pointer means it does not fail here, and CopyBand does not look at the flag.
    if (fail_info != nullptr && *fail_info) throw std::runtime_error("screen unreadable");
    return fake_->Info();
  }
  std::string DesktopName() const override { return "fake"; }
  bool CopyBand(const platform::Rect& a, platform::PixelCode c, std::span<std::uint8_t> o) override {
    return fake_->CopyBand(a, c, o);
  }
  // Borrowed, not owned: FakeDevices points it at its own `fail_screen`, so the devices object
  // must outlive the sources it opened.
  const bool* fail_info = nullptr;

 private:
  std::shared_ptr<platform::FakeScreenSource> fake_;
};

// Records every input event as text: "down 16", "up 16", "button 0 down", "move 10 20", "wheel 1".
class RecordingInput final : public platform::InputInjector {
 public:
  // The list belongs jointly to the injector and the test, so the recorded lines remain readable
  // after the injector is destroyed.
  explicit RecordingInput(std::shared_ptr<std::vector<std::string>> events) : events_(std::move(events)) {}
  void Button(platform::MouseButton b, bool down) override {
    events_->push_back("button " + std::to_string(static_cast<int>(b)) + (down ? " down" : " up"));
  }
  void MoveTo(int x, int y) override {
    events_->push_back("move " + std::to_string(x) + " " + std::to_string(y));
  }
  void Wheel(int clicks) override { events_->push_back("wheel " + std::to_string(clicks)); }
  void Key(std::uint8_t key, bool down) override {
    events_->push_back(std::string(down ? "down " : "up ") + std::to_string(key));
  }
  bool ButtonsSwapped() override { return swapped; }
  bool CapsLockOn() override { return caps_lock; }
  bool NumLockOn() override { return num_lock; }
  std::optional<platform::KeyStroke> KeyForCharacter(char32_t c) override {
    // Letters map to the code of their capital: 'a' is 97 - 97 + 65 = 65. 'A' gives the same 65
    // but with the second member set, which is how a test tells the two apart. Anything but a-z
    // and A-Z has no key.
    if (c >= 'a' && c <= 'z') return platform::KeyStroke{static_cast<std::uint8_t>(c - 'a' + 'A')};
    if (c >= 'A' && c <= 'Z') return platform::KeyStroke{static_cast<std::uint8_t>(c), true};
    return std::nullopt;
  }
  // Plain values that FakeDevices copies in when it opens the input. Changing the flags on the
  // devices afterwards does not reach an injector that is already open.
  bool swapped = false, caps_lock = false, num_lock = false;

 private:
  std::shared_ptr<std::vector<std::string>> events_;
};

// Answers whatever the test last stored in `state` and `shape`. Read gives a value every time, and
// ReadShape succeeds every time, even with a default shape.
class FakePointer final : public platform::PointerSource {
 public:
  std::optional<platform::PointerState> Read() override { return state; }
  bool ReadShape(platform::PointerShape& s) override {
    s = shape;
    return true;
  }
  platform::PointerState state{true, 0, 0, 1};
  platform::PointerShape shape;
};

// A two-state model of the wallpaper: Hide and Restore succeed only in alternation, starting with
// Hide. Hide, Hide, Restore answers true, false, true and leaves `changes` at 2.
class FakeBackground final : public platform::DesktopBackground {
 public:
  bool Available() override { return true; }
  bool Hide() override {
    // A second Hide changes nothing, so `kept` stays set and the picture can still be restored.
    if (!picture) return false;
    picture = false;
    kept = true;
    ++changes;
    return true;
  }
  bool Restore() override {
    // Without an earlier successful Hide there is nothing to bring back, and `changes` must not
    // count the attempt.
    if (!kept) return false;
    kept = false;
    picture = true;
    ++changes;
    return true;
  }
  bool picture = true, kept = false;
  int changes = 0;
};

// Damage reports over a fake screen: Touch reports a drawing, Read copies the screen's pixels.
class FakeDamage final : public platform::DamageSource {
 public:
  // The ring is the one FakeDevices::Touch writes to, so a drawing reported by the test is visible
  // through ring() at once.
  FakeDamage(std::shared_ptr<platform::FakeScreenSource> screen, std::shared_ptr<platform::ChangeRing> ring)
      : screen_(std::move(screen)), ring_(std::move(ring)) {}
  // Assigns and answers the new value, so attaching succeeds every time; Detach clears the same
  // flag.
  bool Attach() override { return attached_ = true; }
  void Detach() override { attached_ = false; }
  bool attached() const override { return attached_; }
  platform::ScreenInfo Info() override { return screen_->Info(); }
  std::string DesktopName() const override { return "fake"; }
  // Nothing to fetch: Touch has already put its entries straight into the ring.
  void Collect() override {}
  const platform::ChangeRing& ring() const override { return *ring_; }
  // `stride` is the distance in bytes between rows in `out`, at 4 bytes a pixel. The caller
  // provides room for (height - 1) * stride + width * 4 bytes; the size of `out` is not checked
  // here.
  bool Read(const platform::Rect& area, std::span<std::uint8_t> out, std::size_t stride) override {
    // An area that sticks out of the screen by even one pixel is refused as a whole, before
    // anything is copied, so `out` stays untouched.
    if (area.left < 0 || area.top < 0 || area.Right() > screen_->Width() || area.Bottom() > screen_->Height())
      return false;
    // Row by row because the strides differ: an area 3 wide and 2 high with stride 16 copies 12
    // bytes to offsets 0 and 16, and the 4 bytes after each row keep their old content.
    for (int y = 0; y < area.height; ++y)
      std::memcpy(out.data() + static_cast<std::size_t>(y) * stride, &screen_->Pixel(area.left, area.top + y),
                  static_cast<std::size_t>(area.width) * 4);
    return true;
  }

 private:
  std::shared_ptr<platform::FakeScreenSource> screen_;
  std::shared_ptr<platform::ChangeRing> ring_;
  bool attached_ = false;
};

// Devices over one fake screen, pointer and background; every input connection records into
// the same event list.
class FakeDevices final : public platform::DesktopDevices {
 public:
  FakeDevices(int width, int height) : screen(std::make_shared<platform::FakeScreenSource>(width, height)) {}
  std::unique_ptr<platform::ScreenSource> OpenScreen() override {
    auto s = std::make_unique<SharedScreen>(screen);
    // Passes the address, not the value, so setting `fail_screen` later affects sources opened
    // earlier.
    s->fail_info = &fail_screen;
    return s;
  }
  std::unique_ptr<platform::InputInjector> OpenInput() override {
    auto input = std::make_unique<RecordingInput>(events);
    input->num_lock = num_lock;
    input->caps_lock = caps_lock;
    input->swapped = swapped;
    return input;
  }
  std::unique_ptr<platform::PointerSource> OpenPointer() override {
    // The caller owns and may destroy the view, while the fake behind it lives on with the test.
    // The background is handed out in the same way, so its `changes` count spans several openings.
    return std::unique_ptr<platform::PointerSource>(new PointerView(pointer));
  }
  std::unique_ptr<platform::DesktopBackground> OpenBackground() override {
    return std::unique_ptr<platform::DesktopBackground>(new BackgroundView(background));
  }
  // A watcher only when `tells_changes`; TellChange calls its listener as a change would.
  std::unique_ptr<platform::ChangeWatcher> OpenChangeWatcher(
      platform::ChangeWatcher::Listener listener) override {
    if (!tells_changes) return nullptr;
    // Just one listener is kept: opening another watcher replaces it, and TellChange then reaches
    // the newest one.
    change_listener = std::move(listener);
    return std::unique_ptr<platform::ChangeWatcher>(new WatcherView(watching));
  }
  void TellChange() const {
    // Runs the listener on the calling thread, before TellChange returns. Does nothing if no
    // watcher was opened.
    if (change_listener) change_listener();
  }
  // Damage reports only when `reports_damage`; Touch reports a drawing on `rect`.
  std::unique_ptr<platform::DamageSource> OpenDamage() override {
    if (!reports_damage) return nullptr;
    return std::make_unique<FakeDamage>(screen, damage_ring);
  }
  // Reports a change but draws nothing: a test that wants new pixels must also write them into
  // `screen`.
  void Touch(const platform::Rect& rect) const { damage_ring->Put({platform::change_op::kDraw, rect}); }

  std::shared_ptr<platform::FakeScreenSource> screen;
  std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<FakePointer> pointer = std::make_shared<FakePointer>();
  std::shared_ptr<FakeBackground> background = std::make_shared<FakeBackground>();
  bool fail_screen = false, num_lock = false, caps_lock = false, swapped = false;
  bool tells_changes = false;
  bool reports_damage = false;
  std::shared_ptr<platform::ChangeRing> damage_ring = std::make_shared<platform::ChangeRing>();
  // Shared with each open watcher, so storing false makes them all stop claiming to watch.
  std::shared_ptr<std::atomic<bool>> watching = std::make_shared<std::atomic<bool>>(true);
  platform::ChangeWatcher::Listener change_listener;

 private:
  struct WatcherView final : platform::ChangeWatcher {
    explicit WatcherView(std::shared_ptr<std::atomic<bool>> w) : w(std::move(w)) {}
    bool Watching() const override { return w->load(); }
    std::shared_ptr<std::atomic<bool>> w;
  };
  struct PointerView final : platform::PointerSource {
    explicit PointerView(std::shared_ptr<FakePointer> p) : p(std::move(p)) {}
    std::optional<platform::PointerState> Read() override { return p->Read(); }
    bool ReadShape(platform::PointerShape& s) override { return p->ReadShape(s); }
    std::shared_ptr<FakePointer> p;
  };
  struct BackgroundView final : platform::DesktopBackground {
    explicit BackgroundView(std::shared_ptr<FakeBackground> b) : b(std::move(b)) {}
    bool Available() override { return b->Available(); }
    bool Hide() override { return b->Hide(); }
    bool Restore() override { return b->Restore(); }
    std::shared_ptr<FakeBackground> b;
  };
};

// A viewer's copy of the screen: applies screen payloads the way the screen decoder does.
struct DecodedScreen {
  int width = 0, height = 0, bytes = 0;
  std::string palette;
  std::vector<std::uint8_t> pixels;

  // Applies one packed payload; answers the band offsets it carried.
  std::vector<std::size_t> Apply(const std::string& packed) {
    std::vector<std::size_t> offsets;
    const pack::Record rec = pack::UnpackRecord(packed);
    // A payload with "res" starts a new picture. One without it is drawn over the pixels of
    // earlier calls, so the first payload applied has to carry "res".
    if (rec.Contains("res")) {
      const pack::Record& res = rec["res"].AsRecord();
      width = res.AsInteger("Width");
      height = res.AsInteger("Height");
      bytes = res.AsInteger("Bytes");
      // Zero bytes per pixel stands for 4-bit colour, two pixels to a byte: a width of 640 gives
      // rows of 320 bytes, against 1280 bytes with 2 bytes per pixel.
      const std::size_t row_bytes = bytes == 0 ? width / 2 : static_cast<std::size_t>(width) * bytes;
      pixels.assign(row_bytes * height, 0);
    }
    // The palette is kept until another payload brings a new one.
    if (rec.Contains("pal")) palette = rec["pal"].Bytes();
    for (const pack::Value& band : rec["scr"].AsArray().Items()) {
      const auto at = static_cast<std::size_t>(band.AsRecord().AsInteger("at"));
      const std::string& img = band.AsRecord()["img"].Bytes();
      // Unpacks straight into the picture at the band's byte offset; the last argument is the room
      // left from there to the end of the buffer.
      codec::DecodeRuns({reinterpret_cast<const std::uint8_t*>(img.data()), img.size()}, pixels, at,
                        pixels.size() - at);
      offsets.push_back(at);
    }
    return offsets;
  }
};

// The bytes a screen of 32-bit pixels (`stride` apart) becomes in a band buffer of `code`, with
// `band_width` pixels per row, black beyond the screen and each word ANDed with `mask`.
inline std::vector<std::uint8_t> ExpectedPixels(const std::vector<std::uint32_t>& screen, int screen_width,
                                                int height, platform::PixelCode code, int band_width,
                                                std::uint32_t mask = 0) {
  std::vector<std::uint8_t> out(platform::RowBytes(code, band_width) * height);
  std::vector<std::uint32_t> scratch;
  // The screen width is passed twice, as row distance and as row length, because the source rows
  // lie back to back.
  platform::ConvertRows(screen.data(), screen_width, screen_width, height, code, band_width, out, scratch);
  // Zero means no masking rather than a black picture. The mask works on converted words, so for
  // 16-bit pixels it has to hold the pixel mask twice, once for each half.
  if (mask != 0) codec::MaskWords(out, mask);
  return out;
}

}  // namespace konvero::testing
