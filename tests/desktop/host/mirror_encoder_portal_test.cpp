// The change-driven encoder end to end: the host on a private Xvfb with the session settings
// 16-bit colour, an 18-bit first pass and a refine delay of one second, a real gateway on
// loopback, and a viewer that decodes what arrives. After the refine the viewer's picture equals
// the screen.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "desktop/host/desktop_host.h"
#include "desktop/viewer/screen_playback.h"
#include "pack/packed_form.h"
#include "platform/x11_devices.h"
#include "portal/client/http_portal_client.h"
#include "tests/desktop/host/host_test_support.h"
#include "tests/platform/x11/xvfb_display.h"
#include "tests/portal/gateway/gateway_test_support.h"

// Xlib last: its macros must not meet the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace konvero::desktop::host {
namespace {

// Polls every 20 ms. The condition is tested before the deadline, so it is evaluated at least
// once, and a condition that already holds returns without sleeping.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Plays the part of a remote viewer: calls from the client feed the decoder while the test polls
// the result, so both sides go through `lock_`.
class Viewer final : public portal::client::PortalModule {
 public:
  // Detaches from the client before the members go away, so the client must still exist at this
  // point. The test declares its clients first for that reason.
  ~Viewer() override { SetClient(nullptr); }
  void HandleStart(pack::Connection*, const pack::Value&) override { started = true; }
  void HandleUserData(pack::Connection*, const std::string&, const pack::FunctionCall& data) override {
    if (!pack::SameName(data.FunctionName(), msg::kDesk)) return;
    std::lock_guard lock(lock_);
    // The full picture is painted before the update when a call carries both, since the update
    // builds on it.
    if (data.Contains(param::kInit)) playback_.PaintScreen(data.AsString(param::kInit));
    if (data.Contains(param::kNext)) {
      const std::string& next = data.AsString(param::kNext);
      // "di" marks an update made of line blocks, as opposed to a full picture. The count lets the
      // test show that such updates really arrived.
      if (pack::UnpackRecord(next).Contains("di")) ++line_updates_;
      playback_.PaintScreen(next);
    }
  }
  // The decoded picture's bytes; empty before the first picture.
  std::vector<std::uint8_t> Picture() {
    std::lock_guard lock(lock_);
    const viewer::ScreenImage* image = playback_.Image();
    // Returns a copy made under the lock, so the caller can compare it while further updates are
    // painted.
    return image == nullptr ? std::vector<std::uint8_t>() : image->Pixels();
  }
  int line_updates() {
    std::lock_guard lock(lock_);
    return line_updates_;
  }
  std::atomic<bool> started{false};

 private:
  std::mutex lock_;  // guards playback_ and line_updates_
  viewer::ScreenPlayback playback_;
  int line_updates_ = 0;
};

class MirrorThroughGateway : public konvero::portal::gateway::testing::GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    // The test's own connection for drawing and reading back; the host opens the same display by
    // name.
    dpy_ = XOpenDisplay(xvfb_.Name().c_str());
    ASSERT_NE(dpy_, nullptr);
    root_ = DefaultRootWindow(dpy_);
    gc_ = XCreateGC(dpy_, root_, 0, nullptr);
  }
  void TearDown() override {
    XFreeGC(dpy_, gc_);
    XCloseDisplay(dpy_);
    GatewayTest::TearDown();
  }
  void Configure(portal::client::HttpPortalClient& c, const std::string& user) {
    c.SetGateAddr("127.0.0.1");
    c.SetGatePort(std::to_string(Port()));
    c.SetLoginUserName(user);
    c.SetDataEncrypt(16);
    c.SetDataForceEncrypt(true);
    c.logout_wait = std::chrono::milliseconds(3000);
  }
  void Draw(int seed) {
    // Eighty stripes of 6 lines cover the full height. The left edge is at most 199, so 199 + 440
    // = 639 stays inside the 640 columns. Seed 1 starts at x = 13, and its second stripe has the
    // colour 7 * 0x050301 = 0x231507.
    for (int y = 0; y < 480; y += 6) {
      XSetForeground(dpy_, gc_, static_cast<unsigned long>(((y + seed) * 0x050301) & 0xFFFFFF));
      XFillRectangle(dpy_, root_, gc_, (seed * 13) % 200, y, 440, 6);
    }
    // Waits until the server has carried out the drawing, so a read that follows sees it.
    XSync(dpy_, False);
  }
  // The screen as 16-bit colour sends it.
  std::vector<std::uint8_t> Screen() {
    XImage* image = XGetImage(dpy_, root_, 0, 0, 640, 480, AllPlanes, ZPixmap);
    std::vector<std::uint32_t> pixels(640 * 480);
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 640; ++x) pixels[y * 640 + x] = static_cast<std::uint32_t>(XGetPixel(image, x, y));
    XDestroyImage(image);
    // Converts without a colour mask, so this is the exact 16-bit picture and not the reduced
    // first pass.
    return konvero::testing::ExpectedPixels(pixels, 640, 480, platform::PixelCode::k16bit, 640);
  }

  // The size must match the 640 and 480 written out in Draw and Screen.
  konvero::platform::testing::XvfbDisplay xvfb_{"640x480x24"};
  Display* dpy_ = nullptr;
  Window root_ = 0;
  GC gc_ = nullptr;
};

