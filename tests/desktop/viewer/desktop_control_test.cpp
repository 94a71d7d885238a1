// The desktop control module against a recording client: key rules, the
// clipboard, admission, data routing, "chgdesk" batching and the UI registry.
#include "desktop/viewer/desktop_control.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "desktop/protocol/clipboard_rows.h"
#include "tests/desktop/viewer/control_test_support.h"

namespace konvero::desktop::viewer::testing {
namespace {

using namespace desktop;

// Records every notification as text.
class RecordingUI : public DesktopControlUIBase {
 public:
  // Unlinks while the overrides and the members they use still exist. Left to the base destructor,
  // a notification from the module could arrive after lock_ and seen_ were gone.
  ~RecordingUI() override { SetModule(nullptr); }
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
  // DoData sets in_data_ under the same lock after recording its entry. When this returns, the
  // delivering thread is therefore inside DoData and its "Data:" text is already in seen_.
  void WaitUntilHeld() {
    std::unique_lock lock(lock_);
    cv_.wait(lock, [&] { return in_data_; });
  }
  void Release() {
    std::lock_guard lock(lock_);
    hold_ = false;
    cv_.notify_all();
  }

  // A null sender is recorded as ":none", which separates a log-out without a connection from one
  // that carries it.
  void DoLogOut(pack::Connection* sender) override { Note(sender ? "LogOut" : "LogOut:none"); }
  void DoError(pack::Connection*) override { Note("Error"); }
  void DoOpen(pack::Connection*) override { Note("Open"); }
  void DoClose(pack::Connection*) override { Note("Close"); }
  void DoData(pack::Connection*, std::string_view screen, std::string_view cursor) override {
    std::unique_lock lock(lock_);
    // Recorded before the wait, so a test sees the entry while the call is held.
    seen_.push_back("Data:" + std::string(screen) + "|" + std::string(cursor));
    in_data_ = true;
    cv_.notify_all();
    // The wait gives up lock_, so Seen, Note and Release can run on another thread meanwhile;
    // holding the lock here would deadlock Release. With hold_ false the predicate is true at once
    // and the call does not block.
    cv_.wait(lock, [&] { return !hold_; });
    in_data_ = false;
  }
  void DoCommand(unsigned) override {}
  void BringToFront() override { Note("Front"); }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  bool hold_ = false, in_data_ = false;
};

class DesktopControlTest : public ::testing::Test {
 protected:
  platform::MemoryClipboard clipboard_;
  TableKeyboardMap keyboard_;
  RecordingClient client_;
  // Declared after the clipboard, keyboard map and client, so it is destroyed before them.
  DesktopControl control_{clipboard_, keyboard_};

  void SetUp() override { control_.SetClient(&client_); }
  void TearDown() override { control_.SetClient(nullptr); }

