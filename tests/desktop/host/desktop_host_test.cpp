// The desktop host module over fake devices and a recording portal client: admission in batches,
// the send cycle, departures, rights of every received function, settings and their gateway
// parameters, the clipboard exchange, and a host without a display.
#include "desktop/host/desktop_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "desktop/host/screen_utils.h"
#include "desktop/protocol/clipboard_rows.h"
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

// The function test guards the default argument: calling an empty std::function would throw
// std::bad_function_call, so a call without parameters passes no filler at all.
pack::FunctionCall Fn(std::string_view name, const std::function<void(pack::FunctionCall&)>& fill = {}) {
  pack::FunctionCall f{std::string(name)};
  if (fill) fill(f);
  return f;
}

// A host on a recording client, with 32-bit colour so that decoded pictures equal the screen.
struct HostRig {
  // Shared with the host, so a test can repaint the screen, flip flags and read recorded input
  // events while the host is using the same devices.
  std::shared_ptr<FakeDevices> devices = std::make_shared<FakeDevices>(48, 24);
  RecordingPortalClient client;
  RecordingNotifications notes;
  std::shared_ptr<platform::MemoryClipboard> clipboard = std::make_shared<platform::MemoryClipboard>();
  // Declared after the client and the notifications because it holds plain pointers to both.
  // Members are destroyed in reverse order, so the host goes first and never sees a dead pointer.
  DesktopHost host{devices};
  std::vector<std::string> joined, left;

  // The hooks capture this, so a rig must stay where it was built and must not be copied or moved.
  explicit HostRig(const std::function<void(DesktopHost&)>& configure = {}, bool tells_changes = false) {
    devices->tells_changes = tells_changes;
    host.SetClient(&client);
    host.SetNotifications(&notes);
    host.SetClipboard(clipboard);
    host.SetGColorLimit(ColorLimit::k32bit);
    host.SetOnUserJoined(
        [this](portal::client::PortalModule&, const std::string& u) { joined.push_back(u); });
    host.SetOnUserLeft([this](portal::client::PortalModule&, const std::string& u) { left.push_back(u); });
    // Runs after the rig's own defaults, so it can override them, and before HandleStart, so its
    // settings are in force when the host starts.
    if (configure) configure(host);
    PaintPattern(*devices->screen, 1);
    host.HandleStart(nullptr, pack::Value());
  }
  // Whether the wallpaper is shown is known process-wide; a test that hid it shows it again.
  ~HostRig() {
    if (WallpaperShown()) return;
    konvero::testing::FakeBackground kept;
    kept.kept = true;
    ShowWallpaper(kept);
  }

  // Brackets events the way the client delivers them. Joins are only collected in between; the
  // picture for newcomers is made in EndReceive, which is why several joins in one batch can share
  // it.
  void Batch(const std::function<void()>& events) {
    host.BeginReceive(nullptr);
    events();
    host.EndReceive(nullptr);
  }
  // Delivers one message outside a batch, which is enough for input, settings and clipboard calls,
  // since they act at once.
  void Receive(const std::string& user, const pack::FunctionCall& f) {
    host.HandleUserData(nullptr, user, f);
  }
  void Joined(const std::string& group, const std::string& user) {
    host.HandleUserJoinedMyGroup(nullptr, group, user);
  }
  void Left(const std::string& group, const std::string& user) {
    host.HandleUserLeftMyGroup(nullptr, group, user);
  }

  // Request, "idesk", "desk": the users end as subscribers. Answers the calls of the batch in
  // which they got their picture.
  std::vector<ClientCall> Admit(const std::vector<std::string>& users) {
    // The rig plays the gateway here: the host only asks for group changes, and the later batches
    // report them as done. Each step needs its own batch, because the host answers a step when its
    // batch ends.
    Batch([&] {
      for (const auto& u : users) Receive(u, Fn(msg::kDesk));
    });
    // Drops the "add" calls of the request, so that the next Take holds only the picture and the
    // moves to "desk".
    client.Take();
    Batch([&] {
      for (const auto& u : users) Joined("idesk", u);
    });
    std::vector<ClientCall> picture = client.Take();
    Batch([&] {
      for (const auto& u : users) Joined("desk", u);
    });
    // Calls recorded during the last batch are not part of this answer; they stay in the client.
    // Tests that need an empty record call Take once more.
    return picture;
  }
  // One send cycle as the portal client runs it.
  std::vector<ClientCall> SendCycle() {
    // When the host does not want to send, both steps are skipped, yet Take still answers whatever
    // was recorded earlier. A test that compares the whole result must therefore start from an
    // empty record.
    if (host.WantsToSend(nullptr)) {
      host.PrepareSend(nullptr);
      host.ExecuteSend(nullptr);
    }
    return client.Take();
  }
};

