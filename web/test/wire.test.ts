// The sealed wire: the handshake and channel against one made by the C++
// code (test/fixtures/handshake.json), the remote module's sessions,
// identity checks and reposts against a gateway in miniature, zlib rows, and
// zstd rows and bands (the codec's golden frames, and hostile ones).
import assert from "node:assert/strict";
import { deflateSync, inflateSync } from "node:zlib";
import { before, describe, it } from "node:test";

import { pack } from "../src/pack/packed_form";
import { FunctionCall, PackedException } from "../src/pack/value";
import {
  identityFingerprint,
  identityOfFragment,
  identityShortCode,
  kIdentityMismatchMessage,
  kWrongLinkMessage,
  normalizeFingerprint,
} from "../src/wire/identity";
import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { CallAborted, fetchTransport, RemoteModule, TransportError } from "../src/wire/remote_module";
import { loadSodium, type Sodium } from "../src/wire/sodium";
import { kHandshakeLabel, SealedChannel, transcriptBytes } from "../src/wire/wire_crypto";
import { inflate, zlibStore, ZlibError } from "../src/wire/zlib";
import { isZstdFrame, zstdDecode, ZstdError } from "../src/wire/zstd";
import { BandInflater } from "../src/decoder/band_inflater";

import { FakeGateway } from "./support/fake_gateway";
import { codecGolden, fixture, hex, toHexString } from "./support/fixtures";

interface HandshakeFixture {
  clientPublic: string;
  clientSecret: string;
  serverPublic: string;
  sessionId: string;
  identity: string;
  fingerprint: string;
  shortCode: string;
  transcript: string;
  signature: string;
  requestPacked: string;
  requestSealed: string;
  answerPacked: string;
  answerSealed1: string;
  answerSealed2: string;
}

let sodium: Sodium;
before(async () => {
  sodium = await loadSodium();
});

describe("handshake and sealed channel against the C++ code", () => {
  const f = fixture<HandshakeFixture>("handshake.json");
  const transcript = () => ({
    label: kHandshakeLabel,
    clientEphemeral: hex(f.clientPublic),
    serverEphemeral: hex(f.serverPublic),
    sessionId: f.sessionId,
    identity: hex(f.identity),
  });
  const own = () => ({ publicKey: hex(f.clientPublic), privateKey: hex(f.clientSecret) });

  it("builds the same transcript, checks its signature and names the same identity", () => {
    const bytes = transcriptBytes(transcript());
    assert.equal(toHexString(bytes), f.transcript);
    assert.ok(sodium.crypto_sign_verify_detached(hex(f.signature), bytes, hex(f.identity)));
    const damaged = bytes.slice();
    damaged[40] ^= 1;
    assert.ok(!sodium.crypto_sign_verify_detached(hex(f.signature), damaged, hex(f.identity)));
    assert.equal(identityFingerprint(sodium, hex(f.identity)), f.fingerprint);
    assert.equal(identityShortCode(f.fingerprint), f.shortCode);
  });

  it("seals and opens as the C++ channel does, refusing replays and damage", () => {
    const channel = SealedChannel.establishClient(sodium, own(), transcript(), "")!;
    assert.equal(toHexString(channel.seal(hex(f.requestPacked))), f.requestSealed);
    const damaged = hex(f.answerSealed1);
    damaged[damaged.length - 1] ^= 1;
    assert.equal(channel.open(damaged), null);
    assert.equal(toHexString(channel.open(hex(f.answerSealed1))!), f.answerPacked);
    assert.equal(channel.open(hex(f.answerSealed1)), null, "a replay is refused");
    assert.equal(toHexString(channel.open(hex(f.answerSealed2))!), f.answerPacked);
    // Another secure key or another transcript gives keys that do not open.
    const otherKey = SealedChannel.establishClient(sodium, own(), transcript(), "secret")!;
    assert.equal(otherKey.open(hex(f.answerSealed1)), null);
    const otherSession = SealedChannel.establishClient(sodium, own(), { ...transcript(), sessionId: "x" }, "")!;
    assert.equal(otherSession.open(hex(f.answerSealed1)), null);
  });
});

describe("meeting link identity", () => {
  it("reads the fingerprint of #k= in its written forms", () => {
    const fp = "AAMFQPBZDCOQY7YWS3EXBS3S4FSNS4EI";
    assert.equal(normalizeFingerprint("aamf-qpbz dcoq-y7yw s3ex-bs3s 4fsn-s4ei"), fp);
    assert.deepEqual(identityOfFragment(`#k=${fp.toLowerCase()}`), { kind: "expected", fingerprint: fp });
    assert.deepEqual(identityOfFragment(""), { kind: "none" });
    assert.equal(identityOfFragment("#x=1").kind, "damaged");
    assert.equal(identityOfFragment(`#k=${fp.slice(1)}`).kind, "damaged");
    assert.equal(identityOfFragment(`#k=${fp.slice(0, 31)}1`).kind, "damaged");
  });
});

