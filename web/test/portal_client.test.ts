// The portal client against a gateway in miniature: the login it sends, the
// tick rules of "Get" and "Put", batching, reposts, ping and logout.
import assert from "node:assert/strict";
import { inflateSync } from "node:zlib";
import { before, describe, it } from "node:test";

import { unpack } from "../src/pack/packed_form";
import { DataSet, FunctionCall, PackedException, type PackedValue, Record } from "../src/pack/value";
import { PortalClient, type PortalClientOptions, type PortalEvents } from "../src/portal/portal_client";
import { loadSodium, type Sodium } from "../src/wire/sodium";
import { FakeGateway } from "./support/fake_gateway";

let sodium: Sodium;
before(async () => {
  sodium = await loadSodium();
});

function eventually(what: string, check: () => boolean, ms = 20000): Promise<void> {
  const deadline = Date.now() + ms;
  return new Promise((resolve, reject) => {
    const tick = () => {
      if (check()) return resolve();
      if (Date.now() > deadline) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(tick, 1);
    };
    tick();
  });
}

// A gateway that answers logins and "Control", parks each "Get" until the
// test hands it an answer, and answers "Put" at once (or when released).
class Gateway extends FakeGateway {
  gets: ((answer: PackedValue) => void)[] = [];
  holdPuts = false;
  private heldPuts_: (() => void)[] = [];
  loginAnswer: PackedValue = true;

  constructor(s: Sodium) {
    super(s);
    this.handler = (call) => {
      switch (call.functionName) {
        case "Login":
        case "ReLogin":
          return this.loginAnswer;
        case "Get":
          return new Promise<PackedValue>((resolve) => this.gets.push(resolve));
        case "Put":
          return this.holdPuts ? new Promise<PackedValue>((resolve) => this.heldPuts_.push(() => resolve(null))) : null;
        default:
          return null;
      }
    };
  }

  answerGet(answer: PackedValue): void {
    const next = this.gets.shift();
    assert.ok(next, "a Get is parked");
    next(answer);
  }

  releasePuts(): void {
    this.holdPuts = false;
    for (const release of this.heldPuts_.splice(0)) release();
  }

  named(name: string): FunctionCall[] {
    return this.calls.map((c) => c.call).filter((c) => c.functionName === name);
  }

  ticks(): [string, number][] {
    return this.calls.filter((c) => ["Get", "Put"].includes(c.call.functionName)).map((c) => [c.call.functionName, c.call.integer("x")]);
  }
}

function clientFor(gateway: Gateway, options: Partial<PortalClientOptions> = {}, events: PortalEvents = {}) {
  const pings: (() => void)[] = [];
  const client = new PortalClient({
    sodium,
    transport: gateway.transport(),
    expectedIdentity: gateway.fingerprint,
    userName: " ann ",
    customLoginData: (login) => login.set("IsControl", "true").set("ZentavoID", "ZentavoQMR"),
    retryOtherCalls: 5,
    timers: { setInterval: (fn) => pings.push(fn), clearInterval: () => undefined },
    sleep: async () => undefined,
    ...options,
  });
  client.events = events;
  return { client, ping: () => pings.at(-1)!() };
}

async function loggedIn(gateway: Gateway, options: Partial<PortalClientOptions> = {}, events: PortalEvents = {}) {
  const made = clientFor(gateway, options, events);
  made.client.start();
  await eventually("the first Get", () => gateway.gets.length === 1);
  assert.ok(made.client.loggedIn);
  return made;
}

function rowData(row: Record): PackedValue {
  return unpack(new Uint8Array(inflateSync(row.bytes("d"))));
}

