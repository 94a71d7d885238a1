// The viewer's side of the desktop protocol for a participant who watches,
// driven through the portal client's events.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { DesktopSession, SessionEnd, type SessionOutcome, sessionEndTexts } from "../src/desktop/desktop_session";
import { FunctionCall, Record } from "../src/pack/value";
import type { PortalClient, PortalEvents } from "../src/portal/portal_client";

// The parts of the portal client the session uses.
class ClientStub {
  events: PortalEvents = {};
  sent: [string, FunctionCall][] = [];
  identityProblem = "";
  loggedIn = false;
  started = false;
  infos = new Map<string, Record>();
  userInfo(user: string): Record | null {
    return this.infos.get(user) ?? null;
  }
  start() {
    this.started = true;
  }
  sendToUser(user: string, call: FunctionCall) {
    this.sent.push([user, call]);
  }
}

function session() {
  const client = new ClientStub();
  const seen = {
    statuses: [] as string[],
    data: [] as [string, string][],
    ended: [] as SessionOutcome[],
  };
  const timers: (() => void)[] = [];
  const s = new DesktopSession(
    client as unknown as PortalClient,
    {
      status: (t) => seen.statuses.push(t),
      data: (screen, cursor) => seen.data.push([new TextDecoder().decode(screen), new TextDecoder().decode(cursor)]),
      ended: (outcome) => seen.ended.push(outcome),
    },
    { setTimeout: (fn) => timers.push(fn) },
  );
  s.start();
  return { s, client, seen, e: client.events, timers };
}

// A session that is in and showing the presenter's screen.
function watching() {
  const w = session();
  w.client.loggedIn = true;
  w.e.logIn!();
  w.e.userLoggedIn!("Presenter");
  w.e.joinedUsersGroup!("idesk", "Presenter");
  w.s.pictureShown();
  return w;
}

const kUnableToConnect = "Unable to connect to the Gateway.";

const bytes = (text: string) => new TextEncoder().encode(text);

