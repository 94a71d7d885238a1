// The desktop control module against a recording client: key rules, the
// clipboard, admission, data routing, "chgdesk" batching and the UI registry.
#include "desktop/viewer/rtcpDesktopControl.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "desktop/host/rtcScrUtils.h"
#include "tests/desktop/viewer/ControlTestSupport.h"

namespace konvero::testing {
namespace {

using namespace desktop;

// Records every notification as text.
class RecordingUI : public TRtcAbsPDesktopControlUI {
 public:
  // Unlinks in this destructor, not in the base class, so that no notification arrives after the
  // lock and the list are gone.
  ~RecordingUI() override { setModule(nullptr); }
  // Returns a copy made under the lock, because a data call may be adding entries on another
  // thread.
  std::vector<std::string> Seen() {
    std::lock_guard lock(lock_);
    return seen_;
  }
  void Note(std::string s) {
    std::lock_guard lock(lock_);
    seen_.push_back(std::move(s));
  }
  // While set, DoData waits until Release().
  void HoldData() { hold_ = true; }
  // Returns once a DoData call has recorded its data and is waiting. The predicate is a flag, so a
  // notification sent before the wait began is not missed.
  void WaitUntilHeld() {
    std::unique_lock lock(lock_);
    cv_.wait(lock, [&] { return inData_; });
  }
  void Release() {
    std::lock_guard lock(lock_);
    hold_ = false;
    cv_.notify_all();
  }

  void DoLogOut(TRtcConnection* Sender) override { Note(Sender ? "LogOut" : "LogOut:none"); }
  void DoError(TRtcConnection*) override { Note("Error"); }
  void DoOpen(TRtcConnection*) override { Note("Open"); }
  void DoClose(TRtcConnection*) override { Note("Close"); }
  // Copies both views into text, since a string_view does not own its bytes. While held, the wait
  // gives up lock_, so the test thread can still call Seen or Release. When nothing holds it, the
  // wait returns at once and inData_ is reset under the same lock, so no other thread sees it set.
  void DoData(TRtcConnection*, std::string_view screen, std::string_view cursor) override {
    std::unique_lock lock(lock_);
    seen_.push_back("Data:" + std::string(screen) + "|" + std::string(cursor));
    inData_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    inData_ = false;
  }
  void DoCommand(unsigned) override {}
  void BringToFront() override { Note("Front"); }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  bool hold_ = false, inData_ = false;
};

class DesktopControlTest : public ::testing::Test {
 protected:
  // The clipboard, keyboard and client are declared before control, so they outlive it.
  platform::MemoryClipboard clipboard;
  TableKeyboardMap keyboard;
  RecordingClient client;
  TRtcPDesktopControl control{clipboard, keyboard};

  void SetUp() override { control.setClient(&client); }
  void TearDown() override { control.setClient(nullptr); }