  std::vector<std::string> SentTexts() {
    std::vector<std::string> out;
    for (auto& m : client_.Sent()) out.push_back(m.to + ": " + Describe(m.call));
    return out;
  }
  // Plays the host's admission in its real order: "desk" is joined before "idesk" is left, so the
  // viewer is in at least one of the two groups throughout and the departure does not close the
  // desktop.
  void Admit(const std::string& host) {
    control_.HandleJoinedUsersGroup(nullptr, "idesk", host);
    control_.HandleJoinedUsersGroup(nullptr, "desk", host);
    control_.HandleLeftUsersGroup(nullptr, "idesk", host);
  }
  // Sets string parameters only. An empty list gives a bare "desk", which is also the form the
  // module sends to ask for a desktop.
  static pack::FunctionCall Desk(std::initializer_list<std::pair<const char*, std::string>> params) {
    pack::FunctionCall f("desk");
    for (auto& [name, value] : params) f.SetString(name, value);
    return f;
  }
};

// The steps of a case share one module, because a held Win key must be remembered from one step to
// the next. Another case starts with a new module, so no key state carries over.
TEST_F(DesktopControlTest, KeyRules) {
  struct Step {
    bool down;
    uint16_t key;
    ShiftState shift;
    const char* expect;  // "" = nothing sent
  };
  struct Case {
    const char* name;
    bool map_keys;
    std::vector<Step> steps;
  };
  const ShiftState s = shift_state::kShift, a = shift_state::kAlt, c = shift_state::kCtrl;
  // Shift+Win is held back until the module knows its use. After 0x5B goes down with Shift, the
  // letter 0x45 is sent as "lw=45", and the releases of both keys are silent; with no key between,
  // the Win release sends "s=WIN". The right key, 0x5C, gives "rw" and "s=RWIN" in the same way,
  // while the digit 0x31 passes through as a plain key. With map_keys a key that yields a
  // character is sent once, on the press, and its release is silent; one without a character keeps
  // its down and up pair.
  std::vector<Case> cases = {
      {"lock keys with MapKeys", true, {{true, 0x14, 0, ""}, {false, 0x14, 0, ""}, {true, 0x90, 0, ""}}},
      {"lock keys without MapKeys",
       false,
       {{true, 0x14, 0, "key d=14 scan=7"}, {false, 0x90, 0, "key u=90 scan=7"}}},
      {"Alt+Tab is the local system's", false, {{true, 0x09, a, ""}, {false, 0x09, a, ""}}},
      {"Ctrl+Alt+Ins/Del",
       false,
       {{true, 0x2E, c | a, "key s=CAD"}, {true, 0x2D, c | a, "key s=CAD"}, {false, 0x2E, c | a, ""}}},
      {"Ctrl+Alt+C", false, {{true, 0x43, c | a, "key s=COPY"}, {false, 0x43, c | a, "key u=43 scan=7"}}},
      {"Alt+Win",
       false,
       {{true, 0x5B, a, "key s=AT"},
        {true, 0x5C, a | s, "key s=SAT"},
        {true, 0x5B, a | c, "key s=CAT"},
        {true, 0x5C, a | c | s, "key s=SCAT"},
        {false, 0x5B, a, ""}}},
      {"Ctrl+Win", false, {{true, 0x5B, c, "key s=HDESK"}, {true, 0x5B, c | s, "key s=SDESK"}}},
      {"Win without Shift sends nothing",
       false,
       {{true, 0x5B, 0, ""}, {false, 0x5B, 0, ""}, {true, 0x45, 0, "key d=45 scan=7"}}},
      {"Shift+Win then E",
       false,
       {{true, 0x5B, s, ""},
        {true, 0x45, 0, "key lw=45"},
        {false, 0x45, 0, ""},
        {false, 0x5B, 0, ""},
        {true, 0x45, 0, "key d=45 scan=7"}}},
      {"Shift+Win alone", false, {{true, 0x5B, s, ""}, {false, 0x5B, s, "key s=WIN"}}},
      {"Shift+right Win then digit",
       false,
       {{true, 0x5C, s, ""},
        {true, 0x31, 0, "key d=31 scan=7"},
        {true, 0x52, 0, "key rw=52"},
        {false, 0x5C, 0, ""}}},
      {"right Win alone", false, {{true, 0x5C, s, ""}, {false, 0x5C, 0, "key s=RWIN"}}},
      {"MapKeys letter", true, {{true, 0x41, 0, "key p=a k=41 scan=7"}, {false, 0x41, 0, ""}}},
      {"MapKeys keypad digit has no character",
       true,
       {{true, 0x61, 0, "key d=61 scan=7"}, {false, 0x61, 0, "key u=61 scan=7"}}},
      {"plain key", false, {{true, 0x41, 0, "key d=41 scan=7"}, {false, 0x41, s, "key u=41 scan=7"}}},
  };
  // From here c is the case and s, in the inner loop, the step; both hide the shift masks of the
  // same letters that the table used.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopControl fresh(clipboard_, keyboard_);
    fresh.SetClient(&client_);
    for (const Step& s : c.steps) {
      // Without this, the messages of earlier steps would count against the current one.
      client_.Clear();
      if (s.down)
        fresh.SendKeyDown("host", c.map_keys, s.key, s.shift, 7);
      else
        fresh.SendKeyUp("host", c.map_keys, s.key, s.shift, 7);
      std::vector<std::string> sent = SentTexts();
      // An empty text means that nothing may be sent. In that branch sent.front() is evaluated
      // only if the expectation fails, since gtest builds the message on failure, so the list then
      // has a first element.
      if (*s.expect)
        EXPECT_EQ(sent, std::vector<std::string>{std::string("host: ") + s.expect}) << std::hex << s.key;
      else
        EXPECT_TRUE(sent.empty()) << std::hex << s.key << " sent " << sent.front();
    }
    fresh.SetClient(nullptr);
  }
}

// Positions appear in hex: 10 is A and 20 is 14. The button is the value of "d" or "u", 2 for
// right and 3 for middle. A wheel message has no position, and its -120 shows as FFFFFF88.
TEST_F(DesktopControlTest, MouseMessages) {
  control_.SendMouseDown("host", 10, 20, shift_state::kShift, ViewerMouseButton::kRight);
  control_.SendMouseUp("host", 11, 21, 0, ViewerMouseButton::kMiddle);
  control_.SendMouseMove("host", 12, 22, 0);
  control_.SendMouseWheel("host", -120, 0);
  EXPECT_EQ(SentTexts(), (std::vector<std::string>{"host: mouse d=2 x=A y=14", "host: mouse u=3 x=B y=15",
                                                   "host: mouse x=C y=16", "host: mouse w=FFFFFF88"}));
}

TEST_F(DesktopControlTest, ClipboardIsForgottenOnOpenPushedOnceAndTakenFromOpenHostsOnly) {
  // Content from before the desktop is opened must not reach the host: Open empties the local
  // clipboard and the text stored for the host, then asks with a bare "desk".
  clipboard_.Write({{"text/plain", "old"}});
  control_.Open("host");
  EXPECT_TRUE(clipboard_.Read().empty());
  EXPECT_EQ(control_.StoredClipboard("host"), "");
  EXPECT_EQ(SentTexts(), std::vector<std::string>{"host: desk"});

  client_.Clear();
  control_.ControlStart("host");  // empty clipboard, nothing stored: nothing to push
  clipboard_.Write({{"text/plain", "mine"}});
  // Two starts with unchanged content must give one "cbrd"; the second finds nothing new to push.
  control_.ControlStart("host");
  control_.ControlStart("host");
  std::vector<SentMessage> sent = client_.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].call.FunctionName(), "cbrd");
  EXPECT_EQ(sent[0].call.AsString("s"), PackClipboard(clipboard_));
  control_.ControlStop("host");
  EXPECT_EQ(Describe(client_.Sent().back().call), "gcbrd");

  pack::FunctionCall from_host("cbrd");
  platform::MemoryClipboard host_clipboard;
  host_clipboard.Write({{"text/plain", "theirs"}});
  from_host.SetString("s", PackClipboard(host_clipboard));
  control_.HandleUserData(nullptr, "host", from_host);  // desktop not open: dropped
  EXPECT_EQ(clipboard_.Read()[0].data, "mine");

  Admit("host");
  control_.HandleUserData(nullptr, "host", from_host);
  EXPECT_EQ(clipboard_.Read()[0].data, "theirs");
  EXPECT_EQ(control_.StoredClipboard("host"), PackClipboard(host_clipboard));
  client_.Clear();
  control_.ControlStart("host");  // the host's own clipboard is not sent back
  EXPECT_TRUE(client_.Sent().empty());

  control_.HandleUserData(nullptr, "host", pack::FunctionCall("cbrd"));  // no "s": empties
  EXPECT_TRUE(clipboard_.Read().empty());

  // A text that cannot be unpacked raises an error and changes nothing: the local clipboard keeps
  // "kept", and the stored text stays empty as the previous message left it. The module must
  // therefore unpack before it writes either of them.
  pack::FunctionCall damaged("cbrd");
  damaged.SetString("s", "\xFF not packed");
  clipboard_.Write({{"text/plain", "kept"}});
  EXPECT_ANY_THROW(control_.HandleUserData(nullptr, "host", damaged));
  EXPECT_EQ(clipboard_.Read()[0].data, "kept");
  EXPECT_EQ(control_.StoredClipboard("host"), "");
}