describe("desktop session of a participant who watches", () => {
  it("asks the presenter for its desktop with a viewer's settings", () => {
    const { client, seen, e } = session();
    assert.ok(client.started);
    e.logIn!();
    e.userLoggedIn!("Presenter");
    e.userLoggedIn!("someone-else"); // one presenter is followed
    assert.deepEqual(
      client.sent.map(([u, c]) => [u, c.functionName, c.fields().map((f) => [f.name, f.value])]),
      [
        ["Presenter", "key", [["s", "HDESK"]]],
        [
          "Presenter",
          "chgdesk",
          [
            ["color", 1],
            ["colorlow", 5],
            ["frame", 0],
            ["scrblocks", 2],
            ["scrblocks2", 0],
            ["scrlimit", 0],
            ["scr2delay", 1],
            ["layered", true],
          ],
        ],
        ["Presenter", "desk", []],
      ],
    );
    assert.deepEqual(seen.statuses, ["Connecting to the presenter. Please wait ...", "Waiting for the presenter's screen ..."]);
  });

  it("takes screen data only once admitted, and ends when the presenter closes the session", () => {
    const { s, client, seen, e } = session();
    // The presenter's name travels in its login's "RealName", without its control characters.
    client.infos.set("Presenter", new Record().set("info_RealName", " Ann\u001b Lee "));
    e.userLoggedIn!("Presenter");
    assert.equal(s.presenterName, "Ann Lee");
    const desk = (fields: [string, string][]) => {
      const call = new FunctionCall("desk");
      for (const [name, value] of fields) call.set(name, bytes(value));
      return call;
    };
    e.userData!("Presenter", desk([["init", "too early"]]));
    e.joinedUsersGroup!("idesk", "presenter");
    assert.equal(seen.statuses.at(-1), "Loading Ann Lee's screen. Please wait ...");
    assert.deepEqual(client.sent.at(-1)![1].functionName, "gethostparams");
    e.userData!("Presenter", desk([["init", "picture"], ["cur", "pointer"]]));
    s.pictureShown();
    e.joinedUsersGroup!("desk", "Presenter");
    e.leftUsersGroup!("idesk", "Presenter"); // moved on to "desk": not an end
    e.userData!("Presenter", desk([["next", "change"]]));
    e.userData!("Presenter", desk([["cur", "moved"]]));
    e.userData!("Presenter", new FunctionCall("desk")); // a bare "desk" carries nothing
    e.userData!("Presenter", new FunctionCall("hostparams").set("color", 1)); // not screen data
    assert.deepEqual(seen.data, [
      ["picture", "pointer"],
      ["change", ""],
      ["", "moved"],
    ]);
    assert.deepEqual(seen.ended, []);
  });

  it("asks for the desktop again when the connection comes back in the same login, once it is open", () => {
    const waiting = session();
    waiting.e.connectionBack!();
    assert.equal(waiting.client.sent.length, 0);
    const w = watching();
    const sent = w.client.sent.length;
    w.e.connectionBack!();
    assert.deepEqual(
      w.client.sent.slice(sent).map(([u, c]) => [u, c.functionName, c.count]),
      [["Presenter", "desk", 0]],
    );
  });

  it("tells a presenter that quits as the session closed, whichever notice comes first", () => {
    const closed: SessionOutcome = { end: SessionEnd.ClosedByPresenter, reason: "" };
    const leftFirst = watching();
    leftFirst.e.leftUsersGroup!("desk", "Presenter");
    leftFirst.e.userLoggedOut!("Presenter");
    const logoutFirst = watching();
    logoutFirst.e.userLoggedOut!("presenter");
    logoutFirst.e.leftUsersGroup!("desk", "Presenter");
    // A send that fails as the presenter's gateway stops, before its notices are dispatched.
    const sendFailedFirst = watching();
    sendFailedFirst.e.error!(kUnableToConnect);
    sendFailedFirst.e.userLoggedOut!("Presenter");
    sendFailedFirst.timers.forEach((fn) => fn());
    for (const w of [leftFirst, logoutFirst, sendFailedFirst]) assert.deepEqual(w.seen.ended, [closed]);
    assert.equal(sessionEndTexts(closed).message, "The meeting has ended.");
    assert.equal(sessionEndTexts(closed).error, false);
  });

  it("tells a participant the presenter removed apart from the meeting's end", () => {
    const removed: SessionOutcome = { end: SessionEnd.RemovedByPresenter, reason: "" };
    const w = watching();
    w.e.joinedUsersGroup!("desk", "Presenter");
    w.e.userData!("Presenter", new FunctionCall("removed"));
    w.e.leftUsersGroup!("desk", "Presenter");
    assert.deepEqual(w.seen.ended, [removed]);
    assert.equal(sessionEndTexts(removed).message, "The presenter removed you from the meeting.");
    // Only the presenter followed can say so.
    const other = watching();
    other.e.joinedUsersGroup!("desk", "Presenter");
    other.e.userData!("someone-else", new FunctionCall("removed"));
    other.e.leftUsersGroup!("desk", "Presenter");
    assert.deepEqual(other.seen.ended, [{ end: SessionEnd.ClosedByPresenter, reason: "" }]);
  });

  it("tells a presenter that vanishes as no longer reachable", () => {
    const unreachable: SessionOutcome = { end: SessionEnd.PresenterUnreachable, reason: kUnableToConnect };
    // The receive loop fails: at once.
    const getFailed = watching();
    getFailed.client.loggedIn = false;
    getFailed.e.error!(kUnableToConnect);
    // Only a send failed: once the wait for closing notices is over.
    const putFailed = watching();
    putFailed.e.error!(kUnableToConnect);
    assert.deepEqual(putFailed.seen.ended, []);
    putFailed.timers.forEach((fn) => fn());
    for (const w of [getFailed, putFailed]) assert.deepEqual(w.seen.ended, [unreachable]);
    const texts = sessionEndTexts(unreachable);
    assert.match(texts.message, /the presenter is no longer reachable/);
    assert.ok(texts.message.includes(kUnableToConnect));
    assert.equal(texts.error, true);
  });

  it("tells failures before the picture apart: unreachable gateway, no access, identity", () => {
    const cases: [string, (w: ReturnType<typeof session>) => void, SessionOutcome, RegExp][] = [
      [
        "gateway never reached",
        (w) => w.e.error!(kUnableToConnect),
        { end: SessionEnd.GatewayUnreachable, reason: kUnableToConnect },
        /cannot be reached: check that the presentation is still running/,
      ],
      [
        "presenter seen, no picture",
        (w) => {
          w.e.logIn!();
          w.e.userLoggedIn!("Presenter");
          w.e.error!("(GET) User logged out");
        },
        { end: SessionEnd.NoAccess, reason: "(GET) User logged out" },
        /^No access to the remote desktop\n\(GET\) User logged out$/,
      ],
      [
        "identity refused",
        (w) => {
          w.client.identityProblem = "The presenter's identity does not match";
          w.e.error!("Invalid Encryption/Secure Key.");
        },
        { end: SessionEnd.Failed, reason: "The presenter's identity does not match", identityRefused: true },
        /^The presenter's identity does not match$/,
      ],
    ];
    for (const [name, drive, outcome, text] of cases) {
      const w = session();
      drive(w);
      assert.deepEqual(w.seen.ended, [outcome], name);
      assert.match(sessionEndTexts(outcome).message, text, name);
    }
  });
});
