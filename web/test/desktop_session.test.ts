// The viewer's side of the desktop protocol for a participant who watches,
// driven through the portal client's events.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { DesktopSession } from "../src/desktop/desktop_session";
import { FunctionCall } from "../src/pack/value";
import type { PortalClient, PortalEvents } from "../src/portal/portal_client";

// The parts of the portal client the session uses.
class ClientStub {
  events: PortalEvents = {};
  sent: [string, FunctionCall][] = [];
  identityProblem = "";
  started = false;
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
    ended: [] as [string, { byPresenter: boolean; noAccess: boolean }][],
  };
  const s = new DesktopSession(client as unknown as PortalClient, {
    status: (t) => seen.statuses.push(t),
    data: (screen, cursor) => seen.data.push([new TextDecoder().decode(screen), new TextDecoder().decode(cursor)]),
    ended: (m, how) => seen.ended.push([m, how]),
  });
  s.start();
  return { s, client, seen, e: client.events };
}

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
    assert.deepEqual(seen.statuses, ["Connecting to Host. Please wait ...", "Waiting for Host Data"]);
  });

  it("takes screen data only once admitted, and ends when the presenter closes the session", () => {
    const { s, client, seen, e } = session();
    e.userLoggedIn!("Presenter");
    const desk = (fields: [string, string][]) => {
      const call = new FunctionCall("desk");
      for (const [name, value] of fields) call.set(name, bytes(value));
      return call;
    };
    e.userData!("Presenter", desk([["init", "too early"]]));
    e.joinedUsersGroup!("idesk", "presenter");
    assert.equal(seen.statuses.at(-1), "Loading initial screen. Please wait ...");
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
    e.leftUsersGroup!("desk", "Presenter");
    e.userLoggedOut!("Presenter");
    assert.deepEqual(seen.ended, [["Session closed by the Host.", { byPresenter: true, noAccess: false }]]);

    const left = session();
    left.e.userLoggedIn!("Presenter");
    left.e.userLoggedOut!("presenter");
    assert.deepEqual(left.seen.ended, [
      ["The presenter has left: the presentation has ended.", { byPresenter: true, noAccess: false }],
    ]);
  });

  it("tells a failure before the first picture as no access, and names an identity problem first", () => {
    const before = session();
    before.e.userLoggedIn!("Presenter");
    before.e.error!("(GET) User logged out");
    assert.deepEqual(before.seen.ended, [["(GET) User logged out", { byPresenter: false, noAccess: true }]]);

    const unreachable = session();
    unreachable.client.identityProblem = "The presenter's identity does not match: someone may be intercepting this connection";
    unreachable.e.error!("Invalid Encryption/Secure Key.");
    assert.deepEqual(unreachable.seen.ended, [
      [unreachable.client.identityProblem, { byPresenter: false, noAccess: false }],
    ]);
  });
});