// Walks one host through admission and removal with early, repeated and foreign messages mixed in,
// so the two lists also prove that a transition is reported once. Joining "idesk" is enough to
// open the desktop; joining "desk" afterwards opens nothing a second time.
TEST_F(DesktopControlTest, AdmissionThroughTheHostsGroups) {
  RecordingUI ui;
  ui.SetUserName("host");
  ui.SetModule(&control_);
  std::vector<std::string> events;
  control_.SetOnUserJoined(
      [&](portal::client::PortalModule&, const std::string& u) { events.push_back("joined:" + u); });
  control_.SetOnUserLeft(
      [&](portal::client::PortalModule&, const std::string& u) { events.push_back("left:" + u); });
  control_.on_desktop_open = [&](DesktopControl&, const std::string& u) { events.push_back("open:" + u); };
  control_.on_desktop_close = [&](DesktopControl&, const std::string& u) { events.push_back("close:" + u); };
  control_.on_removed = [&](DesktopControl&, const std::string& u) { events.push_back("removed:" + u); };

  control_.HandleUserData(nullptr, "host", Desk({{"init", "early"}}));      // not admitted yet
  control_.HandleUserData(nullptr, "host", pack::FunctionCall("removed"));  // nor this
  control_.HandleJoinedUsersGroup(nullptr, "idesk", "host");
  EXPECT_TRUE(control_.InControl("host"));
  control_.HandleJoinedUsersGroup(nullptr, "desk", "host");
  control_.HandleLeftUsersGroup(nullptr, "idesk", "host");    // moved on: no close
  control_.HandleJoinedUsersGroup(nullptr, "idesk", "host");  // already a subscriber: nothing
  control_.HandleLeftUsersGroup(nullptr, "other", "host");
  EXPECT_EQ(ui.Seen(), std::vector<std::string>{"Open"});
  control_.HandleUserData(nullptr, "other", pack::FunctionCall("removed"));  // not a host of ours
  control_.HandleUserData(nullptr, "host", pack::FunctionCall("removed"));   // the presenter's word
  control_.HandleLeftUsersGroup(nullptr, "desk", "host");
  control_.HandleLeftUsersGroup(nullptr, "desk", "host");  // no longer a subscriber: nothing
  EXPECT_EQ(ui.Seen(), (std::vector<std::string>{"Open", "Close"}));
  // The order matters to handlers: a user has joined before the desktop opens, and the desktop has
  // closed before the user counts as left. The "removed" message is reported by itself and closes
  // nothing; the close comes with the loss of "desk".
  EXPECT_EQ(events, (std::vector<std::string>{"joined:host", "open:host", "removed:host", "close:host",
                                              "left:host"}));
  EXPECT_FALSE(control_.InControl("host"));
  // The host ended the membership, so the viewer must send no departure of its own.
  EXPECT_TRUE(client_.GroupCalls().empty());
}