// Target and group are joined without a separator: adding user ann to group idesk reads "add
// annidesk", and a ping, which has neither, reads "ping " with a trailing space. For messages the
// field names follow in order, but not their values, so contents need a check of their own.
std::string Describe(const ClientCall& c) {
  std::string s = c.kind + " " + c.target + c.group;
  if (c.kind == "group" || c.kind == "user") {
    s += " " + c.fn.FunctionName();
    for (const auto& f : c.fn.Fields()) s += " " + f.name;
  }
  return s;
}

std::vector<std::string> Describe(const std::vector<ClientCall>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(Describe(c));
  return out;
}

// ------------------------------------------------------------------ admission and send cycle

TEST(DesktopHostAdmission, NewcomersOfOneBatchShareOneFullPictureThenGetUpdatesInDesk) {
  HostRig rig;
  rig.Batch([&] {
    rig.Receive("ann", Fn(msg::kDesk));
    rig.Receive("bob", Fn(msg::kDesk));
  });
  // A request alone brings no picture. The host first asks for membership in "idesk" and waits
  // until the join is reported.
  EXPECT_EQ(Describe(rig.client.Take()), (std::vector<std::string>{"add annidesk", "add bobidesk"}));

  rig.Batch([&] {
    rig.Joined("idesk", "ann");
    rig.Joined("idesk", "bob");
  });
  std::vector<ClientCall> calls = rig.client.Take();
  // The order matters: the picture goes to "idesk" while the newcomers are still in it, and each
  // one is added to "desk" before being removed from "idesk", so nobody is in neither group in
  // between.
  ASSERT_EQ(Describe(calls), (std::vector<std::string>{"group idesk desk init cur", "add anndesk",
                                                       "remove annidesk", "add bobdesk", "remove bobidesk"}));
  // The join is reported at the "idesk" stage already, before "desk" has confirmed anyone.
  EXPECT_EQ(rig.joined, (std::vector<std::string>{"ann", "bob"}));
  viewer::ScreenPlayback viewer;
  viewer.PaintScreen(calls[0].fn.AsString("init"));
  EXPECT_TRUE(ShowsScreen(viewer, *rig.devices->screen));
  EXPECT_TRUE(viewer.PaintCursor(calls[0].fn.AsString("cur")));

  rig.Batch([&] {
    rig.Joined("desk", "ann");
    rig.Joined("desk", "bob");
  });
  // Control counts as active, and users count as subscribers, once they are in "desk".
  EXPECT_TRUE(rig.host.ControlActive());
  EXPECT_EQ(rig.host.ActiveSubscriberCount(), 2);

  PaintPattern(*rig.devices->screen, 77);
  calls = rig.SendCycle();
  ASSERT_EQ(Describe(calls), (std::vector<std::string>{"group desk desk next"}));
  // The same playback object is used again, because an update is painted over the picture that
  // came before it.
  viewer.PaintScreen(calls[0].fn.AsString("next"));
  EXPECT_TRUE(ShowsScreen(viewer, *rig.devices->screen));

  // Nothing changed: a ping keeps the cycle going.
  EXPECT_EQ(Describe(rig.SendCycle()), (std::vector<std::string>{"ping "}));

  // A later newcomer: the watchers get the pending change first, then the newcomer its picture.
  PaintPattern(*rig.devices->screen, 150);
  // No request precedes this join: being reported in "idesk" is by itself enough to get a picture.
  rig.Batch([&] { rig.Joined("idesk", "cid"); });
  calls = rig.client.Take();
  // Sending the pending change to "desk" first brings the old watchers to the same screen as the
  // newcomer's picture. From then on one shared "next" fits everybody.
  ASSERT_EQ(Describe(calls), (std::vector<std::string>{"group desk desk next", "group idesk desk init cur",
                                                       "add ciddesk", "remove cididesk"}));
  viewer.PaintScreen(calls[0].fn.AsString("next"));
  EXPECT_TRUE(ShowsScreen(viewer, *rig.devices->screen));
  viewer::ScreenPlayback newcomer;
  newcomer.PaintScreen(calls[1].fn.AsString("init"));
  EXPECT_TRUE(ShowsScreen(newcomer, *rig.devices->screen));
}

TEST(DesktopHostSendCycle, WhereTheDesktopTellsOfChangesAStillScreenCostsNoMessage) {
  HostRig rig({}, /*tells_changes=*/true);
  rig.Admit({"ann"});
  PaintPattern(*rig.devices->screen, 5);
  EXPECT_EQ(Describe(rig.SendCycle()), (std::vector<std::string>{"group desk desk next"}));
  // Nothing changed: the cycle ends there, without a ping.
  EXPECT_EQ(Describe(rig.SendCycle()), std::vector<std::string>{});

  // A change asks the client for a pass, once until the capture that sees it.
  rig.devices->TellChange();
  // The second report comes before any capture, so it is covered by the request already made and
  // must not add another.
  rig.devices->TellChange();
  EXPECT_EQ(Describe(rig.client.Take()), (std::vector<std::string>{"request "}));
  PaintPattern(*rig.devices->screen, 9);
  EXPECT_EQ(Describe(rig.SendCycle()), (std::vector<std::string>{"group desk desk next"}));
  // The cycle above captured the last change, which arms the request again; without that the
  // client would never be woken for this one.
  rig.devices->TellChange();
  EXPECT_EQ(Describe(rig.client.Take()), (std::vector<std::string>{"request "}));

  // A watcher that can no longer see changes (its display went away): the cycle pings again.
  rig.devices->watching->store(false);
  EXPECT_EQ(Describe(rig.SendCycle()), (std::vector<std::string>{"ping "}));
}

