// The desktop control end to end: a real gateway on loopback, the control on
// one portal client and a small scripted host on another, which admits the
// viewer through "idesk" and "desk" and sends it an encoded picture.
#include <gtest/gtest.h>

#include "codec/image_codec.h"
#include "desktop/viewer/desktop_control_ui.h"
#include "pack/packed_form.h"
#include "platform/main_thread.h"
#include "portal/client/http_portal_client.h"
#include "tests/desktop/viewer/screen_payload_support.h"
#include "tests/portal/gateway/gateway_test_support.h"

namespace konvero::desktop::viewer::testing {
namespace {

using namespace std::chrono_literals;

std::string Picture(int w, int h) {
  return ScreenPayload(w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 0x40));
}

// Admits whoever asks for the desktop: "idesk", one picture, then "desk".
struct ScriptedHost : portal::client::PortalModule {
  std::atomic<int> left{0};
  ~ScriptedHost() override { SetClient(nullptr); }
  void HandleUserData(pack::Connection* sender, const std::string& user,
                      const pack::FunctionCall& data) override {
    if (data.FunctionName() == "desk" && data.empty()) Client()->AddUserToMyGroup(sender, user, "idesk");
  }
  void HandleUserJoinedMyGroup(pack::Connection* sender, const std::string& group,
                               const std::string& user) override {
    if (group == "idesk") {
      pack::FunctionCall first("desk");
      first.SetString("init", Picture(16, 8));
      Client()->SendToMyGroup(sender, "idesk", std::move(first));
      Client()->AddUserToMyGroup(sender, user, "desk");
      Client()->RemoveUserFromMyGroup(sender, user, "idesk");
    } else if (group == "desk") {
      SetSubscriberActive(user, true);
    }
  }
  void HandleUserLeftMyGroup(pack::Connection*, const std::string& group, const std::string& user) override {
    if (group == "desk" && SetSubscriberActive(user, false)) ++left;
  }
};

class DesktopControlPortalTest : public portal::gateway::testing::GatewayTest {
 protected:
  platform::EventLoopDispatcher loop_;

  std::unique_ptr<portal::client::HttpPortalClient> NewPortalClient(const std::string& user) {
    auto c = std::make_unique<portal::client::HttpPortalClient>(&loop_, nullptr);
    c->SetGateAddr("127.0.0.1");
    c->SetGatePort(std::to_string(Port()));
    c->SetLoginUserName(user);
    c->logout_wait = 3000ms;
    c->auto_sync_events = true;
    c->SetDataEncrypt(16);
    c->SetDataForceEncrypt(true);
    c->on_error = [](portal::client::PortalClientBase&, const std::string& m) { ADD_FAILURE() << m; };
    c->on_fatal_error = [](portal::client::PortalClientBase&, const std::string& m) { ADD_FAILURE() << m; };
    return c;
  }
  bool RunUntil(const std::function<bool()>& done) { return loop_.RunUntil(done, 10s); }
};

TEST_F(DesktopControlPortalTest, ViewerIsAdmittedReceivesThePictureAndLeaves) {
  auto host_client = NewPortalClient("presenter");
  auto viewer_client = NewPortalClient("viewer");
  ScriptedHost host;
  host.SetClient(host_client.get());
  platform::MemoryClipboard clipboard;
  TableKeyboardMap keyboard;
  DesktopControl control(clipboard, keyboard);
  control.SetClient(viewer_client.get());
  DesktopControlUI ui;
  ui.SetUserName("presenter");
  ui.SetModule(&control);
  std::atomic<int> opened{0}, closed{0};
  ui.on_open = [&](DesktopControlUI&) { ++opened; };
  ui.on_close = [&](DesktopControlUI&) { ++closed; };
  viewer_client->on_user_logged_in = [&](portal::client::PortalClientBase&, const std::string& user) {
    if (user == "presenter") control.Open(user);
  };
  host_client->SetUserVisible(true);
  viewer_client->SetUserNotify(true);
  host_client->SetActive(true);
  ASSERT_TRUE(RunUntil([&] { return host_client->LoggedIn(); }));
  viewer_client->SetActive(true);

  ASSERT_TRUE(RunUntil([&] { return ui.HaveScreen() && control.SubscriberActive("presenter"); }));
  EXPECT_EQ(ui.ScreenWidth(), 16);
  EXPECT_EQ(ui.ScreenHeight(), 8);
  EXPECT_TRUE(control.InControl("presenter"));
  EXPECT_EQ(opened, 1);

  ui.Close();
  ASSERT_TRUE(RunUntil([&] { return host.left == 1 && closed == 1; }));
  EXPECT_FALSE(control.InControl("presenter"));
  EXPECT_FALSE(ui.Active());

  viewer_client->SetActive(false);
  host_client->SetActive(false);
  ui.SetModule(nullptr);
}

}  // namespace
}  // namespace konvero::desktop::viewer::testing