// Only "idesk" was joined, yet "desk" is left too, and first. Both departures fall between
// LockSender and UnLockSender, and the count of 0 at the end shows that the lock was given back.
// The UI hears nothing of a refused desktop.
TEST_F(DesktopControlTest, RefusedAccessLeavesBothGroupsInOneBatch) {
  RecordingUI ui;
  ui.SetUserName("host");
  ui.SetModule(&control_);
  control_.SetOnQueryAccess(
      [](portal::client::PortalModule&, const std::string&, bool& allow) { allow = false; });
  control_.HandleJoinedUsersGroup(nullptr, "idesk", "host");
  EXPECT_FALSE(control_.InControl("host"));
  EXPECT_TRUE(ui.Seen().empty());
  EXPECT_EQ(client_.GroupCalls(),
            (std::vector<std::string>{"leave:host/desk locked", "leave:host/idesk locked"}));
  EXPECT_EQ(client_.sender_locks, 0);
}

TEST_F(DesktopControlTest, NewUIIsAskedForWhenNoneIsLinked) {
  std::unique_ptr<RecordingUI> made;
  control_.on_new_ui = [&](DesktopControl& m, const std::string& user) {
    made = std::make_unique<RecordingUI>();
    // The name must come before the link, because SetModule throws for a UI without one. A UI
    // linked inside this callback still receives the "Open" of the admission that asked for it.
    made->SetUserName(user);
    made->SetModule(&m);
  };
  control_.HandleJoinedUsersGroup(nullptr, "idesk", "host");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Seen(), std::vector<std::string>{"Open"});
}