TEST(DesktopHostAdmission, AViewerWhoseUpdatesWereDroppedGetsAWholePictureOfItsOwn) {
  HostRig rig;
  viewer::ScreenPlayback ann, bob;
  // Both viewers start from the one picture sent to the group, so any later difference between
  // them comes from the updates bob misses.
  const std::vector<ClientCall> first = rig.Admit({"ann", "bob"});
  ann.PaintScreen(first[0].fn.AsString("init"));
  bob.PaintScreen(first[0].fn.AsString("init"));

  // Two updates go out; the gateway drops both on their way to bob (a slow receiver).
  for (int seed : {20, 21}) {
    PaintPattern(*rig.devices->screen, seed);
    // Only ann paints these updates. Leaving bob out is what stands for the dropped messages.
    for (const ClientCall& c : rig.SendCycle()) ann.PaintScreen(c.fn.AsString("next"));
  }
  EXPECT_TRUE(ShowsScreen(ann, *rig.devices->screen));
  // Confirms that bob really is behind; otherwise the repair below would prove nothing.
  EXPECT_FALSE(ShowsScreen(bob, *rig.devices->screen));

  // The request names bob and a viewer who is not watching (nothing for her).
  PaintPattern(*rig.devices->screen, 22);
  rig.Batch([&] {
    rig.host.HandleFullPictureRequest(nullptr, "bob");
    rig.host.HandleFullPictureRequest(nullptr, "eve");
  });
  const std::vector<ClientCall> calls = rig.client.Take();
  // The whole picture is addressed to bob alone, while the pending change still goes to the group
  // before it. Nothing is sent to eve, as she is no subscriber.
  ASSERT_EQ(Describe(calls), (std::vector<std::string>{"group desk desk next", "user bob desk init cur"}));
  ann.PaintScreen(calls[0].fn.AsString("next"));
  // Bob also receives the group update, painted here on his outdated picture. The "init" that
  // follows must replace whatever this leaves behind.
  bob.PaintScreen(calls[0].fn.AsString("next"));
  bob.PaintScreen(calls[1].fn.AsString("init"));
  EXPECT_TRUE(ShowsScreen(ann, *rig.devices->screen));
  EXPECT_TRUE(ShowsScreen(bob, *rig.devices->screen));

  // From here both follow the same updates.
  PaintPattern(*rig.devices->screen, 23);
  for (const ClientCall& c : rig.SendCycle()) {
    ann.PaintScreen(c.fn.AsString("next"));
    bob.PaintScreen(c.fn.AsString("next"));
  }
  EXPECT_TRUE(ShowsScreen(ann, *rig.devices->screen));
  EXPECT_TRUE(ShowsScreen(bob, *rig.devices->screen));
}

TEST(DesktopHostAdmission, RequestsThatAreNotGranted) {
  // One request that must not lead to an "add" call, with the setup that blocks it and whether the
  // local user is expected to be asked.
  struct Case {
    const char* name;
    std::function<void(HostRig&)> configure;
    pack::FunctionCall request;
    bool confirmation_asked;
  };
  std::vector<Case> cases;
  // The name alone is not enough: a "desk" call that carries any field, here x = 1, is not taken
  // as a request to open the desktop.
  cases.push_back(
      {"desk with a parameter", {}, Fn(msg::kDesk, [](auto& f) { f.SetInteger("x", 1); }), false});
  // Both view flags have to be cleared, since either of them could grant the right.
  cases.push_back({"no view right",
                   [](HostRig& r) {
                     r.host.SetGAllowView(false);
                     r.host.SetGAllowViewSuper(false);
                   },
                   Fn(msg::kDesk), false});
  cases.push_back({"access question refused",
                   [](HostRig& r) {
                     // The hook answers through its reference parameter; setting it to false
                     // refuses the user without any question to the local user.
                     r.host.SetOnQueryAccess(
                         [](portal::client::PortalModule&, const std::string&, bool& a) { a = false; });
                   },
                   Fn(msg::kDesk), false});
  cases.push_back(
      {"local user says no", [](HostRig& r) { r.host.SetGConfirmAllLogins(true); }, Fn(msg::kDesk), true});
  // The local user is asked before the view right is looked at.
  cases.push_back({"local user says yes, no view right",
                   [](HostRig& r) {
                     r.host.SetGConfirmAllLogins(true);
                     r.notes.answer = true;
                     r.host.SetGAllowView(false);
                     r.host.SetGAllowViewSuper(false);
                   },
                   Fn(msg::kDesk), true});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostRig rig;
    // Runs on a host that has already started, so these cases also show that rights are read when
    // the request arrives, not at start.
    if (c.configure) c.configure(rig);
    rig.Batch([&] { rig.Receive("ann", c.request); });
    EXPECT_TRUE(rig.client.Take().empty());
    const std::vector<std::string> notes = rig.notes.Lines();
    if (c.confirmation_asked)
      EXPECT_EQ(notes, (std::vector<std::string>{"confirm Confirm Desktop Access: ann wants to access your "
                                                 "desktop. Do you want to allow this?"}));
    else
      EXPECT_TRUE(notes.empty());
  }
  // The counterpart to the refusals: with the same question answered yes and the view right left
  // on, the user is admitted. This shows that the refusals above are not caused by the
  // confirmation setting itself.
  HostRig confirmed;
  confirmed.host.SetGConfirmAllLogins(true);
  confirmed.notes.answer = true;
  confirmed.Batch([&] { confirmed.Receive("ann", Fn(msg::kDesk)); });
  EXPECT_EQ(Describe(confirmed.client.Take()), (std::vector<std::string>{"add annidesk"}));
}

