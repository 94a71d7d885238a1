// The desktop host end to end: a gateway on loopback, the host on a portal client logged in with
// "Host" on, and two viewers on portal clients of their own with a small test module that logs in
// as a control, asks for the desktop and decodes what arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/host/rtcpDesktopHost.h"
#include "portal/client/rtcPortalHttpCli.h"
#include "tests/desktop/host/DesktopHostTestSupport.h"
#include "tests/desktop/host/HostTestSupport.h"
#include "tests/portal/gateway/GatewayTestSupport.h"

namespace konvero::desktop {
namespace {

using konvero::testing::FakeDevices;
using konvero::testing::PaintPattern;
using konvero::testing::ShowsScreen;

// Polls every 5 ms on the calling thread. The condition is tested before the deadline, so one that
// already holds returns at once. On timeout the result is false and the caller decides how to
// fail.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The fake screen behind a lock, so that the test can paint while the encoder reads.
struct GuardedScreen {
  std::mutex lock;  // guards every use of `fake`
  std::shared_ptr<platform::FakeScreenSource> fake;
};

// Wraps just the screen. Input, pointer and background come straight from the inner devices, so
// the test finds their effects in FakeDevices.
class GuardedDevices final : public platform::DesktopDevices {
 public:
  GuardedDevices(std::shared_ptr<FakeDevices> inner, std::shared_ptr<GuardedScreen> screen)
      : inner_(std::move(inner)), screen_(std::move(screen)) {}
  // Each opened source shares the same guarded screen, so a source opened later reads the same
  // pixels.
  std::unique_ptr<platform::ScreenSource> OpenScreen() override { return std::make_unique<Source>(screen_); }
  std::unique_ptr<platform::InputInjector> OpenInput() override { return inner_->OpenInput(); }
  std::unique_ptr<platform::PointerSource> OpenPointer() override { return inner_->OpenPointer(); }
  std::unique_ptr<platform::DesktopBackground> OpenBackground() override { return inner_->OpenBackground(); }

 private:
  struct Source final : platform::ScreenSource {
    explicit Source(std::shared_ptr<GuardedScreen> s) : s_(std::move(s)) {}
    platform::ScreenInfo Info() override {
      std::lock_guard lock(s_->lock);
      return s_->fake->Info();
    }
    std::string DesktopName() const override { return "fake"; }
    bool CopyBand(const platform::ScreenRect& a, platform::PixelCode c, std::span<std::uint8_t> o) override {
      // The lock covers one band and not a whole picture, so a Paint can fall between two bands.
      // The test therefore polls until a viewer matches the screen.
      std::lock_guard lock(s_->lock);
      return s_->fake->CopyBand(a, c, o);
    }
    std::shared_ptr<GuardedScreen> s_;
  };
  std::shared_ptr<FakeDevices> inner_;
  std::shared_ptr<GuardedScreen> screen_;
};

// The host's portal client, noting every group message the host hands it.
class ObservedHostClient final : public TRtcHttpPortalClient {
 public:
  ObservedHostClient() : TRtcHttpPortalClient(nullptr, nullptr) {}
  void SendToMyGroup(TRtcConnection* Sender, const std::string& Group, TRtcFunctionInfo Data) override {
    {
      // The note is taken before the call below, which moves Data away. The inner block lets go of
      // the lock first, so it is not held while the base class sends. A line is the group and then
      // the field names, such as "idesk init cur".
      std::lock_guard lock(lock_);
      std::string line = Group;
      for (const auto& f : Data.fields()) line += " " + f.name;
      sent_.push_back(line);
    }
    TRtcHttpPortalClient::SendToMyGroup(Sender, Group, std::move(Data));
  }
  std::vector<std::string> Sent() {
    // Returns a copy, so the caller can walk the list while the host goes on sending.
    std::lock_guard lock(lock_);
    return sent_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> sent_;
};

// The host, noting how many access questions had been answered when a batch ended.
class ObservedHost final : public TRtcPDesktopHost {
 public:
  using TRtcPDesktopHost::TRtcPDesktopHost;
  // Detaches from the client while this class is still whole. Left to the base destructor, a late
  // call could no longer reach the override below.
  ~ObservedHost() override { setClient(nullptr); }
  void EndReceive(TRtcConnection* Sender) override {
    TRtcPDesktopHost::EndReceive(Sender);
    // Taken after the base class has finished the batch. A value of 2 therefore means that both
    // questions were answered and the batch holding the later one has ended, which the bare
    // counter cannot show.
    questionsAtBatchEnd = questions.load();
  }
  std::atomic<int> questions{0}, questionsAtBatchEnd{0};
};

// A viewer's side, reduced to what the test looks at: the pictures and the replies.
class TestViewer final : public TRtcPModule {
 public:
  ~TestViewer() override { setClient(nullptr); }
  void HandleStart(TRtcConnection*, const TRtcValue&) override { started = true; }
  void HandleUserData(TRtcConnection*, const std::string&, const TRtcFunctionInfo& Data) override {
    // Messages come in while the test thread reads the same fields through With, so the whole
    // handler runs under the lock.
    std::lock_guard lock(lock_);
    if (SameName(Data.FunctionName(), msg::kDesk)) {
      if (Data.contains(param::kInit)) {
        ++inits;
        playback.PaintScreen(Data.asString(param::kInit));
      } else if (Data.contains(param::kNext)) {
        // An update is of use only on top of a full picture. One that comes before the first
        // "init" is counted here, and the test expects none.
        if (inits == 0) ++updatesBeforePicture;
        playback.PaintScreen(Data.asString(param::kNext));
      }
      if (Data.contains(param::kCursor)) playback.PaintCursor(Data.asString(param::kCursor));
    } else if (SameName(Data.FunctionName(), msg::kHostParams)) {
      ++replies;
      colorInReply = Data.asInteger(param::kColor);
    }
  }
  template <class F>
  auto With(F f) {
    // The plain auto return type drops references, so a result leaves the lock as a copy. The
    // callback must not call With again, as the mutex is not recursive.
    std::lock_guard lock(lock_);
    return f(*this);
  }

