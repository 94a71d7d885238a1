// Catch-up of a viewer that fell behind, on the change-driven encoder over a fake screen: a
// viewer that misses updates (as the gateway drops them for it) and then gets its catch-up shows
// exactly what the viewer that got every update shows, on a screen that changes in a band, where a
// small box moves, that scrolls, whose size or palette changes, or that changes almost whole; the pointer
// comes with the catch-up; a viewer that keeps up gets nothing but the group's updates.
#include <gtest/gtest.h>

#include <functional>

#include "desktop/host/desktop_host.h"
#include "desktop/host/screen_encoder.h"
#include "tests/desktop/host/desktop_host_test_support.h"
#include "tests/desktop/host/host_test_support.h"

namespace konvero::desktop::host {
namespace {

using konvero::testing::ClientCall;
using konvero::testing::FakeDevices;
using konvero::testing::PaintPattern;
using konvero::testing::RecordingNotifications;
using konvero::testing::RecordingPortalClient;
using konvero::testing::ShowsScreen;

constexpr int kWidth = 64, kHeight = 48;
const std::string kWaitingGroup{group::kWaiting}, kViewingGroup{group::kViewing};

// A viewer's decoder, fed the "desk" calls that reach it.
struct Viewer {
  std::string name;
  viewer::ScreenPlayback playback;
  int catch_ups = 0, full_pictures = 0;

  void Apply(const pack::FunctionCall& desk) {
    for (const std::string_view field : {param::kInit, param::kNext})
      if (desk.KindOf(field) == pack::ValueKind::kString && !desk[field].Bytes().empty())
        playback.PaintScreen(desk[field].Bytes());
    if (desk.KindOf(param::kCursor) == pack::ValueKind::kString)
      playback.PaintCursor(desk[param::kCursor].Bytes());
  }
  const std::vector<std::uint8_t>& Pixels() const { return playback.Image()->Pixels(); }
};

// A host with the change-driven encoder on a fake screen that reports its damage, and two
// viewers: bob gets every group update, carol only those sent while she keeps up.
struct CatchUpRig {
  std::shared_ptr<FakeDevices> devices = std::make_shared<FakeDevices>(kWidth, kHeight);
  RecordingPortalClient client;
  RecordingNotifications notes;
  DesktopHost host{devices};
  Viewer bob{"bob"}, carol{"carol"};
  bool carol_keeps_up = true;

  CatchUpRig() {
    devices->reports_damage = true;
    host.SetClient(&client);
    host.SetNotifications(&notes);
    host.SetGColorLimit(ColorLimit::k32bit);
    host.SetGEncoderClassName(std::string(kMirrorEncoderName));
    PaintPattern(*devices->screen, 1);
    host.HandleStart(nullptr, pack::Value());
    Batch([&] {
      host.HandleUserData(nullptr, "bob", pack::FunctionCall{std::string(msg::kDesk)});
      host.HandleUserData(nullptr, "carol", pack::FunctionCall{std::string(msg::kDesk)});
    });
    Deliver();
    Batch([&] {
      host.HandleUserJoinedMyGroup(nullptr, kWaitingGroup, "bob");
      host.HandleUserJoinedMyGroup(nullptr, kWaitingGroup, "carol");
    });
    Deliver();
    Batch([&] {
      host.HandleUserJoinedMyGroup(nullptr, kViewingGroup, "bob");
      host.HandleUserJoinedMyGroup(nullptr, kViewingGroup, "carol");
    });
    Deliver();
  }
  ~CatchUpRig() { host.SetClient(nullptr); }

