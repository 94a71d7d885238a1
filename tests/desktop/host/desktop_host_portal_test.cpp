// The desktop host end to end: a gateway on loopback, the host on a portal client logged in with
// "Host" on, and two viewers on portal clients of their own with a small test module that logs in
// as a control, asks for the desktop and decodes what arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/host/desktop_host.h"
#include "portal/client/http_portal_client.h"
#include "tests/desktop/host/desktop_host_test_support.h"
#include "tests/desktop/host/host_test_support.h"
#include "tests/pack/tcp_relay.h"
#include "tests/portal/gateway/gateway_test_support.h"

namespace konvero::desktop::host {
namespace {

using konvero::testing::FakeDevices;
using konvero::testing::PaintPattern;
using konvero::testing::ShowsScreen;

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

class GuardedDevices final : public platform::DesktopDevices {
 public:
  GuardedDevices(std::shared_ptr<FakeDevices> inner, std::shared_ptr<GuardedScreen> screen)
      : inner_(std::move(inner)), screen_(std::move(screen)) {}
  std::unique_ptr<platform::ScreenSource> OpenScreen() override { return std::make_unique<Source>(screen_); }
  std::unique_ptr<platform::InputInjector> OpenInput() override { return inner_->OpenInput(); }
  std::unique_ptr<platform::PointerSource> OpenPointer() override { return inner_->OpenPointer(); }
  std::unique_ptr<platform::DesktopBackground> OpenBackground() override { return inner_->OpenBackground(); }

 private:
  struct Source final : platform::ScreenSource {
    explicit Source(std::shared_ptr<GuardedScreen> s) : s(std::move(s)) {}
    platform::ScreenInfo Info() override {
      std::lock_guard lock(s->lock);
      return s->fake->Info();
    }
    std::string DesktopName() const override { return "fake"; }
    bool CopyBand(const platform::Rect& a, platform::PixelCode c, std::span<std::uint8_t> o) override {
      std::lock_guard lock(s->lock);
      return s->fake->CopyBand(a, c, o);
    }
    std::shared_ptr<GuardedScreen> s;
  };
  std::shared_ptr<FakeDevices> inner_;
  std::shared_ptr<GuardedScreen> screen_;
};

// The host's portal client, noting every group message the host hands it.
class ObservedHostClient final : public portal::client::HttpPortalClient {
 public:
  ObservedHostClient() : portal::client::HttpPortalClient(nullptr, nullptr) {}
  void SendToMyGroup(pack::Connection* sender, const std::string& group, pack::FunctionCall data) override {
    {
      std::lock_guard lock(lock_);
      std::string line = group;
      for (const auto& f : data.Fields()) line += " " + f.name;
      sent_.push_back(line);
    }
    portal::client::HttpPortalClient::SendToMyGroup(sender, group, std::move(data));
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(lock_);
    return sent_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> sent_;
};

// The host, noting how many access questions had been answered when a batch ended.
class ObservedHost final : public DesktopHost {
 public:
  using DesktopHost::DesktopHost;
  ~ObservedHost() override { SetClient(nullptr); }
  void EndReceive(pack::Connection* sender) override {
    DesktopHost::EndReceive(sender);
    questions_at_batch_end = questions.load();
  }
  std::atomic<int> questions{0}, questions_at_batch_end{0};
};

// A viewer's side, reduced to what the test looks at: the pictures and the replies.
class TestViewer final : public portal::client::PortalModule {
 public:
  ~TestViewer() override { SetClient(nullptr); }
  void HandleStart(pack::Connection*, const pack::Value&) override { started = true; }
  void HandleLeftUsersGroup(pack::Connection*, const std::string& group, const std::string&) override {
    if (pack::SameName(group, group::kViewing)) ++left;
  }
  void HandleUserData(pack::Connection*, const std::string&, const pack::FunctionCall& data) override {
    std::lock_guard lock(lock_);
    if (pack::SameName(data.FunctionName(), msg::kDesk)) {
      if (data.Contains(param::kInit)) {
        ++inits;
        playback.PaintScreen(data.AsString(param::kInit));
      } else if (data.Contains(param::kNext)) {
        if (inits == 0) ++updates_before_picture;
        playback.PaintScreen(data.AsString(param::kNext));
      }
      if (data.Contains(param::kCursor)) playback.PaintCursor(data.AsString(param::kCursor));
    } else if (pack::SameName(data.FunctionName(), msg::kHostParams)) {
      ++replies;
      color_in_reply = data.AsInteger(param::kColor);
    }
  }
  template <class F>
  auto With(F f) {
    std::lock_guard lock(lock_);
    return f(*this);
  }