  // Set without the lock and polled by the test thread, hence atomic.
  std::atomic<bool> started{false};
  // Under lock_:
  TRtcScreenPlayback playback;
  // The -1 stands until a reply has come, so it cannot be taken for a colour setting the host
  // sent.
  int inits = 0, updatesBeforePicture = 0, replies = 0, colorInReply = -1;

 private:
  std::mutex lock_;
};

class DesktopHostPortalTest : public konvero::testing::GatewayTest {
 protected:
  void Configure(TRtcHttpPortalClient& c, const std::string& user) {
    c.setGateAddr("127.0.0.1");
    // The port comes from the fixture's running gateway, so it has to be read at run time.
    c.setGatePort(std::to_string(Port()));
    c.setLoginUserName(user);
    c.setDataEncrypt(16);
    c.setDataForceEncrypt(true);
    c.LogoutWait = std::chrono::milliseconds(3000);
  }

  std::shared_ptr<FakeDevices> fake = std::make_shared<FakeDevices>(40, 20);
  // Must stay below `fake`, since members are initialised in order and this one reads
  // fake->screen. Both then hold the same screen, so what Paint draws is what the host reads.
  std::shared_ptr<GuardedScreen> screen = Guard(fake->screen);

  static std::shared_ptr<GuardedScreen> Guard(std::shared_ptr<platform::FakeScreenSource> fakeScreen) {
    auto guarded = std::make_shared<GuardedScreen>();
    guarded->fake = std::move(fakeScreen);
    return guarded;
  }

