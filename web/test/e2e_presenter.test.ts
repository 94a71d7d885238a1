// The web client against a real `konvero present`: the authenticated
// handshake, login, the "Get"/"Put" loops and the viewer's side of the desktop
// protocol, until screen payloads arrive; then the presenter quits.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { DesktopSession } from "../src/desktop/desktop_session";
import { PortalClient } from "../src/portal/portal_client";
import { unpack } from "../src/pack/packed_form";
import { Record } from "../src/pack/value";
import { kIdentityMismatchMessage } from "../src/wire/identity";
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

describe("web client against konvero present", { skip: binary ? false : "no konvero binary built" }, () => {
  const presenter = new Presenter();

  before(async () => {
    await presenter.start(binary!);
  });

  after(async () => {
    await presenter.stop();
  });

  async function joinAs(name: string, expectedIdentity: string) {
    const sodium = await loadSodium();
    const client = new PortalClient({
      sodium,
      transport: fetchTransport(presenter.origin),
      expectedIdentity,
      userName: name,
      customLoginData: (login) => login.set("IsControl", "true").set("ZentavoID", "ZentavoQMR"),
      retryOtherCalls: 5,
    });
    const seen = { statuses: [] as string[], screens: [] as Uint8Array[], cursors: 0, ended: null as null | { message: string; byPresenter: boolean } };
    const session = new DesktopSession(client, {
      status: (text) => seen.statuses.push(text),
      data: (screen, cursor) => {
        if (screen.length > 0) {
          seen.screens.push(screen);
          session.pictureShown();
        }
        if (cursor.length > 0) ++seen.cursors;
      },
      ended: (message, how) => (seen.ended = { message, byPresenter: how.byPresenter }),
    });
    session.start();
    return { client, session, seen };
  }

  it("refuses a gateway whose identity is not the link's", async () => {
    const other = presenter.fingerprint.startsWith("A") ? "B" + presenter.fingerprint.slice(1) : "A" + presenter.fingerprint.slice(1);
    const { client, seen } = await joinAs("mallory", other);
    await eventually("the refusal", 20000, () => seen.ended !== null);
    assert.equal(seen.ended!.message, kIdentityMismatchMessage);
    assert.equal(seen.ended!.byPresenter, false);
    assert.equal(client.loggedIn, false);
  });

  it("logs in, is admitted and receives screen payloads, then sees the presenter close its view", async () => {
    const { client, session, seen } = await joinAs("web-ann", presenter.fingerprint);
    await eventually("a first picture", 60000, () => seen.screens.length > 0);
    assert.equal(client.presenterIdentity, presenter.fingerprint);
    assert.ok(session.hostName !== "");
    assert.deepEqual(seen.statuses.slice(0, 3), [
      "Connecting to Host. Please wait ...",
      "Waiting for Host Data",
      "Loading initial screen. Please wait ...",
    ]);
    // The first payload is a whole picture of the presenter's 640 x 480 screen.
    const first = unpack(seen.screens[0]);
    assert.ok(first instanceof Record, "a screen payload is a packed record");
    const res = first.get("res");
    assert.ok(res instanceof Record, "the first picture carries the geometry");
    assert.equal(res.integer("Width"), 640);
    assert.equal(res.integer("Height"), 480);
    assert.match(presenter.output, /web-ann/);

    presenter.command("disconnect web-ann");
    await eventually("the end of the session", 30000, () => seen.ended !== null);
    assert.deepEqual(seen.ended, { message: "Session closed by the Host.", byPresenter: true });
    client.close();
  });

  it("sees the presentation end when the presenter quits", async () => {
    const { seen } = await joinAs("web-bob", presenter.fingerprint);
    await eventually("a first picture", 60000, () => seen.screens.length > 0);
    await presenter.quit();
    // The presenter's leaving reaches the viewer as the end of its group or
    // its logout, whichever comes first, or, when its gateway stopped
    // before either reached the viewer, as the connection lost.
    await eventually("the end of the presentation", 30000, () => seen.ended !== null);
    assert.ok(
      [
        "Session closed by the Host.",
        "The presenter has left: the presentation has ended.",
        "Unable to connect to the Gateway.",
      ].includes(seen.ended!.message),
      seen.ended!.message,
    );
  });
});