  // Puts the recipient in front of the call's text, so a message to the wrong user fails the
  // comparison too.
  std::vector<std::string> SentTexts() {
    std::vector<std::string> out;
    for (auto& m : client.Sent()) out.push_back(m.to + ": " + Describe(m.call));
    return out;
  }
  // Replays the steps of an admission as the host's groups report them: into "idesk", on to
  // "desk", then out of "idesk". Afterwards the host counts as open and its data is accepted.
  void Admit(const std::string& host) {
    control.HandleJoinedUsersGroup(nullptr, "idesk", host);
    control.HandleJoinedUsersGroup(nullptr, "desk", host);
    control.HandleLeftUsersGroup(nullptr, "idesk", host);
  }
  static TRtcFunctionInfo Desk(std::initializer_list<std::pair<const char*, std::string>> params) {
    TRtcFunctionInfo f("desk");
    for (auto& [name, value] : params) f.setString(name, value);
    return f;
  }
};

TEST_F(DesktopControlTest, KeyRules) {
  struct Step {
    bool down;
    uint16_t key;
    TShiftState shift;
    const char* expect;  // "" = nothing sent
  };
  struct Case {
    const char* name;
    // With this set, a key that yields a character goes out once as p= with the character, and its
    // release is silent. Keypad 0x61 yields none in the table, so it falls back to separate d= and
    // u= messages.
    bool mapKeys;
    std::vector<Step> steps;
  };
  const TShiftState S = ssShift, A = ssAlt, C = ssCtrl;
  // Keys are Windows virtual-key codes: 14 Caps Lock, 90 Num Lock, 2D Insert, 2E Delete, 5B and 5C
  // the left and right Win keys. Steps of a case build on each other. Shift+Win is silent when
  // pressed; an E that follows goes out as lw=45, and the releases of both keys are then silent.
  // If nothing follows, the release of Win itself sends s=WIN.
  std::vector<Case> cases = {
      {"lock keys with MapKeys", true, {{true, 0x14, 0, ""}, {false, 0x14, 0, ""}, {true, 0x90, 0, ""}}},
      {"lock keys without MapKeys", false, {{true, 0x14, 0, "key d=14 scan=7"}, {false, 0x90, 0, "key u=90 scan=7"}}},
      {"Alt+Tab is the local system's", false, {{true, 0x09, A, ""}, {false, 0x09, A, ""}}},
      {"Ctrl+Alt+Ins/Del", false, {{true, 0x2E, C | A, "key s=CAD"}, {true, 0x2D, C | A, "key s=CAD"},
                                   {false, 0x2E, C | A, ""}}},
      {"Ctrl+Alt+C", false, {{true, 0x43, C | A, "key s=COPY"}, {false, 0x43, C | A, "key u=43 scan=7"}}},
      {"Alt+Win", false, {{true, 0x5B, A, "key s=AT"}, {true, 0x5C, A | S, "key s=SAT"},
                          {true, 0x5B, A | C, "key s=CAT"}, {true, 0x5C, A | C | S, "key s=SCAT"},
                          {false, 0x5B, A, ""}}},
      {"Ctrl+Win", false, {{true, 0x5B, C, "key s=HDESK"}, {true, 0x5B, C | S, "key s=SDESK"}}},
      {"Win without Shift sends nothing", false, {{true, 0x5B, 0, ""}, {false, 0x5B, 0, ""},
                                                  {true, 0x45, 0, "key d=45 scan=7"}}},
      {"Shift+Win then E", false, {{true, 0x5B, S, ""}, {true, 0x45, 0, "key lw=45"}, {false, 0x45, 0, ""},
                                   {false, 0x5B, 0, ""}, {true, 0x45, 0, "key d=45 scan=7"}}},
      {"Shift+Win alone", false, {{true, 0x5B, S, ""}, {false, 0x5B, S, "key s=WIN"}}},
      {"Shift+right Win then digit", false, {{true, 0x5C, S, ""}, {true, 0x31, 0, "key d=31 scan=7"},
                                             {true, 0x52, 0, "key rw=52"}, {false, 0x5C, 0, ""}}},
      {"right Win alone", false, {{true, 0x5C, S, ""}, {false, 0x5C, 0, "key s=RWIN"}}},
      {"MapKeys letter", true, {{true, 0x41, 0, "key p=a k=41 scan=7"}, {false, 0x41, 0, ""}}},
      {"MapKeys keypad digit has no character", true, {{true, 0x61, 0, "key d=61 scan=7"},
                                                        {false, 0x61, 0, "key u=61 scan=7"}}},
      {"plain key", false, {{true, 0x41, 0, "key d=41 scan=7"}, {false, 0x41, S, "key u=41 scan=7"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new control for each case, because it remembers a held Win key between calls and one case
    // must not affect the next.
    TRtcPDesktopControl fresh(clipboard, keyboard);
    fresh.setClient(&client);
    for (const Step& s : c.steps) {
      // Cleared before each step, so a message is tied to the press or release that caused it and
      // silent steps are really checked.
      client.Clear();
      if (s.down)
        fresh.SendKeyDown("host", c.mapKeys, s.key, s.shift, 7);
      else
        fresh.SendKeyUp("host", c.mapKeys, s.key, s.shift, 7);
      std::vector<std::string> sent = SentTexts();
      // An empty expectation means silence. The failure text below may call front() because
      // GoogleTest evaluates it only if the check fails, and then the vector is not empty.
      if (*s.expect)
        EXPECT_EQ(sent, std::vector<std::string>{std::string("host: ") + s.expect}) << std::hex << s.key;
      else
        EXPECT_TRUE(sent.empty()) << std::hex << s.key << " sent " << sent.front();
    }
    fresh.setClient(nullptr);
  }
}

// Numbers are sent in hex: 10 and 20 become A and 14. The wheel's -120 appears as its 32-bit two's
// complement, FFFFFF88.
TEST_F(DesktopControlTest, MouseMessages) {
  control.SendMouseDown("host", 10, 20, ssShift, mbRight);
  control.SendMouseUp("host", 11, 21, 0, mbMiddle);
  control.SendMouseMove("host", 12, 22, 0);
  control.SendMouseWheel("host", -120, 0);
  EXPECT_EQ(SentTexts(), (std::vector<std::string>{"host: mouse d=2 x=A y=14", "host: mouse u=3 x=B y=15",
                                                   "host: mouse x=C y=16", "host: mouse w=FFFFFF88"}));
}

TEST_F(DesktopControlTest, ClipboardIsForgottenOnOpenPushedOnceAndTakenFromOpenHostsOnly) {
  clipboard.Write({{"text/plain", "old"}});
  // Open empties the local clipboard and the copy stored for the host, so text from before the
  // session is not pushed to it.
  control.Open("host");
  EXPECT_TRUE(clipboard.Read().empty());
  EXPECT_EQ(control.StoredClipboard("host"), "");
  EXPECT_EQ(SentTexts(), std::vector<std::string>{"host: desk"});

  client.Clear();
  control.ControlStart("host");  // empty clipboard, nothing stored: nothing to push
  clipboard.Write({{"text/plain", "mine"}});
  // The first call pushes the clipboard and stores what it sent. The second finds the same content
  // stored and sends nothing, which leaves one message in total.
  control.ControlStart("host");
  control.ControlStart("host");
  std::vector<SentMessage> sent = client.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].call.FunctionName(), "cbrd");
  EXPECT_EQ(sent[0].call.asString("s"), PackClipboard(clipboard));
  control.ControlStop("host");
  EXPECT_EQ(Describe(client.Sent().back().call), "gcbrd");

  TRtcFunctionInfo fromHost("cbrd");
  // A second clipboard plays the host's side, so the payload is packed just as a real one would
  // be.
  platform::MemoryClipboard hostClipboard;
  hostClipboard.Write({{"text/plain", "theirs"}});
  fromHost.setString("s", PackClipboard(hostClipboard));
  control.HandleUserData(nullptr, "host", fromHost);  // desktop not open: dropped
  EXPECT_EQ(clipboard.Read()[0].data, "mine");

  Admit("host");
  // The same call that was dropped before now replaces the local clipboard and is also stored.
  // That stored copy is what stops the next ControlStart from echoing it.
  control.HandleUserData(nullptr, "host", fromHost);
  EXPECT_EQ(clipboard.Read()[0].data, "theirs");
  EXPECT_EQ(control.StoredClipboard("host"), PackClipboard(hostClipboard));
  client.Clear();
  control.ControlStart("host");  // the host's own clipboard is not sent back
  EXPECT_TRUE(client.Sent().empty());

  control.HandleUserData(nullptr, "host", TRtcFunctionInfo("cbrd"));  // no "s": empties
  EXPECT_TRUE(clipboard.Read().empty());

  TRtcFunctionInfo damaged("cbrd");
  damaged.setString("s", "\xFF not packed");
  clipboard.Write({{"text/plain", "kept"}});
  // Unpacking fails before anything is changed: the local text survives, and the stored copy is
  // still the empty one left by the call without "s".
  EXPECT_ANY_THROW(control.HandleUserData(nullptr, "host", damaged));
  EXPECT_EQ(clipboard.Read()[0].data, "kept");
  EXPECT_EQ(control.StoredClipboard("host"), "");
}

TEST_F(DesktopControlTest, AdmissionThroughTheHostsGroups) {
  RecordingUI ui;
  ui.setUserName("host");
  ui.setModule(&control);
  std::vector<std::string> events;
  // The four handlers write to one list, so the order between them is checked as well: joined
  // before open on the way in, and the reverse, close before left, on the way out.
  control.setOnUserJoined([&](TRtcPModule&, const std::string& u) { events.push_back("joined:" + u); });
  control.setOnUserLeft([&](TRtcPModule&, const std::string& u) { events.push_back("left:" + u); });
  control.On_DesktopOpen = [&](TRtcPDesktopControl&, const std::string& u) { events.push_back("open:" + u); };
  control.On_DesktopClose = [&](TRtcPDesktopControl&, const std::string& u) { events.push_back("close:" + u); };

  control.HandleUserData(nullptr, "host", Desk({{"init", "early"}}));  // not admitted yet
  control.HandleJoinedUsersGroup(nullptr, "idesk", "host");
  // Membership of "idesk" alone already counts as being in control; "desk" is not needed for that.
  EXPECT_TRUE(control.InControl("host"));
  control.HandleJoinedUsersGroup(nullptr, "desk", "host");
  control.HandleLeftUsersGroup(nullptr, "idesk", "host");  // moved on: no close
  control.HandleJoinedUsersGroup(nullptr, "idesk", "host");  // already a subscriber: nothing
  control.HandleLeftUsersGroup(nullptr, "other", "host");
  EXPECT_EQ(ui.Seen(), std::vector<std::string>{"Open"});
  control.HandleLeftUsersGroup(nullptr, "desk", "host");
  control.HandleLeftUsersGroup(nullptr, "desk", "host");  // no longer a subscriber: nothing
  EXPECT_EQ(ui.Seen(), (std::vector<std::string>{"Open", "Close"}));
  EXPECT_EQ(events, (std::vector<std::string>{"joined:host", "open:host", "close:host", "left:host"}));
  EXPECT_FALSE(control.InControl("host"));
  // The host moved the user between the groups, so the module itself has nothing to join or leave.
  EXPECT_TRUE(client.GroupCalls().empty());
}

TEST_F(DesktopControlTest, RefusedAccessLeavesBothGroupsInOneBatch) {
  RecordingUI ui;
  ui.setUserName("host");
  ui.setModule(&control);
  // The access query runs before the user is taken in, so a refusal means no "Open" reaches the
  // UI.
  control.setOnQueryAccess([](TRtcPModule&, const std::string&, bool& allow) { allow = false; });
  control.HandleJoinedUsersGroup(nullptr, "idesk", "host");
  EXPECT_FALSE(control.InControl("host"));
  EXPECT_TRUE(ui.Seen().empty());
  // Both groups are left although only "idesk" was joined. The "locked" mark shows that the two
  // calls were made under the sender lock, and the count of 0 below shows that it was given back.
  EXPECT_EQ(client.GroupCalls(), (std::vector<std::string>{"leave:host/desk locked", "leave:host/idesk locked"}));
  EXPECT_EQ(client.senderLocks, 0);
}

TEST_F(DesktopControlTest, NewUIIsAskedForWhenNoneIsLinked) {
  std::unique_ptr<RecordingUI> made;
  // The handler has to link the new UI before it returns, as the "Open" that follows goes to
  // whatever is linked by then. The name is set first, because linking without one is refused.
  control.OnNewUI = [&](TRtcPDesktopControl& m, const std::string& user) {
    made = std::make_unique<RecordingUI>();
    made->setUserName(user);
    made->setModule(&m);
  };
  control.HandleJoinedUsersGroup(nullptr, "idesk", "host");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Seen(), std::vector<std::string>{"Open"});
}

TEST_F(DesktopControlTest, DeskPayloadsAreRoutedByWhatTheyCarry) {
  RecordingUI ui;
  ui.setUserName("host");
  ui.setModule(&control);
  std::vector<std::string> data;
  control.On_DesktopData = [&](TRtcPDesktopControl&, const std::string& u, std::string_view s, std::string_view c) {
    data.push_back(u + ":" + std::string(s) + "|" + std::string(c));
  };
  Admit("host");
  control.HandleUserData(nullptr, "host", Desk({{"cur", "C"}}));
  control.HandleUserData(nullptr, "host", Desk({{"init", ""}, {"next", "N"}}));
  control.HandleUserData(nullptr, "host", Desk({{"init", "I"}, {"next", "N"}, {"cur", "C"}}));
  control.HandleUserData(nullptr, "host", Desk({{"init", ""}}));
  control.HandleUserData(nullptr, "host", Desk({}));
  control.HandleUserData(nullptr, "other", Desk({{"init", "I"}}));
  EXPECT_EQ(ui.Seen(), (std::vector<std::string>{"Open", "Data:|C", "Data:N|", "Data:I|C"}));
  EXPECT_EQ(data, (std::vector<std::string>{"host:|C", "host:N|", "host:I|C"}));
}

TEST_F(DesktopControlTest, HostParamsAreKeptFromAnyUser) {
  TRtcFunctionInfo p("hostparams");
  p.setInteger("color", rdColor16bit);
  p.setInteger("frame", rdFrames25);
  p.setInteger("scr2delay", 7);
  p.setBoolean("layered", true);
  p.setText("EncoderClassName", "Band");
  // Text that is no number does not fail the call; the field ends up as rd_ColorHigh while the
  // other values are still taken.
  p.setText("colorlow", "not a number");
  // Unlike "desk" and "cbrd" data, host parameters need no admission, so no group is joined first.
  control.HandleUserData(nullptr, "anyone", p);
  TRtcPDesktopHostParams h = control.HostParams();
  EXPECT_EQ(h.ColorLimit, rdColor16bit);
  EXPECT_EQ(h.FrameRate, rdFrames25);
  EXPECT_EQ(h.SendScreenRefineDelay, 7);
  EXPECT_TRUE(h.CaptureLayeredWindows);
  EXPECT_EQ(h.EncoderClassName, "Band");
  EXPECT_EQ(h.ColorLowLimit, rd_ColorHigh);
}

TEST_F(DesktopControlTest, ChgDesktopSettersInsideOnePairSendOneMessage) {
  // Between Begin and End the setters only collect. End sends one message that names just the
  // settings that were touched.
  control.ChgDesktop_Begin();
  control.ChgDesktop_ColorLimit(rdColor16bit, "host");
  control.ChgDesktop_FrameRate(rdFrames10, "host");
  control.ChgDesktop_CaptureLayeredWindows(true, "host");
  EXPECT_TRUE(client.Sent().empty());
  control.ChgDesktop_End("host");
  EXPECT_EQ(SentTexts(), std::vector<std::string>{"host: chgdesk color=1 frame=5 layered=true"});

  client.Clear();
  control.ChgDesktop_Begin();
  // An empty user name passes while a pair is open, because the name that counts is the one given
  // to End.
  control.ChgDesktop_SendScreenRefineDelay(1, "");
  try {
    // End throws for the empty name but still closes the pair and drops what was collected, so the
    // refine delay does not turn up in the "scrblocks" message further down.
    control.ChgDesktop_End("");
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), kUserNameRequiredInChgDesktopEnd);
  }
  control.ChgDesktop_End("host");  // the nesting was already closed: nothing
  // Outside a pair a setter sends its own message at once.
  control.ChgDesktop_SendScreenInBlocks(rdBlocks2, "host");
  EXPECT_EQ(SentTexts(), std::vector<std::string>{"host: chgdesk scrblocks=1"});