TEST(DesktopHostAdmission, DeparturesKeepControlActiveUntilTheLastViewerLeaves) {
  HostRig rig;
  rig.Admit({"ann", "bob"});
  int changes = 0;
  // Set after the admission, so the counter covers departures only.
  rig.host.on_desk_top_active_changed = [&](DesktopHost&) { ++changes; };
  // ann holds Shift down; the last departure lets it go with the encoder.
  rig.Receive("ann", Fn(msg::kKey, [](auto& f) { f.SetInteger("d", 16); }));
  ASSERT_EQ(*rig.devices->events, (std::vector<std::string>{"down 16"}));

  rig.Left("desk", "bob");
  EXPECT_TRUE(rig.host.ControlActive());
  // The hook fires for bob's departure although control stays active, so a listener has to read
  // the state rather than assume that it flipped.
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(rig.left, (std::vector<std::string>{"bob"}));
  // Still only the "down 16" from ann: a departure must not release keys while another viewer
  // remains.
  EXPECT_EQ(rig.devices->events->size(), 1u);

  rig.Left("desk", "ann");
  EXPECT_FALSE(rig.host.ControlActive());
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(rig.left, (std::vector<std::string>{"bob", "ann"}));
  EXPECT_EQ(rig.devices->events->back(), "up 16");
  // Losing the last viewer stops the sending but keeps the capture, which depends on the allow
  // flags and not on who is watching.
  EXPECT_TRUE(rig.host.HasCapture());
  EXPECT_FALSE(rig.host.WantsToSend(nullptr));

  // A viewer that leaves "idesk" before it got its picture is reported gone too.
  rig.Left("idesk", "cid");
  EXPECT_EQ(rig.left.back(), "cid");

  // Close tells the viewer that the presenter removes it, then removes it from "desk".
  rig.host.Close("ann");
  EXPECT_EQ(Describe(rig.client.Take()), (std::vector<std::string>{"user ann removed", "remove anndesk"}));
}

// ------------------------------------------------------------------ rights

struct RightsCase {
  // One control message and the proof that it took effect. Two tests share the list: without the
  // control right "acted" must be false, with it true, so a new kind of message is covered in both
  // directions by a single entry.
  const char* name;
  std::string user;  // "ann" watches; "eve" has not opened the desktop
  std::function<pack::FunctionCall()> message;
  // Gets the calls taken after the message as well as the rig, because some effects show only in
  // what was sent and others only in the devices, settings or notes.
  std::function<bool(HostRig&, const std::vector<ClientCall>&)> acted;
};

