// A participant's session that comes back after its connection was lost: "Reconnecting…", new
// logins with the rejoin token of the last one and growing pauses, until the picture is back or
// the reconnect time is over.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { SessionEnd, type SessionOutcome, sessionEndTexts } from "../src/desktop/desktop_session";
import { kReconnecting, RejoiningViewer } from "../src/desktop/rejoining_viewer";
import type { FunctionCall } from "../src/pack/value";
import type { PortalClient, PortalEvents } from "../src/portal/portal_client";

const kUnableToConnect = "Unable to connect to the Gateway.";

// The parts of the portal client the sessions use.
class ClientStub {
  events: PortalEvents = {};
  identityProblem = "";
  loggedIn = false;
  closed = false;
  constructor(
    readonly broughtToken: string,
    public rejoinToken: string,
  ) {}
  start() {}
  close() {
    this.closed = true;
  }
  sendToUser(_user: string, _call: FunctionCall) {}
  userInfo(_user: string): null {
    return null;
  }
  // Logged in (with a token of its own) and shown the presenter's picture.
  watch(viewer: RejoiningViewer, token: string) {
    this.rejoinToken = token;
    this.loggedIn = true;
    this.events.logIn!();
    this.events.userLoggedIn!("Presenter");
    this.events.joinedUsersGroup!("idesk", "Presenter");
    viewer.pictureShown();
  }
  // The receive loop failed: the run is over.
  fail(message: string) {
    this.loggedIn = false;
    this.events.error!(message);
  }
}

function viewer(reconnectMs = 120_000) {
  const clients: ClientStub[] = [];
  const timers: { at: number; fn: () => void }[] = [];
  let now = 1000;
  const seen = { statuses: [] as string[], ended: [] as SessionOutcome[], kept: [] as string[], back: 0 };
  const v = new RejoiningViewer(
    {
      newClient: (token) => {
        const c = new ClientStub(token, token);
        clients.push(c);
        return c as unknown as PortalClient;
      },
      keepToken: (t) => seen.kept.push(t),
      reconnectMs,
      now: () => now,
      setTimeout: (fn, ms) => timers.push({ at: now + ms, fn }),
    },
    {
      status: (t) => seen.statuses.push(t),
      data: () => undefined,
      ended: (o) => seen.ended.push(o),
      reconnected: () => ++seen.back,
    },
  );
  // Moves the clock on by `ms`, running the timers that come due, in order.
  const pass = (ms: number) => {
    const until = now + ms;
    for (;;) {
      timers.sort((a, b) => a.at - b.at);
      const next = timers[0];
      if (!next || next.at > until) break;
      timers.shift();
      now = next.at;
      next.fn();
    }
    now = until;
  };
  return { v, clients, seen, pass, last: () => clients.at(-1)! };
}

describe("a participant's session that reconnects", () => {
  it("says Reconnecting…, logs in again with the last login's token, and is back with the picture", () => {
    const { v, clients, seen, pass, last } = viewer();
    v.start("token-from-before");
    assert.equal(last().broughtToken, "token-from-before");
    last().watch(v, "token-1");
    assert.deepEqual(seen.kept, ["token-1"]);

    // The gateway dropped the login while this device was away.
    last().fail("Logged out: Session expired.");
    assert.ok(clients[0].closed);
    assert.equal(seen.statuses.at(-1), kReconnecting);
    pass(100);
    assert.equal(clients.length, 2);
    assert.equal(last().broughtToken, "token-1");
    // Out of reach at first: tried again after growing pauses, "Reconnecting…" all along.
    last().fail(kUnableToConnect);
    pass(150);
    assert.equal(clients.length, 2, "the second pause is 0.2 s");
    pass(50);
    assert.equal(clients.length, 3);
    const statusesBefore = seen.statuses.length;
    last().watch(v, "token-2");
    assert.equal(seen.back, 1);
    assert.deepEqual(seen.kept, ["token-1", "token-2"]);
    assert.ok(
      seen.statuses.slice(statusesBefore).every((s) => s === kReconnecting),
      "no Waiting / Loading texts while reconnecting",
    );
    // The give-up check of that loss finds it over.
    pass(200_000);
    assert.deepEqual(seen.ended, []);
    assert.equal(clients.length, 3);
  });

  it("says Reconnecting… while the same login's calls are sent again, and is back with the next picture", () => {
    const { v, clients, seen, last } = viewer();
    v.start();
    last().watch(v, "t");
    last().events.connectionLost!();
    last().events.connectionLost!();
    assert.deepEqual(seen.statuses.filter((s) => s === kReconnecting), [kReconnecting]);
    v.pictureShown();
    assert.equal(seen.back, 1);
    assert.equal(clients.length, 1);
  });

  it("gives up with its final text once the reconnect time is over", () => {
    const { v, clients, seen, pass, last } = viewer(120_000);
    v.start();
    last().watch(v, "t");
    last().fail(kUnableToConnect);
    for (let i = 0; i < 200 && seen.ended.length === 0; ++i) {
      pass(1000);
      if (!last().closed) last().fail(kUnableToConnect);
    }
    assert.deepEqual(seen.ended, [{ end: SessionEnd.ReconnectGaveUp, reason: kUnableToConnect, triedMs: 120_000 }]);
    // Pauses of at most 2 s: about one attempt every 2 s.
    assert.ok(clients.length >= 55 && clients.length <= 70, `${clients.length} attempts`);
    const attempts = clients.length;
    pass(10_000);
    assert.equal(clients.length, attempts, "nothing is tried after the end");
    const texts = sessionEndTexts(seen.ended[0]);
    assert.match(texts.message, /^The connection to the presenter was lost and could not be made again within 2 minutes\./);
    assert.equal(texts.error, true);
  });

  it("ends at once what is no lost connection: a refused join, the presenter's end, a refused identity", () => {
    const cases: [string, (w: ReturnType<typeof viewer>) => void, SessionEnd][] = [
      ["never reached", (w) => w.last().fail(kUnableToConnect), SessionEnd.GatewayUnreachable],
      [
        "closed by the presenter",
        (w) => {
          w.last().watch(w.v, "t");
          w.last().events.userLoggedOut!("Presenter");
        },
        SessionEnd.ClosedByPresenter,
      ],
      [
        "identity refused while reconnecting",
        (w) => {
          w.last().watch(w.v, "t");
          w.last().fail(kUnableToConnect);
          w.pass(100);
          w.last().identityProblem = "The presenter's identity does not match";
          w.last().fail("Invalid Encryption/Secure Key.");
        },
        SessionEnd.Failed,
      ],
    ];
    for (const [name, drive, end] of cases) {
      const w = viewer();
      w.v.start();
      drive(w);
      assert.equal(w.seen.ended.length, 1, name);
      assert.equal(w.seen.ended[0].end, end, name);
      const attempts = w.clients.length;
      w.pass(10_000);
      assert.equal(w.clients.length, attempts, name);
    }
  });
});