describe("remote module", () => {
  function moduleFor(gateway: FakeGateway, expectedIdentity: string | null, checkIdentity?: (fp: string) => string) {
    const module = new RemoteModule({
      sodium,
      transport: gateway.transport(),
      path: "/$rdgate",
      expectedIdentity,
      checkIdentity,
      sleep: async () => undefined,
    });
    return module;
  }

  it("proves the gateway's identity, then makes sealed calls in order", async () => {
    const gateway = new FakeGateway(sodium);
    gateway.handler = (call) => call.integer("n") * 2;
    const module = moduleFor(gateway, gateway.fingerprint.toLowerCase());
    const results = await Promise.all([1, 2, 3].map((n) => module.call(new FunctionCall("Twice").set("n", n))));
    assert.deepEqual(results, [2, 4, 6]);
    assert.equal(module.presenterIdentity, gateway.fingerprint);
    assert.equal(gateway.handshakes, 1);
    assert.deepEqual(
      gateway.calls.map((c) => c.counter),
      [1n, 2n, 3n],
    );
  });

  it("refuses a gateway that does not prove the expected identity, before anything sealed leaves", async () => {
    // Another identity than the link's is the wrong presenter; a forged or missing proof is not
    // a presenter at all.
    const cases: [string, (g: FakeGateway) => void, (g: FakeGateway) => string | null, string][] = [
      ["another identity", () => undefined, () => "AAMFQPBZDCOQY7YWS3EXBS3S4FSNS4EI", kWrongLinkMessage],
      ["a bad signature", (g) => (g.badSignature = true), (g) => g.fingerprint, kIdentityMismatchMessage],
      ["no identity", (g) => (g.noIdentity = true), (g) => g.fingerprint, kWrongLinkMessage],
    ];
    for (const [name, arrange, expected, problem] of cases) {
      const gateway = new FakeGateway(sodium);
      arrange(gateway);
      const module = moduleFor(gateway, expected(gateway));
      await assert.rejects(
        module.call(new FunctionCall("Get")),
        (e: unknown) => e instanceof CallAborted && e.error === TransportError.WrongEncryptionKey && e.message === problem,
        name,
      );
      assert.equal(module.identityProblem, problem, name);
      assert.equal(gateway.calls.length, 0, name);
    }
  });

  it("asks the identity check when the link names none", async () => {
    const gateway = new FakeGateway(sodium);
    const seen: string[] = [];
    const module = moduleFor(gateway, null, (fp) => (seen.push(fp), seen.length > 1 ? "changed identity" : ""));
    assert.equal(await module.call(new FunctionCall("A")), null);
    module.newSession();
    await assert.rejects(module.call(new FunctionCall("B")), /changed identity/);
    assert.deepEqual(seen, [gateway.fingerprint, gateway.fingerprint]);
  });

  it("starts a new session, logged in again, when the gateway forgot the old one", async () => {
    const gateway = new FakeGateway(sodium);
    const module = moduleFor(gateway, gateway.fingerprint);
    const loginResults: unknown[] = [];
    module.autoLogin = true;
    module.loginCall = () => new FunctionCall("Login").set("user", "ann");
    module.onLoginResult = (r) => loginResults.push(r);
    gateway.handler = (call) => (call.functionName === "Login" ? true : "ok");
    assert.equal(await module.call(new FunctionCall("Get")), "ok");
    const first = module.sessionId;
    gateway.forgetSessions();
    assert.equal(await module.call(new FunctionCall("Get")), "ok");
    assert.notEqual(module.sessionId, first);
    assert.deepEqual(
      gateway.calls.map((c) => c.call.functionName),
      ["Login", "Get", "Login", "Get"],
    );
    assert.deepEqual(loginResults, [true, true]);
  });

  it("reposts a call that failed in transport, sealed anew, and gives up after its reposts", async () => {
    const gateway = new FakeGateway(sodium);
    const module = moduleFor(gateway, gateway.fingerprint);
    gateway.handler = (call) => call.integer("x");
    module.autoRepost = 2;
    assert.equal(await module.call(new FunctionCall("Get").set("x", 5)), 5);
    // The answer is lost after the call ran: the repost is the same call under the next counter.
    gateway.loseNextAnswer = 1;
    assert.equal(await module.call(new FunctionCall("Get").set("x", 6)), 6);
    assert.deepEqual(
      gateway.calls.map((c) => [c.counter, c.call.integer("x")]),
      [
        [1n, 5],
        [2n, 6],
        [3n, 6],
      ],
    );
    gateway.failNextRequest = 3;
    await assert.rejects(
      module.call(new FunctionCall("Get").set("x", 7)),
      (e: unknown) => e instanceof CallAborted && e.message === "Unable to connect to the Gateway.",
    );
    assert.equal(gateway.calls.length, 3);
  });

  it("reports an exception from the gateway as the call's result", async () => {
    const gateway = new FakeGateway(sodium);
    gateway.handler = () => new PackedException("(GET) NOT LOGGED IN");
    const module = moduleFor(gateway, gateway.fingerprint);
    const result = await module.call(new FunctionCall("Get"));
    assert.ok(result instanceof PackedException && result.message === "(GET) NOT LOGGED IN");
  });
});