std::vector<RightsCase> ControlMessages() {
  // Any recorded event counts, so the tests clear the list before they deliver the message.
  const auto input_seen = [](HostRig& r, const std::vector<ClientCall>&) {
    return !r.devices->events->empty();
  };
  // Packs through a throwaway clipboard, so the message carries the same format that the host
  // itself produces.
  const auto packed_text = [] {
    platform::MemoryClipboard c;
    c.Write({{"text/plain", "from viewer"}});
    return PackClipboard(c);
  };
  return {
      {"mouse button", "ann",
       [] {
         return Fn(msg::kMouse, [](auto& f) {
           f.SetInteger("d", 1);
           f.SetInteger("x", 3);
           f.SetInteger("y", 4);
         });
       },
       input_seen},
      {"mouse move", "ann",
       [] {
         return Fn(msg::kMouse, [](auto& f) {
           f.SetInteger("x", 3);
           f.SetInteger("y", 4);
         });
       },
       input_seen},
      {"mouse wheel", "ann", [] { return Fn(msg::kMouse, [](auto& f) { f.SetInteger("w", 120); }); },
       input_seen},
      {"key down", "ann", [] { return Fn(msg::kKey, [](auto& f) { f.SetInteger("d", 65); }); }, input_seen},
      {"typed text", "ann",
       [] {
         return Fn(msg::kKey, [](auto& f) {
           f.SetString("p", "ab");
           f.SetInteger("k", 65);
         });
       },
       input_seen},
      {"special key", "ann", [] { return Fn(msg::kKey, [](auto& f) { f.SetString("s", "AT"); }); },
       input_seen},
      {"hide wallpaper", "ann", [] { return Fn(msg::kKey, [](auto& f) { f.SetString("s", "HDESK"); }); },
       [](HostRig& r, const auto&) { return r.devices->background->changes == 1; }},
      {"hide wallpaper before opening", "eve",
       [] { return Fn(msg::kKey, [](auto& f) { f.SetString("s", "HDESK"); }); },
       [](HostRig& r, const auto&) { return r.devices->background->changes == 1; }},
      {"settings", "ann",
       [] {
         // The rig starts at 32-bit colour, so a 16-bit limit afterwards can only come from this
         // message.
         return Fn(msg::kChangeDesk, [](auto& f) { f.SetInteger("color", Ordinal(ColorLimit::k16bit)); });
       },
       [](HostRig& r, const auto&) { return r.host.GColorLimit() == ColorLimit::k16bit; }},
      {"clipboard in", "ann",
       [packed_text] { return Fn(msg::kClipboard, [&](auto& f) { f.SetString("s", packed_text()); }); },
       [](HostRig& r, const auto&) {
         return r.clipboard->Read() == std::vector<platform::ClipboardEntry>{{"text/plain", "from viewer"}};
       }},
      {"clipboard out", "ann", [] { return Fn(msg::kGetClipboard); },
       [](HostRig&, const std::vector<ClientCall>& calls) { return !calls.empty(); }},
      {"lock inputs", "ann",
       [] { return Fn(msg::kLockInputs, [](auto& f) { f.SetBoolean("locked", true); }); },
       [](HostRig& r, const auto&) { return r.notes.Lines() == std::vector<std::string>{"post 1044 1 0"}; }},
      {"blank screen", "ann", [] { return Fn(msg::kBlankScreen); },
       [](HostRig& r, const auto&) { return r.notes.Lines() == std::vector<std::string>{"post 2027 0 0"}; }},
  };
}

TEST(DesktopHostRights, WithoutTheControlRightControlMessagesChangeNothing) {
  for (const RightsCase& c : ControlMessages()) {
    SCOPED_TRACE(c.name);
    // As the presenter configures it: viewers watch, nobody controls.
    HostRig rig([](DesktopHost& h) {
      // Only control is taken away. The view flags stay on, because ann must still be admitted as
      // a watcher.
      h.SetGAllowControl(false);
      h.SetGAllowControlSuper(false);
    });
    rig.Admit({"ann"});
    // Gives the host a content of its own, so that a clipboard overwritten by the viewer and one
    // sent out to the viewer can both be noticed.
    rig.clipboard->Write({{"text/plain", "host's own"}});
    rig.client.Take();
    rig.devices->events->clear();
    rig.Receive(c.user, c.message());
    const std::vector<ClientCall> calls = rig.client.Take();
    // Besides the entry's own check, every other visible effect is checked too, so a refused
    // message cannot slip through by acting in some unexpected place.
    EXPECT_FALSE(c.acted(rig, calls));
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(rig.devices->events->empty());
    EXPECT_EQ(rig.devices->background->changes, 0);
    EXPECT_EQ(rig.host.GColorLimit(), ColorLimit::k32bit);
    EXPECT_EQ(rig.clipboard->Read(), (std::vector<platform::ClipboardEntry>{{"text/plain", "host's own"}}));
    EXPECT_TRUE(rig.notes.Lines().empty());
  }
}

TEST(DesktopHostRights, WithoutAccessControlEveryUserMayViewAndControl) {
  for (const RightsCase& c : ControlMessages()) {
    SCOPED_TRACE(c.name);
    HostRig rig([](DesktopHost& h) {
      // With access control off the two allow flags set to false below no longer count: ann is
      // still admitted and each message acts.
      h.SetAccessControl(false);
      h.SetGAllowView(false);
      h.SetGAllowControl(false);
    });
    rig.Admit({"ann"});
    rig.clipboard->Write({{"text/plain", "host's own"}});
    rig.client.Take();
    rig.devices->events->clear();
    // For the entry with eve this is a message from a user who never opened the desktop. Hiding
    // the wallpaper depends on the control right alone, unlike ordinary keys and mouse events,
    // which need an open desktop.
    rig.Receive(c.user, c.message());
    EXPECT_TRUE(c.acted(rig, rig.client.Take()));
  }
}