TEST_F(DesktopControlTest, DeskPayloadsAreRoutedByWhatTheyCarry) {
  RecordingUI ui;
  ui.SetUserName("host");
  ui.SetModule(&control_);
  std::vector<std::string> data;
  control_.on_desktop_data = [&](DesktopControl&, const std::string& u, std::string_view s,
                                 std::string_view c) {
    data.push_back(u + ":" + std::string(s) + "|" + std::string(c));
  };
  Admit("host");
  control_.HandleUserData(nullptr, "host", Desk({{"cur", "C"}}));
  control_.HandleUserData(nullptr, "host", Desk({{"init", ""}, {"next", "N"}}));
  control_.HandleUserData(nullptr, "host", Desk({{"init", "I"}, {"next", "N"}, {"cur", "C"}}));
  control_.HandleUserData(nullptr, "host", Desk({{"init", ""}}));
  control_.HandleUserData(nullptr, "host", Desk({}));
  control_.HandleUserData(nullptr, "other", Desk({{"init", "I"}}));
  EXPECT_EQ(ui.Seen(), (std::vector<std::string>{"Open", "Data:|C", "Data:N|", "Data:I|C"}));
  EXPECT_EQ(data, (std::vector<std::string>{"host:|C", "host:N|", "host:I|C"}));
}

// No admission comes first: the sender is neither in control nor a host with an open desktop, and
// its parameters are stored all the same.
TEST_F(DesktopControlTest, HostParamsAreKeptFromAnyUser) {
  pack::FunctionCall p("hostparams");
  p.SetInteger("color", Ordinal(ColorLimit::k16bit));
  p.SetInteger("frame", Ordinal(FrameRate::k25));
  p.SetInteger("scr2delay", 7);
  p.SetBoolean("layered", true);
  p.SetText("EncoderClassName", "Band");
  // Text in a numeric field must not raise an error or spoil the other fields; the limit reads as
  // kHigh.
  p.SetText("colorlow", "not a number");
  control_.HandleUserData(nullptr, "anyone", p);
  DesktopHostParams h = control_.HostParams();
  EXPECT_EQ(h.color_limit, ColorLimit::k16bit);
  EXPECT_EQ(h.frame_rate, FrameRate::k25);
  EXPECT_EQ(h.send_screen_refine_delay, 7);
  EXPECT_TRUE(h.capture_layered_windows);
  EXPECT_EQ(h.encoder_class_name, "Band");
  EXPECT_EQ(h.color_low_limit, LowColorLimit::kHigh);
}

// Between Begin and End the setters only collect, and End sends the collected fields as one
// message to the user it names. In the text k16bit appears as 1 and k10 as 5.
TEST_F(DesktopControlTest, ChgDesktopSettersInsideOnePairSendOneMessage) {
  control_.ChgDesktopBegin();
  control_.ChgDesktopColorLimit(ColorLimit::k16bit, "host");
  control_.ChgDesktopFrameRate(FrameRate::k10, "host");
  control_.ChgDesktopCaptureLayeredWindows(true, "host");
  EXPECT_TRUE(client_.Sent().empty());
  control_.ChgDesktopEnd("host");
  EXPECT_EQ(SentTexts(), std::vector<std::string>{"host: chgdesk color=1 frame=5 layered=true"});

  client_.Clear();
  control_.ChgDesktopBegin();
  // Inside a pair an empty name is accepted by the setter and refused by End. End closes the
  // nesting and drops the collected delay even though it throws: the next End sends nothing, and
  // the setter after it, now outside a pair, sends at once with "scrblocks=1" alone. If the
  // nesting stayed open, that setter would only be collected.
  control_.ChgDesktopSendScreenRefineDelay(1, "");
  try {
    control_.ChgDesktopEnd("");
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), kUserNameRequiredInChgDesktopEnd);
  }
  control_.ChgDesktopEnd("host");  // the nesting was already closed: nothing
  control_.ChgDesktopSendScreenInBlocks(ScreenBlocks::k2, "host");
  EXPECT_EQ(SentTexts(), std::vector<std::string>{"host: chgdesk scrblocks=1"});

  control_.SetClient(nullptr);  // without a client the message is dropped
  // The empty name raises no error here, unlike in the End above, because there is no client to
  // send through.
  control_.ChgDesktopColorLimit(ColorLimit::k8bit, "");
}