  control.setClient(nullptr);  // without a client the message is dropped
  // The empty name raises no error here, since without a client there is nothing to send.
  control.ChgDesktop_ColorLimit(rdColor8bit, "");
}

TEST_F(DesktopControlTest, UIRegistryRefusesInconsistentLinks) {
  RecordingUI first, second;
  try {
    first.setModule(&control);
    ADD_FAILURE() << "linked without a name";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), kSetUserNameBeforeLinking);
  }
  first.setUserName("host");
  first.setModule(&control);
  try {
    // A linked UI is registered by its name, so the name may change but not become empty.
    first.setUserName("");
    ADD_FAILURE() << "name cleared while linked";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), kCanNotClearUserNameWhileLinked);
  }
  second.setUserName("HOST");  // user names compare without regard to case
  // "HOST" and "host" are the same key, and one user has one UI: the newcomer takes the place and
  // the earlier UI is unlinked without a notification.
  second.setModule(&control);
  EXPECT_EQ(first.Module(), nullptr);
  Admit("host");
  EXPECT_TRUE(first.Seen().empty());
  EXPECT_EQ(second.Seen(), std::vector<std::string>{"Open"});

  second.setUserName("other");  // re-registered under the new name
  // A logout is not tied to one user, so it reaches the UI even though "other" was never admitted.
  control.HandleLogOut(nullptr);
  EXPECT_EQ(second.Seen(), (std::vector<std::string>{"Open", "LogOut:none"}));
  control.HandleLeftUsersGroup(nullptr, "desk", "host");
  EXPECT_EQ(second.Seen().size(), 2u);
}