TEST(DesktopHostRights, ViewerMessagesNeedAnOpenDesktop) {
  // The rights keep their defaults, under which a viewer may control. What holds eve's messages
  // back is therefore only that she is not watching.
  HostRig rig;
  rig.Admit({"ann"});
  rig.client.Take();
  const pack::FunctionCall dialog = Fn(msg::kDialog, [](auto& f) { f.SetText("m", "hello"); });
  rig.Receive("eve", dialog);
  rig.Receive("eve", Fn(msg::kMouse, [](auto& f) {
                f.SetInteger("x", 1);
                f.SetInteger("y", 1);
              }));
  rig.Receive("eve", Fn(msg::kKey, [](auto& f) { f.SetInteger("d", 65); }));
  EXPECT_TRUE(rig.notes.Lines().empty());
  EXPECT_TRUE(rig.devices->events->empty());
  rig.Receive("ann", dialog);
  EXPECT_EQ(rig.notes.Lines(), (std::vector<std::string>{"Message from Remote User: hello"}));

  // A button the viewer's mouse does not have only records who pointed last.
  rig.Receive("ann", Fn(msg::kMouse, [](auto& f) {
                f.SetInteger("d", 4);
                f.SetInteger("x", 1);
                f.SetInteger("y", 1);
              }));
  EXPECT_TRUE(rig.devices->events->empty());
}

// ------------------------------------------------------------------ settings

TEST(DesktopHostSettings, SettersStoreGatewayParametersWhenAsked) {
  HostRig rig;
  rig.host.SetGColorLimit(ColorLimit::k16bit);
  EXPECT_TRUE(rig.client.Take().empty()) << "nothing is stored without GwStoreParams";

  // From here on each setter that really changes a value also sends a "param" call; setting the
  // current value again sends none.
  rig.host.SetGwStoreParams(true);
  rig.host.SetGAllowView(false);
  rig.host.SetGFullScreen(false);
  rig.host.SetGFrameRate(FrameRate::k10);
  // The mirror switch and the encoder name are linked. Turning the switch on stores true; choosing
  // a new encoder name stores the name and then MirrorDriver=false; turning it on again stores
  // true once more. The repeated name changes nothing, so the switch stays on at the end.
  rig.host.SetGUseMirrorDriver(true);
  rig.host.SetGEncoderClassName("Mirror Driver");
  rig.host.SetGUseMirrorDriver(true);
  rig.host.SetGEncoderClassName("Mirror Driver");  // same name: nothing stored
  rig.host.SetGFrameRate(FrameRate::k10);          // same value: nothing stored
  std::vector<std::string> stored;
  for (const ClientCall& c : rig.client.Take()) {
    // Anything but a parameter call would be an unexpected side effect. Booleans are spelled out
    // here, and other kinds use their text form, so a frame rate arrives as "5".
    ASSERT_EQ(c.kind, "param");
    stored.push_back(c.target + "=" +
                     (c.value.Kind() == pack::ValueKind::kBoolean ? (c.value.AsBoolean() ? "true" : "false")
                                                                  : c.value.AsText()));
  }
  // Two names are stored in the opposite sense: GAllowView false becomes NoViewDesktop=true, and
  // GFullScreen false becomes ScreenRegion=true. FrameRate=5 is the ordinal of k10, not a rate.
  EXPECT_EQ(stored, (std::vector<std::string>{"NoViewDesktop=true", "ScreenRegion=true", "FrameRate=5",
                                              "MirrorDriver=true", "EncoderClassName=Mirror Driver",
                                              "MirrorDriver=false", "MirrorDriver=true"}));
  EXPECT_TRUE(rig.host.GUseMirrorDriver());
}

TEST(DesktopHostSettings, LoadedParametersApplyOnlyAsACompleteRecord) {
  const auto load = [](HostRig& rig, const std::function<void(pack::Record&)>& fill) {
    pack::Value params;
    fill(params.NewRecord());
    rig.host.HandleParams(nullptr, params);
  };
  HostRig rig;
  // Storing is switched on so that a loaded value written back to the gateway would show up in the
  // client.
  rig.host.SetGwStoreParams(true);
  rig.client.Take();
  // A record with just this one entry is passed over as a whole; even the value it does contain is
  // not applied.
  load(rig, [](pack::Record& r) { r.SetBoolean("NoViewDesktop", true); });
  EXPECT_TRUE(rig.host.GAllowView());

  load(rig, [](pack::Record& r) {
    // Written in lower case on purpose: parameter names are matched without regard to case.
    r.SetBoolean("noviewdesktop", true);
    r.SetBoolean("ScreenRegion", true);
    r.SetInteger("ColorLimit", Ordinal(ColorLimit::k4bit));
    r.SetInteger("FrameRate", 99);  // no such rate: kept
    r.SetText("EncoderClassName", "Mirror Driver");
    r.SetBoolean("RestrictAccess", false);
  });
  EXPECT_FALSE(rig.host.GAllowView());
  EXPECT_FALSE(rig.host.GFullScreen());
  EXPECT_EQ(rig.host.GColorLimit(), ColorLimit::k4bit);
  // The unknown rate 99 leaves the default in place and does not keep the other values of the
  // record from being applied.
  EXPECT_EQ(rig.host.GFrameRate(), FrameRate::kMax);
  EXPECT_EQ(rig.host.GEncoderClassName(), "Mirror Driver");
  EXPECT_TRUE(rig.client.Take().empty()) << "loaded values are not stored back";
}