describe("fetch transport", () => {
  it("carries the wire's headers both ways, and gives up on a request left unanswered", async () => {
    const server = createServer((request, response) => {
      if (request.url === "/hold") return; // never answered
      response.writeHead(200, { "X-Konvero-Session": String(request.headers["x-konvero-key"]) });
      request.pipe(response);
    });
    await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
    const origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
    try {
      const answer = await fetchTransport(origin)({ path: "/$rdgate", headers: [["X-Konvero-Key", "abc"]], body: Uint8Array.of(1, 2, 3) });
      assert.equal(answer.status, 200);
      assert.equal(answer.header("x-konvero-session"), "abc");
      assert.deepEqual(answer.body, Uint8Array.of(1, 2, 3));
      await assert.rejects(fetchTransport(origin, 300)({ path: "/hold", headers: [], body: new Uint8Array(0) }));
    } finally {
      server.closeAllConnections();
      server.close();
    }
  });
});

describe("zlib rows", () => {
  const sample = (n: number) => Uint8Array.from({ length: n }, (_, i) => (i * 7) % 251);

  it("writes stored streams that zlib reads back", () => {
    for (const n of [0, 1, 65535, 65536, 140000]) assert.deepEqual(new Uint8Array(inflateSync(zlibStore(sample(n)))), sample(n), `${n} bytes`);
  });

  for (const [name, setUp] of [
    ["DecompressionStream", () => () => undefined],
    [
      "pako",
      () => {
        const saved = globalThis.DecompressionStream;
        (globalThis as { DecompressionStream?: unknown }).DecompressionStream = undefined;
        return () => void (globalThis.DecompressionStream = saved);
      },
    ],
  ] as const) {
    it(`inflates with ${name}, refusing damage and overlong output`, async () => {
      const restore = setUp();
      try {
        const data = pack(new FunctionCall("desk").set("next", sample(100000)));
        const stream = new Uint8Array(deflateSync(data));
        assert.deepEqual(await inflate(stream, 1 << 20), data);
        assert.deepEqual(await inflate(zlibStore(data), 1 << 20), data);
        await assert.rejects(inflate(stream, 1000), ZlibError);
        const damaged = stream.slice();
        damaged[damaged.length - 2] ^= 0xff; // the checksum
        await assert.rejects(inflate(damaged, 1 << 20), ZlibError);
        await assert.rejects(inflate(stream.subarray(0, stream.length - 10), 1 << 20), ZlibError);
      } finally {
        restore();
      }
    });
  }
});

describe("zstd rows and bands", () => {
  const read = codecGolden;
  // One run-length block of `run` bytes under a header that declares `declared` (at least 256).
  const rle = (declared: number, run: number) => {
    const header = (run << 3) | (1 << 1) | 1;
    return Uint8Array.from([0x28, 0xb5, 0x2f, 0xfd, 0x60, (declared - 256) & 0xff, (declared - 256) >> 8,
      header & 0xff, (header >> 8) & 0xff, header >> 16, 0x42]);
  };

  it("decodes the golden frames to the golden run streams, within an exact limit", () => {
    for (const name of ["runs_full", "runs_delta"]) {
      const frame = read(`${name}.zst`);
      const runs = read(`${name}.bin`);
      assert.ok(isZstdFrame(frame));
      assert.deepEqual(zstdDecode(frame, runs.length), runs, name);
      assert.throws(() => zstdDecode(frame, runs.length - 1), ZstdError, name);
    }
    assert.deepEqual(zstdDecode(rle(300, 300), 300), new Uint8Array(300).fill(0x42));
    assert.ok(!isZstdFrame(zlibStore(new Uint8Array(10))));
  });

  it("refuses hostile frames without writing beyond the limit", () => {
    const full = read("runs_full.zst");
    const cases: [string, Uint8Array][] = [
      ["declared beyond the limit", rle(60000, 60000)],
      ["block larger than declared", rle(300, 4000)],
      ["cut short", full.subarray(0, full.length / 2)],
      ["header only", full.subarray(0, 6)],
      ["bytes after the frame", Uint8Array.from([...full, 0x78])],
      ["two frames", Uint8Array.from([...full, ...full])],
      ["no content size", Uint8Array.from([0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x50, 0x01, 0x00, 0x00])],
      ["dictionary", Uint8Array.from([0x28, 0xb5, 0x2f, 0xfd, 0x21, 0x07, 0x10])],
    ];
    for (const [name, frame] of cases) {
      const into = new Uint8Array(5000).fill(0xee);
      assert.equal(new BandInflater().inflate(frame, into.subarray(0, 4034)), null, name);
      assert.ok(into.subarray(4034).every((b) => b === 0xee), `${name}: wrote beyond the view`);
      assert.throws(() => zstdDecode(frame, 4034), ZstdError, name);
    }
  });
});
