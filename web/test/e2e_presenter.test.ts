// The web client against a real `konvero present`: the authenticated
// handshake, login, the "Get"/"Put" loops and the viewer's side of the desktop
// protocol, until screen payloads arrive; then the presenter quits.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { DesktopSession, SessionEnd, type SessionOutcome } from "../src/desktop/desktop_session";
import { PortalClient } from "../src/portal/portal_client";
import { unpack } from "../src/pack/packed_form";
import { Record } from "../src/pack/value";
import { kWrongLinkMessage } from "../src/wire/identity";
import { fetchTransport } from "../src/wire/remote_module";
import { loadSodium } from "../src/wire/sodium";
import { findKonvero, Presenter } from "./support/presenter";

const binary = findKonvero();

function eventually(what: string, ms: number, check: () => boolean): Promise<void> {
  const deadline = Date.now() + ms;
  return new Promise((resolve, reject) => {
    const tick = () => {
      if (check()) return resolve();
      if (Date.now() > deadline) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(tick, 50);
    };
    tick();
  });
}

async function join(presenter: Presenter, name: string, expectedIdentity: string) {
  const sodium = await loadSodium();
  const client = new PortalClient({
    sodium,
    transport: fetchTransport(presenter.origin),
    expectedIdentity,
    userName: name,
    customLoginData: (login) => login.set("IsControl", "true").set("ZentavoID", "ZentavoQMR"),
    retryOtherCalls: 5,
  });
  const seen = { statuses: [] as string[], screens: [] as Uint8Array[], cursors: 0, ended: null as null | SessionOutcome };
  const session = new DesktopSession(client, {
    status: (text) => seen.statuses.push(text),
    data: (screen, cursor) => {
      if (screen.length > 0) {
        seen.screens.push(screen);
        session.pictureShown();
      }
      if (cursor.length > 0) ++seen.cursors;
    },
    ended: (outcome) => (seen.ended = outcome),
  });
  session.start();
  return { client, session, seen };
}

describe("web client against konvero present", { skip: binary ? false : "no konvero binary built" }, () => {
  const presenter = new Presenter();

  before(async () => {
    await presenter.start(binary!);
  });

  after(async () => {
    await presenter.stop();
  });

  const joinAs = (name: string, expectedIdentity: string) => join(presenter, name, expectedIdentity);

  it("refuses a gateway whose identity is not the link's", async () => {
    const other = presenter.fingerprint.startsWith("A") ? "B" + presenter.fingerprint.slice(1) : "A" + presenter.fingerprint.slice(1);
    const { client, seen } = await joinAs("mallory", other);
    await eventually("the refusal", 20000, () => seen.ended !== null);
    assert.deepEqual(seen.ended, { end: SessionEnd.Failed, reason: kWrongLinkMessage, identityRefused: true });
    assert.equal(client.loggedIn, false);
  });

  it("logs in, is admitted and receives screen payloads, then is removed by the presenter", async () => {
    const { client, session, seen } = await joinAs("web-ann", presenter.fingerprint);
    await eventually("a first picture", 60000, () => seen.screens.length > 0);
    assert.equal(client.presenterIdentity, presenter.fingerprint);
    assert.ok(session.hostName !== "");
    // The presenter's name travels beside its login name.
    assert.equal(session.presenterName, "Web Presenter");
    assert.deepEqual(seen.statuses.slice(0, 3), [
      "Connecting to the presenter. Please wait ...",
      "Waiting for the presenter's screen ...",
      "Loading Web Presenter's screen. Please wait ...",
    ]);
    // The first payload is a whole picture of the presenter's 640 x 480 screen.
    const first = unpack(seen.screens[0]);
    assert.ok(first instanceof Record, "a screen payload is a packed record");
    const res = first.get("res");
    assert.ok(res instanceof Record, "the first picture carries the geometry");
    assert.equal(res.integer("Width"), 640);
    assert.equal(res.integer("Height"), 480);
    assert.match(presenter.output, /web-ann/);

    // Removed by the presenter: told apart from the end of the meeting.
    presenter.command("disconnect web-ann");
    await eventually("the end of the session", 30000, () => seen.ended !== null);
    assert.deepEqual(seen.ended, { end: SessionEnd.RemovedByPresenter, reason: "" });
    client.close();
  });

  it("sees the presentation end when the presenter quits", async () => {
    const { seen } = await joinAs("web-bob", presenter.fingerprint);
    await eventually("a first picture", 60000, () => seen.screens.length > 0);
    await presenter.quit();
    // Its group's end and its logout reach the viewer before its gateway stops.
    await eventually("the end of the presentation", 30000, () => seen.ended !== null);
    assert.deepEqual(seen.ended, { end: SessionEnd.ClosedByPresenter, reason: "" });
  });
});

describe("web client and a presenter that vanishes", { skip: binary ? false : "no konvero binary built" }, () => {
  const presenter = new Presenter();

  before(async () => {
    await presenter.start(binary!);
  });

  after(async () => {
    await presenter.stop();
  });

  it("tells it as no longer reachable", async () => {
    const { client, seen } = await join(presenter, "web-cy", presenter.fingerprint);
    await eventually("a first picture", 60000, () => seen.screens.length > 0);
    await presenter.kill();
    await eventually("the end of the session", 60000, () => seen.ended !== null);
    assert.deepEqual(seen.ended, { end: SessionEnd.PresenterUnreachable, reason: "Unable to connect to the Gateway." });
    client.close();
  });
});