TEST(DesktopHostSettings, ChangeDeskAppliesWellTypedValuesAndRestartsWithAFullPicture) {
  HostRig rig([](DesktopHost& h) { h.SetGwStoreParams(true); });
  rig.Admit({"ann"});
  rig.SendCycle();
  rig.client.Take();
  // Each field is judged separately: a bad number or a wrong kind is skipped, while the good ones
  // in the same message, "frame" and "layered", still apply.
  rig.Receive("ann", Fn(msg::kChangeDesk, [](auto& f) {
                f.SetInteger("frame", Ordinal(FrameRate::k25));
                f.SetInteger("scrblocks", 99);            // no such band count: ignored
                f.SetBoolean("color", true);              // wrong kind: ignored
                f.SetText("EncoderClassName", "Mirror");  // text, not a byte string: ignored
                f.SetBoolean("layered", true);
              }));
  EXPECT_EQ(rig.host.GFrameRate(), FrameRate::k25);
  EXPECT_EQ(rig.host.GSendScreenInBlocks(), ScreenBlocks::k1);
  EXPECT_EQ(rig.host.GColorLimit(), ColorLimit::k32bit);
  EXPECT_EQ(rig.host.GEncoderClassName(), "");
  EXPECT_TRUE(rig.host.GCaptureLayeredWindows());
  // One call each for the frame rate and the layered windows; ignored fields store nothing.
  EXPECT_EQ(rig.client.Take().size(), 2u) << "both changes stored";

  // With a viewer watching, the capture is rebuilt after the next send; the send after that
  // carries a whole new picture with its geometry.
  rig.SendCycle();
  // The first cycle still used the old capture and rebuilt it afterwards, so only this second one
  // shows the new settings.
  const std::vector<ClientCall> calls = rig.SendCycle();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].fn.Contains("next"));
  // The new whole picture travels as an ordinary "next" to the group, not as "init"; the "res"
  // entry is what tells it from a plain update.
  EXPECT_TRUE(pack::UnpackRecord(calls[0].fn.AsString("next")).Contains("res"));
  // For k25 the pause is 1000 / 25 = 40.
  EXPECT_EQ(rig.host.FramePause(), 40);

  // The same field is accepted now because it is a byte string; the text value above was ignored
  // for its kind, not for its content.
  rig.Receive("ann", Fn(msg::kChangeDesk, [](auto& f) { f.SetString("EncoderClassName", "Default (GDI)"); }));
  EXPECT_EQ(rig.host.GEncoderClassName(), "Default (GDI)");
}

TEST(DesktopHostSettings, HostParamsReportTheCurrentSettings) {
  HostRig rig;
  rig.host.SetGFrameRate(FrameRate::kSleep50);
  rig.host.SetGUseMouseDriver(true);
  // Ann has not been admitted here, so the settings can be asked for before the desktop is opened.
  rig.Receive("ann", Fn(msg::kGetHostParams));
  const std::vector<ClientCall> calls = rig.client.Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(Describe(calls[0]),
            "user ann hostparams color colorlow frame scrblocks scrblocks2 scrlimit colorpercent "
            "scr2delay mirror mouse monitors layered EncoderClassName");
  EXPECT_EQ(calls[0].fn.AsInteger("color"), Ordinal(ColorLimit::k32bit));
  EXPECT_EQ(calls[0].fn.AsInteger("frame"), Ordinal(FrameRate::kSleep50));
  EXPECT_TRUE(calls[0].fn.AsBoolean("mouse"));
  // The name goes out as text, although a change request has to bring it as a byte string. The two
  // directions are not symmetric.
  EXPECT_EQ(calls[0].fn.KindOf("EncoderClassName"), pack::ValueKind::kText);
}

TEST(DesktopHostSettings, FrameRateGivesPauseOrSleep) {
  struct Case {
    FrameRate rate;
    int pause, sleep;
  };
  // A rate yields either a pause or a sleep, and the other one is 0. The counted rates divide
  // 1000, so k10 gives 100 and k1 gives 1000; kMax still pauses for 16; the sleep values are
  // passed on as they are.
  for (const Case c :
       {Case{FrameRate::kMax, 16, 0}, Case{FrameRate::k10, 100, 0}, Case{FrameRate::k1, 1000, 0},
        Case{FrameRate::kSleep50, 0, 50}, Case{FrameRate::kSleep500, 0, 500}}) {
    HostRig rig([&](DesktopHost& h) { h.SetGFrameRate(c.rate); });
    EXPECT_EQ(rig.host.FramePause(), c.pause) << Ordinal(c.rate);
    EXPECT_EQ(rig.host.FrameSleep(), c.sleep) << Ordinal(c.rate);
  }
  // No allow flag at all: no capture.
  HostRig none([](DesktopHost& h) {
    h.SetGAllowView(false);
    h.SetGAllowViewSuper(false);
    h.SetGAllowControl(false);
    h.SetGAllowControlSuper(false);
  });
  EXPECT_FALSE(none.host.HasCapture());
}