describe("portal client", () => {
  it("logs in as the C++ client does for an unknown user, then asks for notices and keeps one Get open", async () => {
    const gateway = new Gateway(sodium);
    await loggedIn(gateway);
    const [login] = gateway.named("Login");
    assert.deepEqual(
      login.fields().map((f) => f.name),
      ["user", "pwd", "id", "UserName", "IP", "ComputerName", "ClientVersion", "Decodes", "IsControl", "ZentavoID"],
    );
    assert.equal(login.get("user"), "ann");
    assert.equal(login.get("pwd"), "");
    const id = login.get("id");
    assert.ok(id instanceof Uint8Array && /^[0-9a-f]{32}$/.test(new TextDecoder().decode(id)));
    assert.deepEqual(login.get("UserName"), new Uint8Array(0));
    assert.equal(login.get("IP"), "No. IP Address");
    assert.equal(login.get("ComputerName"), "Web browser");
    assert.equal(login.get("ClientVersion"), "3.70");
    assert.equal(login.get("Decodes"), "zstd"); // rows may come as zstd frames
    assert.deepEqual(
      gateway.calls.map((c) => c.call.functionName),
      ["Login", "Control", "Get"],
    );
    assert.equal(gateway.named("Control")[0].get("on"), true);

    gateway.answerGet(new Record().set("host", [true]));
    await eventually("the next Get", () => gateway.gets.length === 1);
    assert.deepEqual(gateway.ticks(), [
      ["Get", 1],
      ["Get", 2],
    ]);
  });

  it("brings the rejoin token it was given to its login (not to a ReLogin) and keeps the one the answer gives", async () => {
    const gateway = new Gateway(sodium);
    const bytes = (t: string) => new TextEncoder().encode(t);
    gateway.loginAnswer = new Record().set("RejoinToken", bytes("new-token"));
    const { client } = await loggedIn(gateway, { rejoinToken: "old-token" });
    assert.deepEqual(gateway.named("Login")[0].get("RejoinToken"), bytes("old-token"));
    assert.equal(client.rejoinToken, "new-token");
    client.sendToUser("host", new FunctionCall("desk"));
    await eventually("the Put", () => gateway.named("Put").length === 1);
    assert.equal(gateway.named("ReLogin")[0].get("RejoinToken"), null);
    // Without one, none is sent.
    const other = new Gateway(sodium);
    await loggedIn(other);
    assert.equal(other.named("Login")[0].get("RejoinToken"), null);
  });

  it("numbers Get and Put with one counter that runs 1 to 99 and round again", async () => {
    const gateway = new Gateway(sodium);
    const { client } = await loggedIn(gateway);
    for (let i = 0; i < 100; ++i) {
      client.sendToUser("host", new FunctionCall("desk"));
      await eventually("the Put", () => gateway.named("Put").length === i + 1);
    }
    const ticks = gateway.ticks().map(([, x]) => x);
    assert.deepEqual(ticks.slice(0, 3), [1, 2, 3]);
    assert.deepEqual(ticks.slice(97, 101), [98, 99, 1, 2]);
  });

  it("logs the second session in with ReLogin", async () => {
    const gateway = new Gateway(sodium);
    const { client } = await loggedIn(gateway);
    client.sendToUser("host", new FunctionCall("desk"));
    await eventually("the Put", () => gateway.named("Put").length === 1);
    const [relogin] = gateway.named("ReLogin");
    assert.deepEqual(
      relogin.fields().map((f) => f.name),
      ["user", "pwd", "id", "ClientVersion", "Decodes", "IsControl", "ZentavoID"],
    );
    assert.deepEqual(relogin.get("id"), gateway.named("Login")[0].get("id"));
  });

  it("batches what is sent while a Put is under way: one row per user, calls for one user as an array", async () => {
    const gateway = new Gateway(sodium);
    const { client } = await loggedIn(gateway);
    gateway.holdPuts = true;
    client.sendToUser("host", new FunctionCall("first"));
    await eventually("the first Put", () => gateway.named("Put").length === 1);
    client.sendToUser("host", new FunctionCall("a"));
    client.sendToUser("host", new FunctionCall("b"));
    client.sendToUser("other", new FunctionCall("c"));
    client.leaveUserGroup("host", "desk");
    client.sendToUser("host", new FunctionCall("d"));
    gateway.releasePuts();
    await eventually("the second Put", () => gateway.named("Put").length === 2);
    const rows = (gateway.named("Put")[1].get("p") as DataSet).rows;
    assert.equal(rows.length, 4);
    assert.equal(rows[0].text("to"), "host");
    assert.deepEqual(
      (rowData(rows[0]) as FunctionCall[]).map((c) => c.functionName),
      ["a", "b"],
    );
    assert.equal(rows[1].text("to"), "other");
    assert.equal((rowData(rows[1]) as FunctionCall).functionName, "c");
    assert.deepEqual(
      rows[2].fields().map((f) => [f.name, f.value]),
      [
        ["t", "desk"],
        ["user", "host"],
      ],
    );
    assert.equal((rowData(rows[3]) as FunctionCall).functionName, "d");
  });

  it("reposts a Get or Put whose answer was lost with the same tick, telling of the loss and of its end", async () => {
    const gateway = new Gateway(sodium);
    const told: string[] = [];
    const { client } = await loggedIn(gateway, {}, {
      connectionLost: () => told.push("lost"),
      connectionBack: () => told.push("back"),
    });
    client.sendToUser("host", new FunctionCall("desk"));
    await eventually("the put session's first Put", () => gateway.named("Put").length === 1);
    gateway.loseNextAnswer = 1;
    client.sendToUser("host", new FunctionCall("desk"));
    await eventually("the reposted Put", () => gateway.named("Put").length === 3);
    await eventually("the end of the loss", () => told.length === 2);
    assert.deepEqual(told, ["lost", "back"]);
    gateway.loseNextAnswer = 1;
    gateway.answerGet(null);
    await eventually("the reposted Get", () => gateway.named("Get").length === 2);
    assert.deepEqual(gateway.ticks(), [
      ["Get", 1],
      ["Put", 2],
      ["Put", 3],
      ["Put", 3],
      ["Get", 1],
    ]);
    // The gateway answers the repeated Get with the batch it already sent; the next one moves on.
    gateway.answerGet(null);
    await eventually("the next Get", () => gateway.named("Get").length === 3);
    assert.deepEqual(gateway.ticks().at(-1), ["Get", 4]);
  });

  it("pings with an empty Put while logged in", async () => {
    const gateway = new Gateway(sodium);
    const { ping } = await loggedIn(gateway);
    ping();
    await eventually("the ping", () => gateway.named("Put").length === 1);
    assert.equal((gateway.named("Put")[0].get("p") as DataSet).rows.length, 0);
  });

  it("delivers notices and data in order, and what it sends meanwhile leaves in one Put after them", async () => {
    const gateway = new Gateway(sodium);
    const seen: string[] = [];
    let client!: PortalClient;
    const events: PortalEvents = {
      userLoggedIn: (u) => (seen.push(`in ${u}`), client.sendToUser(u, new FunctionCall("x"))),
      joinedUsersGroup: (g, u) => seen.push(`joined ${g} ${u}`),
      userData: (u, c) => (seen.push(`data ${u} ${c.functionName}`), client.sendToUser(u, new FunctionCall("y"))),
      userLoggedOut: (u) => seen.push(`out ${u}`),
    };
    ({ client } = await loggedIn(gateway, {}, events));
    const { zlibStore } = await import("../src/wire/zlib");
    const { pack } = await import("../src/pack/packed_form");
    gateway.answerGet(
      new Record()
        .set("host", [
          new Record().set("isLogin", true).set("control", true),
          new Record().set("on", true).set("fn", "idesk").set("user", "host"),
          zlibStore(pack([new FunctionCall("hostparams"), new FunctionCall("desk")])),
          false,
        ]),
    );
    await eventually("the Put", () => gateway.named("Put").length === 1);
    assert.deepEqual(seen, ["in host", "joined idesk host", "data host hostparams", "data host desk", "out host"]);
    const rows = (gateway.named("Put")[0].get("p") as DataSet).rows;
    assert.deepEqual(
      (rowData(rows[0]) as FunctionCall[]).map((c) => c.functionName),
      ["x", "y", "y"],
    );
  });

  it("reports a refused login and a gateway out of reach, and ends the run", async () => {
    const refused = new Gateway(sodium);
    refused.loginAnswer = new PackedException("Authentication failed: ann");
    const fatal: string[] = [];
    clientFor(refused, {}, { fatalError: (m) => fatal.push(m) }).client.start();
    await eventually("the refusal", () => fatal.length === 1);
    assert.deepEqual(fatal, ["Authentication failed: ann"]);
    assert.equal(refused.named("Get").length, 0);

    const away = new Gateway(sodium);
    away.failNextRequest = 100;
    const errors: string[] = [];
    const { client } = clientFor(away, {}, { error: (m) => errors.push(m) });
    client.start();
    await eventually("the error", () => errors.length === 1);
    assert.deepEqual(errors, ["Unable to connect to the Gateway."]);
    assert.equal(client.loggedIn, false);
  });

  it("logs out with the login's user on an open session, beside the parked Get", async () => {
    const gateway = new Gateway(sodium);
    const { client } = await loggedIn(gateway);
    client.close({ keepalive: true }); // the page goes away
    await eventually("the Logout", () => gateway.named("Logout").length === 1);
    const getSession = gateway.calls.find((c) => c.call.functionName === "Get")!.session;
    const [logout] = gateway.calls.filter((c) => c.call.functionName === "Logout");
    assert.equal(logout.session, getSession);
    assert.equal(logout.call.get("user"), "ann");
    assert.equal(logout.call.get("pwd"), "");
    assert.equal(client.loggedIn, false);

    // Once something was sent, the put session carries it, and the answer is told.
    const other = new Gateway(sodium);
    let loggedOut = 0;
    const made = await loggedIn(other, {}, { logOut: () => ++loggedOut });
    made.client.sendToUser("host", new FunctionCall("desk"));
    await eventually("the Put", () => other.named("Put").length === 1);
    await made.client.logout();
    const putSession = other.calls.find((c) => c.call.functionName === "Put")!.session;
    assert.equal(other.calls.find((c) => c.call.functionName === "Logout")!.session, putSession);
    assert.equal(loggedOut, 1);
    assert.equal(other.calls.filter((c) => c.call.functionName.endsWith("Login")).length, 2, "no login after the logout");
  });
});