TEST_F(MirrorThroughGateway, TheViewerEndsWithTheScreensPixelsAfterTheRefine) {
  // The session tab's 18-bit first pass, and a 9-bit one whose first pass visibly differs.
  for (const LowColorLimit low : {LowColorLimit::k18bit, LowColorLimit::k9bit}) {
    SCOPED_TRACE(Ordinal(low));
    Draw(1);
    // Declared before the host and the viewer, so the clients are destroyed after both of them.
    portal::client::HttpPortalClient host_client(nullptr, nullptr), viewer_client(nullptr, nullptr);
    Configure(host_client, "host");
    host_client.SetUserVisible(true);
    Configure(viewer_client, "ann");
    viewer_client.SetUserNotify(true);

    DesktopHost host(platform::MakeX11Devices(xvfb_.Name()));
    // The encoder and colour settings are all in place before the client is attached and goes
    // active.
    host.SetGEncoderClassName(std::string(kMirrorEncoderName));
    host.SetGColorLimit(ColorLimit::k16bit);
    host.SetGColorLowLimit(low);
    host.SetGSendScreenRefineDelay(1);
    host.SetGFrameRate(FrameRate::k20);
    host.SetGAllowControl(false);
    host.SetClient(&host_client);
    Viewer viewer;
    viewer.SetClient(&viewer_client);

    host_client.SetActive(true);
    // The host has to be capturing before the viewer logs in, and the viewer has to be started
    // before it sends its call.
    ASSERT_TRUE(WaitFor([&] { return host.HasCapture(); }));
    viewer_client.SetActive(true);
    ASSERT_TRUE(WaitFor([&] { return viewer.started.load(); }));
    viewer_client.SendToUser(nullptr, "host", pack::FunctionCall(std::string(msg::kDesk)));
    // Compares against exact colours. With the 9-bit limit the first pass differs visibly, so this
    // can hold only once the refine has arrived; the one-second delay fits well into the 20-second
    // timeout.
    ASSERT_TRUE(WaitFor([&] { return viewer.Picture() == Screen(); }));

    for (int seed = 2; seed <= 4; ++seed) {
      Draw(seed);
      ASSERT_TRUE(WaitFor([&] { return viewer.Picture() == Screen(); })) << "after drawing " << seed;
    }
    // Equal pictures alone could also come from full pictures sent again; this requires at least
    // one line update.
    EXPECT_GT(viewer.line_updates(), 0);

    // Viewer first, then host, and the host lets go of its client last, so the next round starts
    // with fresh logins.
    viewer_client.SetActive(false);
    host_client.SetActive(false);
    host.SetClient(nullptr);
  }
}

}  // namespace
}  // namespace konvero::desktop::host