  void Paint(std::uint32_t seed) {
    std::lock_guard lock(screen->lock);
    PaintPattern(*fake->screen, seed);
  }
  ::testing::AssertionResult Shows(TestViewer& viewer) {
    // Takes the screen lock first and the viewer's lock inside With. Code that needs both must
    // keep this order, or two threads could block each other.
    std::lock_guard lock(screen->lock);
    return viewer.With([&](TestViewer& v) { return ShowsScreen(v.playback, *fake->screen); });
  }
};

TEST_F(DesktopHostPortalTest, TwoViewersShareOneFullPictureGetUpdatesAndControlOnlyWithTheRight) {
  Paint(1);
  ObservedHostClient hostClient;
  Configure(hostClient, "host");
  hostClient.setUserVisible(true);
  // Only ann, a super user, may control.
  hostClient.setGSuperUsers({"ann"});
  TRtcHttpPortalClient annClient(nullptr, nullptr), bobClient(nullptr, nullptr);
  Configure(annClient, "ann");
  Configure(bobClient, "bob");
  annClient.setUserNotify(true);
  bobClient.setUserNotify(true);

  // Declared after its client and so destroyed before it, which lets the destructor detach from a
  // client that still exists. The same holds for the two viewers below.
  ObservedHost host(std::make_shared<GuardedDevices>(fake, screen));
  host.setGColorLimit(rdColor32bit);
  host.setGFrameRate(rdFrames20);
  host.setGAllowControl(false);
  // The handler counts the question and leaves the answer as it was handed in.
  host.setOnQueryAccess([&host](TRtcPModule&, const std::string&, bool&) { ++host.questions; });
  host.setClient(&hostClient);
  TestViewer ann, bob;
  ann.setClient(&annClient);
  bob.setClient(&bobClient);

  hostClient.setActive(true);
  // The viewers log in only after the capture exists, so their requests meet a host that can serve
  // them.
  ASSERT_TRUE(WaitFor([&] { return host.HasCapture(); }));
  annClient.setActive(true);
  bobClient.setActive(true);
  ASSERT_TRUE(WaitFor([&] { return ann.started && bob.started; }));

  // Both requests are answered before the host's batch leaves, so both newcomers join "idesk"
  // in one batch of the gateway and the host sees them in one receive.
  hostClient.LockSender();
  annClient.SendToUser(nullptr, "host", TRtcFunctionInfo("desk"));
  bobClient.SendToUser(nullptr, "host", TRtcFunctionInfo("desk"));
  // While the sender is locked the host's answers wait. Unlocking before both questions are
  // answered could split the joins over two batches, and the count of one full picture below would
  // no longer be certain.
  ASSERT_TRUE(WaitFor([&] { return host.questionsAtBatchEnd == 2; }));
  hostClient.UnLockSender(nullptr);

  ASSERT_TRUE(WaitFor([&] { return host.ActiveSubscriberCount() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return Shows(ann) && Shows(bob); }))
      << Shows(ann).message() << Shows(bob).message();
  Paint(99);
  // Each viewer must end with exactly one "init", as checked next, so the second pattern can have
  // reached it only through updates.
  ASSERT_TRUE(WaitFor([&] { return Shows(ann) && Shows(bob); }))
      << Shows(ann).message() << Shows(bob).message();
  for (TestViewer* v : {&ann, &bob}) {
    EXPECT_EQ(v->With([](TestViewer& t) { return t.inits; }), 1);
    EXPECT_EQ(v->With([](TestViewer& t) { return t.updatesBeforePicture; }), 0);
  }
  int fullPictures = 0;
  for (const std::string& line : hostClient.Sent()) {
    // rfind with position 0 is a test for a prefix. The space after the group name keeps longer
    // names from matching.
    if (line.rfind("idesk ", 0) == 0) {
      ++fullPictures;
      EXPECT_EQ(line, "idesk init cur");
    } else {
      EXPECT_EQ(line.rfind("desk ", 0), 0u) << line;
      EXPECT_EQ(line.find("init"), std::string::npos) << line;
    }
  }
  // Two newcomers and one full picture: it was sent to the group once and not once for each
  // viewer.
  EXPECT_EQ(fullPictures, 1);

  // bob may watch but not control: his input, wallpaper key and settings change nothing. The
  // "gethostparams" after them shows when the host has handled them all.
  const auto sendControl = [](TRtcHttpPortalClient& c) {
    TRtcFunctionInfo down("mouse");
    // The host's "d" of 1 comes out as "button 0 down" in the device events when ann sends it.
    down.setInteger("d", 1);
    down.setInteger("x", 5);
    down.setInteger("y", 6);
    c.SendToUser(nullptr, "host", std::move(down));
    TRtcFunctionInfo key("key");
    key.setInteger("d", 65);
    c.SendToUser(nullptr, "host", std::move(key));
    TRtcFunctionInfo wallpaper("key");
    wallpaper.setString("s", "HDESK");
    c.SendToUser(nullptr, "host", std::move(wallpaper));
    TRtcFunctionInfo settings("chgdesk");
    settings.setInteger("color", rdColor16bit);
    c.SendToUser(nullptr, "host", std::move(settings));
    c.SendToUser(nullptr, "host", TRtcFunctionInfo("gethostparams"));
  };
  sendControl(bobClient);
  ASSERT_TRUE(WaitFor([&] { return bob.With([](TestViewer& t) { return t.replies; }) == 1; }));
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(fake->events->empty()) << fake->events->front();
  EXPECT_EQ(fake->background->changes, 0);
  EXPECT_EQ(host.GColorLimit(), rdColor32bit);
  // The reply must agree with the host's own setting: bob's request for 16 bit colour left both at
  // 32 bit.
  EXPECT_EQ(bob.With([](TestViewer& t) { return t.colorInReply; }), rdColor32bit);

  sendControl(annClient);
  ASSERT_TRUE(WaitFor([&] { return ann.With([](TestViewer& t) { return t.replies; }) == 1; }));
  const std::vector<std::string> input = *fake->events;
  // Looks for the two events anywhere in the list, since a press may bring pointer moves with it.
  EXPECT_NE(std::find(input.begin(), input.end(), "button 0 down"), input.end());
  EXPECT_NE(std::find(input.begin(), input.end(), "down 65"), input.end());
  // A count of 1 after both viewers sent the wallpaper key shows that ann's alone took effect.
  EXPECT_EQ(fake->background->changes, 1);
  EXPECT_EQ(host.GColorLimit(), rdColor16bit);
  EXPECT_EQ(ann.With([](TestViewer& t) { return t.colorInReply; }), rdColor16bit);

  hostClient.setActive(false);
  annClient.setActive(false);
  bobClient.setActive(false);
}

}  // namespace
}  // namespace konvero::desktop