// ------------------------------------------------------------------ clipboard

TEST(DesktopHostClipboard, ExchangeSendsOnlyWhatTheViewerHasNotSeen) {
  HostRig rig;
  rig.Admit({"ann", "bob"});
  rig.client.Take();
  const auto sent_clipboard = [&](const std::string& user) -> std::optional<std::string> {
    rig.Receive(user, Fn(msg::kGetClipboard));
    std::vector<ClientCall> calls = rig.client.Take();
    if (calls.empty()) return std::nullopt;
    EXPECT_EQ(calls[0].fn.FunctionName(), "cbrd");
    return calls[0].fn.Contains("s") ? calls[0].fn.AsString("s") : std::string("<none>");
  };
  // Empty clipboard, nothing exchanged yet: "cbrd" without "s".
  EXPECT_EQ(sent_clipboard("bob"), "<none>");
  // Bob was just told that the clipboard is empty, so asking again without a change gets no
  // answer.
  EXPECT_EQ(sent_clipboard("bob"), std::nullopt);

  platform::MemoryClipboard theirs;
  theirs.Write({{"text/plain", "copied there"}});
  const std::string packed = PackClipboard(theirs);
  rig.Receive("ann", Fn(msg::kClipboard, [&](auto& f) { f.SetString("s", packed); }));
  EXPECT_EQ(rig.clipboard->Read(), theirs.Read());
  EXPECT_EQ(sent_clipboard("ann"), std::nullopt) << "ann has it already";
  // What was exchanged is remembered for each user: ann's own content is not echoed to her, while
  // bob, who last saw an empty clipboard, gets it in exactly the packed form ann sent.
  EXPECT_EQ(sent_clipboard("bob"), packed);

  rig.clipboard->Write({{"text/plain", "copied here"}});
  EXPECT_EQ(sent_clipboard("ann"), PackClipboard(*rig.clipboard));

  // An empty value empties the host's clipboard.
  rig.Receive("ann", Fn(msg::kClipboard, [](auto& f) { f.SetString("s", ""); }));
  EXPECT_TRUE(rig.clipboard->Read().empty());
  // Loaded parameters forget what was exchanged.
  rig.host.HandleParams(nullptr, pack::Value());
  // Ann emptied the clipboard herself, so without the reset she would count as up to date and get
  // no answer.
  EXPECT_EQ(sent_clipboard("ann"), "<none>");
}

// ------------------------------------------------------------------ without a display

TEST(DesktopHostDisplay, WithoutADisplayCapturingFailsWithTheDisplayError) {
  const char* saved = std::getenv("DISPLAY");
  // Copied now, because the pointer from getenv may no longer be valid once the environment
  // changes. Later the pointer is only compared with null.
  const std::string restore = saved != nullptr ? saved : "";
  unsetenv("DISPLAY");
  {
    // The inner block makes sure that the host and its devices are gone before DISPLAY is
    // restored.
    RecordingPortalClient client;
    DesktopHost host(platform::MakeX11Devices());
    host.SetClient(&client);
    // Neither the start nor the request needs a display; both must pass without an exception, as
    // the devices are first needed for a picture.
    host.HandleStart(nullptr, pack::Value());
    host.BeginReceive(nullptr);
    host.HandleUserData(nullptr, "ann", Fn(msg::kDesk));
    host.EndReceive(nullptr);
    client.Take();
    host.BeginReceive(nullptr);
    host.HandleUserJoinedMyGroup(nullptr, "idesk", "ann");
    try {
      // The join above was only noted. The capture, and with it the failure, happens when the
      // batch ends.
      host.EndReceive(nullptr);
      // Records the failure without leaving the test, so that DISPLAY is still restored below.
      ADD_FAILURE() << "a full picture without a display";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("cannot open display"), std::string::npos) << e.what();
    }
    // The batch is over: the next one does not try again.
    host.BeginReceive(nullptr);
    // The failed newcomer must not stay pending, or this empty batch would try the capture again
    // and throw outside the try block.
    host.EndReceive(nullptr);
    EXPECT_TRUE(client.Take().empty());
    host.SetClient(nullptr);
  }
  // Decides by the pointer, so a variable that was not set before stays unset instead of coming
  // back as an empty one.
  if (saved != nullptr) setenv("DISPLAY", restore.c_str(), 1);
}

}  // namespace
}  // namespace konvero::desktop::host
