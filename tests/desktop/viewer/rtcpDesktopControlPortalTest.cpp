// The desktop control end to end: a real gateway on loopback, the control on
// one portal client and a small scripted host on another, which admits the
// viewer through "idesk" and "desk" and sends it an encoded picture.
#include <gtest/gtest.h>

#include "tests/desktop/viewer/ScreenPayloadSupport.h"

#include "desktop/viewer/rtcCompress.h"
#include "desktop/viewer/rtcpDesktopControlUI.h"
#include "pack/packed_form.h"
#include "platform/main_thread.h"
#include "portal/client/rtcPortalHttpCli.h"
#include "tests/portal/gateway/GatewayTestSupport.h"

namespace konvero::testing {
namespace {

using namespace std::chrono_literals;

// One byte value throughout makes a picture whose size is what matters, not its content.
std::string Picture(int w, int h) {
  return ScreenPayload(w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 0x40));
}

// Admits whoever asks for the desktop: "idesk", one picture, then "desk".
struct ScriptedHost : TRtcPModule {
  std::atomic<int> left{0};
  // Detaches here, while the overrides below still belong to a live object; once this destructor
  // has finished, a late event would find only the base class.
  ~ScriptedHost() override { setClient(nullptr); }
  void HandleUserData(TRtcConnection* Sender, const std::string& User, const TRtcFunctionInfo& Data) override {
    // An empty "desk" call is the request that the control's Open sends. Joining "idesk" is the
    // first step of the answer.
    if (Data.FunctionName() == "desk" && Data.empty()) Client()->AddUserToMyGroup(Sender, User, "idesk");
  }
  void HandleUserJoinedMyGroup(TRtcConnection* Sender, const std::string& Group, const std::string& User) override {
    if (Group == "idesk") {
      TRtcFunctionInfo first("desk");
      first.setString("init", Picture(16, 8));
      // The order matters. The picture goes to "idesk" while the user is a member, and "desk" is
      // added before "idesk" is removed, so the viewer is never outside both groups and does not
      // take the move for a close.
      Client()->SendToMyGroup(Sender, "idesk", std::move(first));
      Client()->AddUserToMyGroup(Sender, User, "desk");
      Client()->RemoveUserFromMyGroup(Sender, User, "idesk");
    } else if (Group == "desk") {
      SetSubscriberActive(User, true);
    }
  }
  void HandleUserLeftMyGroup(TRtcConnection*, const std::string& Group, const std::string& User) override {
    // Counts a departure only if SetSubscriberActive reports true for it.
    if (Group == "desk" && SetSubscriberActive(User, false)) ++left;
  }
};

class DesktopControlPortalTest : public GatewayTest {
 protected:
  EventLoopDispatcher loop;

  std::unique_ptr<TRtcHttpPortalClient> NewPortalClient(const std::string& user) {
    auto c = std::make_unique<TRtcHttpPortalClient>(&loop, nullptr);
    c->setGateAddr("127.0.0.1");
    c->setGatePort(std::to_string(Port()));
    c->setLoginUserName(user);
    c->LogoutWait = 3000ms;
    c->AutoSyncEvents = true;
    c->setDataEncrypt(16);
    c->setDataForceEncrypt(true);
    // A client error fails the test with its own message, which explains a later timeout in
    // RunUntil.
    c->OnError = [](TAbsPortalClient&, const std::string& m) { ADD_FAILURE() << m; };
    c->OnFatalError = [](TAbsPortalClient&, const std::string& m) { ADD_FAILURE() << m; };
    return c;
  }
  bool RunUntil(const std::function<bool()>& done) { return loop.RunUntil(done, 10s); }
};

TEST_F(DesktopControlPortalTest, ViewerIsAdmittedReceivesThePictureAndLeaves) {
  auto hostClient = NewPortalClient("presenter");
  auto viewerClient = NewPortalClient("viewer");
  ScriptedHost host;
  host.setClient(hostClient.get());
  platform::MemoryClipboard clipboard;
  TableKeyboardMap keyboard;
  TRtcPDesktopControl control(clipboard, keyboard);
  control.setClient(viewerClient.get());
  TRtcPDesktopControlUI ui;
  ui.setUserName("presenter");
  ui.setModule(&control);
  std::atomic<int> opened{0}, closed{0};
  ui.OnOpen = [&](TRtcPDesktopControlUI&) { ++opened; };
  ui.OnClose = [&](TRtcPDesktopControlUI&) { ++closed; };
  // The viewer asks for the desktop only once it hears that the presenter is logged in, so the
  // request cannot go out too early.
  viewerClient->OnUserLoggedIn = [&](TAbsPortalClient&, const std::string& user) {
    if (user == "presenter") control.Open(user);
  };
  hostClient->setUserVisible(true);
  viewerClient->setUserNotify(true);
  hostClient->setActive(true);
  ASSERT_TRUE(RunUntil([&] { return hostClient->LoggedIn(); }));
  viewerClient->setActive(true);

  // Both conditions are needed: the picture is sent before the "desk" group is joined, so having a
  // screen does not yet mean being a subscriber.
  ASSERT_TRUE(RunUntil([&] { return ui.HaveScreen() && control.SubscriberActive("presenter"); }));
  EXPECT_EQ(ui.ScreenWidth(), 16);
  EXPECT_EQ(ui.ScreenHeight(), 8);
  EXPECT_TRUE(control.InControl("presenter"));
  EXPECT_EQ(opened, 1);

  ui.Close();
  // Waits for both ends, since the host notices the departure and the UI its close independently.
  ASSERT_TRUE(RunUntil([&] { return host.left == 1 && closed == 1; }));
  EXPECT_FALSE(control.InControl("presenter"));
  EXPECT_FALSE(ui.Active());

  viewerClient->setActive(false);
  hostClient->setActive(false);
  // Unlinks the UI while opened and closed still exist; declared after ui, they are destroyed
  // before it, and its handlers write to them.
  ui.setModule(nullptr);
}

}  // namespace
}  // namespace konvero::testing