  void Batch(const std::function<void()>& events) {
    host.BeginReceive(nullptr);
    events();
    host.EndReceive(nullptr);
  }
  // Hands what the host sent to the viewers, as the gateway would: carol misses the group's
  // updates while she does not keep up, and until her catch-up arrives.
  void Deliver() {
    for (const ClientCall& call : client.Take()) {
      if (call.fn.FunctionName() != msg::kDesk) continue;
      if (call.kind == "group") {
        bob.Apply(call.fn);
        if (carol_keeps_up) carol.Apply(call.fn);
      } else if (call.kind == "user") {
        Viewer& to = call.target == "bob" ? bob : carol;
        ASSERT_EQ(&to, &carol) << "a viewer that keeps up got a message of its own";
        ++(call.fn.Contains(param::kInit) ? to.full_pictures : to.catch_ups);
        to.Apply(call.fn);
        carol_keeps_up = true;  // the gateway passes her updates again
      }
    }
  }
  void SendCycle() {
    if (host.WantsToSend(nullptr)) {
      host.PrepareSend(nullptr);
      host.ExecuteSend(nullptr);
    }
    Deliver();
  }
  // Changes the screen (reporting the damage) and sends the update.
  void Change(const std::function<void(platform::FakeScreenSource&)>& draw, const platform::Rect& damage) {
    draw(*devices->screen);
    devices->Touch(damage);
    SendCycle();
  }
  void CatchUpCarol() {
    Batch([&] { host.HandleCatchUpRequest(nullptr, "carol"); });
    Deliver();
  }
};

void FillBand(platform::FakeScreenSource& screen, int top, int height, std::uint32_t seed) {
  for (int y = top; y < top + height; ++y)
    for (int x = 0; x < screen.Width(); ++x)
      screen.Pixel(x, y) = (seed * 0x10307u + x * 0x0501u + y) & 0xFFFFFF;
}

// Moves lines top+1 .. top+height-1 up by one and draws a new last line, as a scrolling window does.
void ScrollBand(platform::FakeScreenSource& screen, int top, int height, std::uint32_t seed) {
  for (int y = top; y + 1 < top + height; ++y)
    for (int x = 0; x < screen.Width(); ++x) screen.Pixel(x, y) = screen.Pixel(x, y + 1);
  FillBand(screen, top + height - 1, 1, seed);
}

struct LagCase {
  const char* name;
  // One change of the screen while carol lags (step counts from 0).
  std::function<void(CatchUpRig&, int step)> change;
  int full_pictures;  // of her two catch-ups, how many must be full pictures
  bool exact_colour;  // whether the pictures show the screen's very pixels
};

TEST(DesktopHostCatchUp, ALaggingViewerIsBroughtToWhatTheOthersShow) {
  const platform::Rect all{0, 0, kWidth, kHeight};
  const std::vector<LagCase> cases = {
      {"a band that changes",
       [](CatchUpRig& rig, int step) {
         rig.Change([&](auto& s) { FillBand(s, 4 + step % 3, 5, 10 + step); }, {0, 4, kWidth, 8});
       },
       0, true},
      {"a small box that moves across the screen",
       [](CatchUpRig& rig, int step) {
         const platform::Rect box{4 + step * 12, 26, 8, 6};
         rig.Change([&](auto& s) { s.Fill(box, 0x102030u * static_cast<std::uint32_t>(step + 1)); }, box);
       },
       0, true},
      {"a window that scrolls",
       [](CatchUpRig& rig, int step) {
         rig.Change([&](auto& s) { ScrollBand(s, 20, 16, 30 + step); }, {0, 20, kWidth, 16});
       },
       0, true},
      {"the screen that changes almost whole",
       [&](CatchUpRig& rig, int step) { rig.Change([&](auto& s) { PaintPattern(s, 50 + step); }, all); }, 2,
       true},
      {"a new screen size",
       [](CatchUpRig& rig, int step) {
         if (step == 1) rig.devices->screen->Resize(kWidth + 16, kHeight - 8);
         rig.Change([&](auto& s) { FillBand(s, 2, 3, 70 + step); }, {0, 0, rig.devices->screen->Width(), 8});
       },
       1, true},
      {"a new palette",
       [](CatchUpRig& rig, int step) {
         if (step == 1) {
           rig.host.SetGColorLimit(ColorLimit::k8bit);
           rig.host.Restart();
         }
         rig.Change([&](auto& s) { FillBand(s, 10, 4, 90 + step); }, {0, 10, kWidth, 4});
       },
       1, false},
  };
  for (const LagCase& c : cases) {
    SCOPED_TRACE(c.name);
    CatchUpRig rig;
    ASSERT_NE(rig.carol.playback.Image(), nullptr);
    // Two rounds: she falls behind, is caught up, keeps up for a while, falls behind again.
    for (int round = 0; round < 2; ++round) {
      const int bottom = rig.devices->screen->Height() - 4;  // the screen may have shrunk
      rig.Change([&](auto& s) { FillBand(s, bottom, 2, 200 + round); },
                 {0, bottom, rig.devices->screen->Width(), 2});
      rig.carol_keeps_up = false;
      // The first update she misses changes a line that nothing after it touches.
      rig.Change([&](auto& s) { FillBand(s, 1, 1, 300 + round); }, {0, 1, rig.devices->screen->Width(), 1});
      for (int step = 0; step < 4; ++step) {
        // The pointer moves too, in updates she misses.
        if (step == 2) rig.devices->pointer->state = {true, 17 + round, 9, 1};
        c.change(rig, step + round * 4);
      }
      rig.CatchUpCarol();
      EXPECT_EQ(rig.carol.full_pictures + rig.carol.catch_ups, round + 1);
      ASSERT_EQ(rig.carol.Pixels(), rig.bob.Pixels());
      if (c.exact_colour) EXPECT_TRUE(ShowsScreen(rig.carol.playback, *rig.devices->screen));
      EXPECT_EQ(rig.carol.playback.CursorX(), 17 + round);
      EXPECT_EQ(rig.carol.playback.CursorY(), 9);
    }
    // The first catch-up after a new size or palette is a full picture; after it, lines again.
    EXPECT_EQ(rig.carol.full_pictures, c.full_pictures);
    EXPECT_EQ(rig.bob.catch_ups + rig.bob.full_pictures, 0);
  }
}

TEST(DesktopHostCatchUp, AViewerThatMissedItsFirstPictureOrLeftGetsAFullPicture) {
  CatchUpRig rig;
  // Restarted capture: nobody was brought up to date by it yet.
  rig.host.Restart();
  rig.Change([&](auto& s) { FillBand(s, 4, 4, 3); }, {0, 4, kWidth, 4});
  rig.carol_keeps_up = false;
  rig.Change([&](auto& s) { FillBand(s, 6, 4, 4); }, {0, 6, kWidth, 4});
  rig.CatchUpCarol();
  EXPECT_EQ(rig.carol.full_pictures, 1);
  EXPECT_TRUE(ShowsScreen(rig.carol.playback, *rig.devices->screen));
  // Gone: asked for no more.
  rig.Batch([&] { rig.host.HandleUserLeftMyGroup(nullptr, kViewingGroup, "carol"); });
  rig.client.Take();
  rig.Batch([&] { rig.host.HandleCatchUpRequest(nullptr, "carol"); });
  for (const ClientCall& call : rig.client.Take()) EXPECT_NE(call.kind, "user");
}

}  // namespace
}  // namespace konvero::desktop::host