// The registry holds one UI for a name. Linking needs a name, and a linked UI cannot lose it; both
// refusals throw and leave the UI usable, as the calls that follow show.
TEST_F(DesktopControlTest, UIRegistryRefusesInconsistentLinks) {
  RecordingUI first, second;
  try {
    first.SetModule(&control_);
    ADD_FAILURE() << "linked without a name";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), kSetUserNameBeforeLinking);
  }
  first.SetUserName("host");
  first.SetModule(&control_);
  try {
    first.SetUserName("");
    ADD_FAILURE() << "name cleared while linked";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), kCanNotClearUserNameWhileLinked);
  }
  second.SetUserName("HOST");  // user names compare without regard to case
  // "HOST" equals "host", so the newcomer replaces the first UI, which is unlinked without a
  // notification and misses the admission below.
  second.SetModule(&control_);
  EXPECT_EQ(first.Module(), nullptr);
  Admit("host");
  EXPECT_TRUE(first.Seen().empty());
  EXPECT_EQ(second.Seen(), std::vector<std::string>{"Open"});

  second.SetUserName("other");  // re-registered under the new name
  control_.HandleLogOut(nullptr);
  EXPECT_EQ(second.Seen(), (std::vector<std::string>{"Open", "LogOut:none"}));
  control_.HandleLeftUsersGroup(nullptr, "desk", "host");
  // Still two entries: the UI is now registered under "other", so the departure of "host" does not
  // reach it.
  EXPECT_EQ(second.Seen().size(), 2u);
}

// Closing must not pull the UI away from under a running DoData. The data call is held on a second
// thread while this one closes: the groups are left at once, but the final log-out notification
// waits for the data call to end.
TEST_F(DesktopControlTest, CloseAndClearDuringDataFinishesWhenTheDataCallEnds) {
  RecordingUI ui;
  ui.SetUserName("host");
  ui.SetModule(&control_);
  Admit("host");
  ui.HoldData();
  std::thread delivering([&] { control_.HandleUserData(nullptr, "host", Desk({{"next", "N"}})); });
  // Needed before closing; otherwise CloseAndClear could run before the data call began, find
  // nothing in progress and return true.
  ui.WaitUntilHeld();
  // False means that the clearing is not finished yet and the data call in progress will complete
  // it.
  EXPECT_FALSE(ui.CloseAndClear());
  EXPECT_EQ(client_.GroupCalls(),
            (std::vector<std::string>{"leave:host/desk locked", "leave:host/idesk locked"}));
  EXPECT_TRUE(ui.CloseAndClear());  // already cleared
  ui.Release();
  // Release must come first, or the join would wait forever on the held call. After the join the
  // log-out entry is certain to be in the list.
  delivering.join();
  EXPECT_EQ(ui.Seen(), (std::vector<std::string>{"Open", "Data:N|", "LogOut:none"}));

  // With no data call running, clearing completes at once: it returns true, the UI is unlinked and
  // no notification is made.
  RecordingUI idle;
  idle.SetUserName("host");
  idle.SetModule(&control_);
  EXPECT_TRUE(idle.CloseAndClear());
  EXPECT_EQ(idle.Module(), nullptr);
  EXPECT_TRUE(idle.Seen().empty());
}

// The inner block ends the module's life before its UI's. The module must clear the link as it
// goes, since the UI's destructor calls SetModule(nullptr) later and would otherwise work with a
// dead module.
TEST_F(DesktopControlTest, DestroyingTheModuleUnlinksItsUIs) {
  RecordingUI ui;
  ui.SetUserName("host");
  {
    DesktopControl short_lived(clipboard_, keyboard_);
    ui.SetModule(&short_lived);
  }
  EXPECT_EQ(ui.Module(), nullptr);
}

}  // namespace
}  // namespace konvero::desktop::viewer::testing