TEST_F(DesktopControlTest, CloseAndClearDuringDataFinishesWhenTheDataCallEnds) {
  RecordingUI ui;
  ui.setUserName("host");
  ui.setModule(&control);
  Admit("host");
  ui.HoldData();
  // The delivery needs its own thread, because it stays blocked inside DoData until Release, and
  // the test has to call CloseAndClear in the meantime.
  std::thread delivering([&] { control.HandleUserData(nullptr, "host", Desk({{"next", "N"}})); });
  // Without this wait CloseAndClear could run before the data call began and would then take the
  // idle path checked at the end.
  ui.WaitUntilHeld();
  // False means that a data call is still running and the rest is left to it. The groups are left
  // right away all the same.
  EXPECT_FALSE(ui.CloseAndClear());
  EXPECT_EQ(client.GroupCalls(), (std::vector<std::string>{"leave:host/desk locked", "leave:host/idesk locked"}));
  EXPECT_TRUE(ui.CloseAndClear());  // already cleared
  ui.Release();
  // The closing "LogOut:none" comes after the data call has ended, so the list is complete only
  // once the thread has finished.
  delivering.join();
  EXPECT_EQ(ui.Seen(), (std::vector<std::string>{"Open", "Data:N|", "LogOut:none"}));

  RecordingUI idle;
  idle.setUserName("host");
  idle.setModule(&control);
  // With no data call under way the clearing completes at once, and the UI is unlinked without a
  // notification.
  EXPECT_TRUE(idle.CloseAndClear());
  EXPECT_EQ(idle.Module(), nullptr);
  EXPECT_TRUE(idle.Seen().empty());
}

TEST_F(DesktopControlTest, DestroyingTheModuleUnlinksItsUIs) {
  RecordingUI ui;
  ui.setUserName("host");
  {
    TRtcPDesktopControl shortLived(clipboard, keyboard);
    ui.setModule(&shortLived);
  }
  // The module clears the link from its side, so the UI's destructor does not reach for a module
  // that is already gone.
  EXPECT_EQ(ui.Module(), nullptr);
}

}  // namespace
}  // namespace konvero::testing