  std::atomic<bool> started{false};
  std::atomic<int> left{0};  // times the host's watching group ended for this viewer
  // Under lock_:
  viewer::ScreenPlayback playback;
  int inits = 0, updates_before_picture = 0, replies = 0, color_in_reply = -1;

 private:
  std::mutex lock_;
};

class DesktopHostPortalTest : public konvero::portal::gateway::testing::GatewayTest {
 protected:
  void Configure(portal::client::HttpPortalClient& c, const std::string& user) {
    c.SetGateAddr("127.0.0.1");
    c.SetGatePort(std::to_string(Port()));
    c.SetLoginUserName(user);
    c.SetDataEncrypt(16);
    c.SetDataForceEncrypt(true);
    c.logout_wait = std::chrono::milliseconds(3000);
  }

  std::shared_ptr<FakeDevices> fake_ = std::make_shared<FakeDevices>(40, 20);
  std::shared_ptr<GuardedScreen> screen_ = Guard(fake_->screen);

  static std::shared_ptr<GuardedScreen> Guard(std::shared_ptr<platform::FakeScreenSource> fake_screen) {
    auto guarded = std::make_shared<GuardedScreen>();
    guarded->fake = std::move(fake_screen);
    return guarded;
  }

  void Paint(std::uint32_t seed) {
    std::lock_guard lock(screen_->lock);
    PaintPattern(*fake_->screen, seed);
  }
  ::testing::AssertionResult Shows(TestViewer& viewer) {
    std::lock_guard lock(screen_->lock);
    return viewer.With([&](TestViewer& v) { return ShowsScreen(v.playback, *fake_->screen); });
  }
};

TEST_F(DesktopHostPortalTest, TwoViewersShareOneFullPictureGetUpdatesAndControlOnlyWithTheRight) {
  Paint(1);
  ObservedHostClient host_client;
  Configure(host_client, "host");
  host_client.SetUserVisible(true);
  // Only ann, a super user, may control.
  host_client.SetGSuperUsers({"ann"});
  portal::client::HttpPortalClient ann_client(nullptr, nullptr), bob_client(nullptr, nullptr);
  Configure(ann_client, "ann");
  Configure(bob_client, "bob");
  ann_client.SetUserNotify(true);
  bob_client.SetUserNotify(true);

  ObservedHost host(std::make_shared<GuardedDevices>(fake_, screen_));
  host.SetGColorLimit(ColorLimit::k32bit);
  host.SetGFrameRate(FrameRate::k20);
  host.SetGAllowControl(false);
  host.SetOnQueryAccess(
      [&host](portal::client::PortalModule&, const std::string&, bool&) { ++host.questions; });
  host.SetClient(&host_client);
  TestViewer ann, bob;
  ann.SetClient(&ann_client);
  bob.SetClient(&bob_client);

  host_client.SetActive(true);
  ASSERT_TRUE(WaitFor([&] { return host.HasCapture(); }));
  ann_client.SetActive(true);
  bob_client.SetActive(true);
  ASSERT_TRUE(WaitFor([&] { return ann.started && bob.started; }));

  // Both requests are answered before the host's batch leaves, so both newcomers join "idesk"
  // in one batch of the gateway and the host sees them in one receive.
  host_client.LockSender();
  ann_client.SendToUser(nullptr, "host", pack::FunctionCall("desk"));
  bob_client.SendToUser(nullptr, "host", pack::FunctionCall("desk"));
  ASSERT_TRUE(WaitFor([&] { return host.questions_at_batch_end == 2; }));
  host_client.UnLockSender(nullptr);

  ASSERT_TRUE(WaitFor([&] { return host.ActiveSubscriberCount() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return Shows(ann) && Shows(bob); }))
      << Shows(ann).message() << Shows(bob).message();
  Paint(99);
  ASSERT_TRUE(WaitFor([&] { return Shows(ann) && Shows(bob); }))
      << Shows(ann).message() << Shows(bob).message();
  for (TestViewer* v : {&ann, &bob}) {
    EXPECT_EQ(v->With([](TestViewer& t) { return t.inits; }), 1);
    EXPECT_EQ(v->With([](TestViewer& t) { return t.updates_before_picture; }), 0);
  }
  int full_pictures = 0;
  for (const std::string& line : host_client.Sent()) {
    if (line.rfind("idesk ", 0) == 0) {
      ++full_pictures;
      EXPECT_EQ(line, "idesk init cur");
    } else {
      EXPECT_EQ(line.rfind("desk ", 0), 0u) << line;
      EXPECT_EQ(line.find("init"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(full_pictures, 1);

  // bob may watch but not control: his input, wallpaper key and settings change nothing. The
  // "gethostparams" after them shows when the host has handled them all.
  const auto send_control = [](portal::client::HttpPortalClient& c) {
    pack::FunctionCall down("mouse");
    down.SetInteger("d", 1);
    down.SetInteger("x", 5);
    down.SetInteger("y", 6);
    c.SendToUser(nullptr, "host", std::move(down));
    pack::FunctionCall key("key");
    key.SetInteger("d", 65);
    c.SendToUser(nullptr, "host", std::move(key));
    pack::FunctionCall wallpaper("key");
    wallpaper.SetString("s", "HDESK");
    c.SendToUser(nullptr, "host", std::move(wallpaper));
    pack::FunctionCall settings("chgdesk");
    settings.SetInteger("color", Ordinal(ColorLimit::k16bit));
    c.SendToUser(nullptr, "host", std::move(settings));
    c.SendToUser(nullptr, "host", pack::FunctionCall("gethostparams"));
  };
  send_control(bob_client);
  ASSERT_TRUE(WaitFor([&] { return bob.With([](TestViewer& t) { return t.replies; }) == 1; }));
  EXPECT_TRUE(fake_->events->empty()) << fake_->events->front();
  EXPECT_EQ(fake_->background->changes, 0);
  EXPECT_EQ(host.GColorLimit(), ColorLimit::k32bit);
  EXPECT_EQ(bob.With([](TestViewer& t) { return t.color_in_reply; }), Ordinal(ColorLimit::k32bit));

  send_control(ann_client);
  ASSERT_TRUE(WaitFor([&] { return ann.With([](TestViewer& t) { return t.replies; }) == 1; }));
  const std::vector<std::string> input = *fake_->events;
  EXPECT_NE(std::find(input.begin(), input.end(), "button 0 down"), input.end());
  EXPECT_NE(std::find(input.begin(), input.end(), "down 65"), input.end());
  EXPECT_EQ(fake_->background->changes, 1);
  EXPECT_EQ(host.GColorLimit(), ColorLimit::k16bit);
  EXPECT_EQ(ann.With([](TestViewer& t) { return t.color_in_reply; }), Ordinal(ColorLimit::k16bit));

  host_client.SetActive(false);
  ann_client.SetActive(false);
  bob_client.SetActive(false);
}

// ---------------------------------------------------------------- a host that reconnects

// The host logs in through a relay that can cut its connections or refuse new ones; ann watches
// on a connection of her own.
class ReconnectingHostTest : public DesktopHostPortalTest {
 protected:
  void SetUp() override {
    DesktopHostPortalTest::SetUp();
    relay_ = std::make_unique<pack::testing::TcpRelay>(Port());
    Configure(host_client_, "host");
    host_client_.SetGatePort(std::to_string(relay_->Port()));
    host_client_.SetUserVisible(true);
    host_client_.SetKeepConnected(true);
    host_client_.on_log_in = [this](portal::client::PortalClientBase&) { ++logins_; };
    host_client_.on_connection_lost = [this](portal::client::PortalClientBase&) { ++losses_; };
    host_client_.on_connection_back = [this](portal::client::PortalClientBase&) { ++returns_; };
    host_client_.on_status_get = host_client_.on_status_put =
        [this](portal::client::PortalClientBase&, portal::client::HttpConnectionStatus status) {
          if (status == portal::client::HttpConnectionStatus::kError) ++connection_errors_;
        };
    host_.SetGColorLimit(ColorLimit::k32bit);
    host_.SetGAllowControl(false);
    host_.SetClient(&host_client_);
    Paint(1);
    host_client_.SetActive(true);
    ASSERT_TRUE(WaitFor([&] { return host_.HasCapture(); }));
  }
  void TearDown() override {
    host_client_.SetActive(false);
    for (auto& [client, viewer] : viewers_) client->SetActive(false);
    host_.SetClient(nullptr);
    viewers_.clear();
    relay_.reset();
    DesktopHostPortalTest::TearDown();
  }

  // A viewer that logs in directly and is admitted: it shows the screen.
  TestViewer& Join(const std::string& name) {
    auto client = std::make_unique<portal::client::HttpPortalClient>(nullptr, nullptr);
    auto viewer = std::make_unique<TestViewer>();
    Configure(*client, name);
    client->SetUserNotify(true);
    viewer->SetClient(client.get());
    client->SetActive(true);
    EXPECT_TRUE(WaitFor([&] { return viewer->started.load(); }));
    client->SendToUser(nullptr, "host", pack::FunctionCall("desk"));
    EXPECT_TRUE(WaitFor([&] { return Shows(*viewer); })) << Shows(*viewer).message();
    TestViewer& joined = *viewer;
    viewers_.emplace_back(std::move(client), std::move(viewer));
    return joined;
  }
  static int Inits(TestViewer& v) {
    return v.With([](TestViewer& t) { return t.inits; });
  }

  portal::client::HttpPortalClient host_client_{nullptr, nullptr};
  DesktopHost host_{std::make_shared<GuardedDevices>(fake_, screen_)};
  std::unique_ptr<pack::testing::TcpRelay> relay_;
  std::vector<std::pair<std::unique_ptr<portal::client::HttpPortalClient>, std::unique_ptr<TestViewer>>>
      viewers_;
  std::atomic<int> logins_{0}, losses_{0}, returns_{0}, connection_errors_{0};
};

TEST_F(ReconnectingHostTest, CutConnectionsAreMadeAgainInTheSameLoginAndTheViewerGetsTheScreenAgain) {
  // Here the gateway keeps a session whose connection was lost long enough for any machine load:
  // what is tested is that the host comes back in it.
  gateway_.server_module().lost_peer_keep_alive = 30;
  struct Break {
    const char* what;
    std::function<void()> cut;
  };
  const Break breaks[] = {
      {"every connection reset", [&] { relay_->CutAll(); }},
      {"every connection reset, and the gateway unreachable for a few connects",
       [&] {
         const int errors = connection_errors_;
         relay_->Unreachable();
         // Reconnecting, and refused at least twice (after the back-off's first waits).
         EXPECT_TRUE(WaitFor([&] { return connection_errors_ >= errors + 2; }));
         relay_->Reachable();
       }},
  };
  TestViewer& ann = Join("ann");
  const std::string login_time = gateway_.UserInfos()["host"].AsRecord().AsText("LoginTime");
  const std::string login_id = host_client_.LoginID();
  std::uint32_t seed = 10;
  int breaks_done = 0;
  for (const Break& b : breaks) {
    SCOPED_TRACE(b.what);
    const int inits = Inits(ann), accepted = relay_->Accepted();
    b.cut();
    ++breaks_done;
    // (The two connections may break one after the other: a loss each time, each one ended.)
    ASSERT_TRUE(WaitFor([&] {
      return losses_ >= breaks_done && returns_ == losses_ && !host_client_.Reconnecting() &&
             relay_->Accepted() > accepted;
    })) << losses_
        << " losses, " << returns_ << " returns";
    // The viewer got the screen as it is now, and follows it again.
    ASSERT_TRUE(WaitFor([&] { return Inits(ann) > inits; }));
    Paint(++seed);
    ASSERT_TRUE(WaitFor([&] { return Shows(ann); })) << Shows(ann).message();
  }
  // One login throughout: the viewer never saw the host leave, and the host still serves her.
  EXPECT_EQ(logins_, 1);
  EXPECT_EQ(ann.left, 0);
  EXPECT_EQ(host_.ActiveSubscriberCount(), 1);
  EXPECT_EQ(host_client_.LoginID(), login_id);
  EXPECT_EQ(gateway_.UserInfos()["host"].AsRecord().AsText("LoginTime"), login_time);
}

TEST_F(ReconnectingHostTest, ALoginTheGatewayEndedIsMadeAgainAndViewersCanJoinAgain) {
  TestViewer& ann = Join("ann");
  // As when the host's session lapsed: the gateway ends the login, and its groups with it.
  ASSERT_TRUE(gateway_.UserLogOut(nullptr, "host", "", true));
  ASSERT_TRUE(WaitFor([&] { return logins_ == 2 && host_client_.LoggedIn() && host_.HasCapture(); }));
  EXPECT_TRUE(WaitFor([&] { return ann.left > 0; }));
  EXPECT_EQ(host_.ActiveSubscriberCount(), 0);
  Paint(7);
  TestViewer& bob = Join("bob");
  Paint(8);
  EXPECT_TRUE(WaitFor([&] { return Shows(bob); })) << Shows(bob).message();
}

// The group's rows take the compression every member reads: zstd while only viewers that read it
// watch, zlib from the moment a viewer that reads only zlib joins (as an older program would;
// such a client refuses zstd rows, so a single one would leave its picture behind), zstd again
// once it left. Both viewers see the screen exactly throughout.
TEST_F(DesktopHostPortalTest, AViewerThatReadsOnlyZlibSeesThePictureBesideOneThatReadsZstd) {
  Paint(1);
  portal::client::HttpPortalClient host_client(nullptr, nullptr), ann_client(nullptr, nullptr),
      old_client(nullptr, nullptr);
  Configure(host_client, "host");
  Configure(ann_client, "ann");
  Configure(old_client, "old");
  host_client.SetUserVisible(true);
  ann_client.SetUserNotify(true);
  old_client.SetUserNotify(true);
  old_client.zstd_rows = false;  // reads and sends zlib rows only

  DesktopHost host(std::make_shared<GuardedDevices>(fake_, screen_));
  host.SetGColorLimit(ColorLimit::k32bit);
  host.SetGFrameRate(FrameRate::k20);
  host.SetClient(&host_client);
  TestViewer ann, old;
  ann.SetClient(&ann_client);
  old.SetClient(&old_client);

  host_client.SetActive(true);
  ASSERT_TRUE(WaitFor([&] { return host.HasCapture(); }));
  ann_client.SetActive(true);
  // Once ann knows the host's login fields, its rows to the host are zstd too.
  ASSERT_TRUE(WaitFor([&] { return ann.started.load() && ann_client.UserInfos().Contains("host"); }));
  ann_client.SendToUser(nullptr, "host", pack::FunctionCall("desk"));
  ASSERT_TRUE(WaitFor([&] { return Shows(ann); })) << Shows(ann).message();
  Paint(2);
  ASSERT_TRUE(WaitFor([&] { return Shows(ann); })) << Shows(ann).message();
  EXPECT_GT(ann_client.ZstdRowsReceived(), 0u);
  EXPECT_GT(host_client.ZstdRowsReceived(), 0u);  // ann's own rows to the host

  old_client.SetActive(true);
  ASSERT_TRUE(WaitFor([&] { return old.started.load(); }));
  old_client.SendToUser(nullptr, "host", pack::FunctionCall("desk"));
  ASSERT_TRUE(WaitFor([&] { return host.ActiveSubscriberCount() == 2 && Shows(old); }))
      << Shows(old).message();
  // Once a change made after the join has reached ann, every row still on its way is zlib.
  Paint(3);
  ASSERT_TRUE(WaitFor([&] { return Shows(ann) && Shows(old); }))
      << Shows(ann).message() << Shows(old).message();
  const std::uint64_t ann_zstd_rows = ann_client.ZstdRowsReceived();
  for (std::uint32_t seed : {4u, 5u}) {
    Paint(seed);
    ASSERT_TRUE(WaitFor([&] { return Shows(ann) && Shows(old); }))
        << Shows(ann).message() << Shows(old).message();
  }
  EXPECT_EQ(ann_client.ZstdRowsReceived(), ann_zstd_rows);
  EXPECT_EQ(old_client.ZstdRowsReceived(), 0u);
  EXPECT_EQ(old.With([](TestViewer& t) { return t.inits; }), 1);

  old_client.SetActive(false);
  ASSERT_TRUE(WaitFor([&] { return host.ActiveSubscriberCount() == 1; }));
  Paint(6);
  ASSERT_TRUE(WaitFor([&] { return Shows(ann) && ann_client.ZstdRowsReceived() > ann_zstd_rows; }))
      << Shows(ann).message();

  host_client.SetActive(false);
  ann_client.SetActive(false);
}

}  // namespace
}  // namespace konvero::desktop::host
