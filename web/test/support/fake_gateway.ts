// A gateway in miniature for the client's tests: the server's side of the
// handshake and of the sealed channel (with an identity key of its own), and
// one handler per call. Its transport can be told to fail a request, to lose
// an answer after the call ran, or to forget a session.
import { pack, unpackFunction } from "../../src/pack/packed_form";
import { type FunctionCall, type PackedValue } from "../../src/pack/value";
import { fromHex, toHex } from "../../src/wire/hex";
import { identityFingerprint } from "../../src/wire/identity";
import type { HttpRequest, HttpResponse, HttpTransport } from "../../src/wire/remote_module";
import type { Sodium } from "../../src/wire/sodium";
import { kHandshakeLabel, transcriptBytes } from "../../src/wire/wire_crypto";

interface ServerSession {
  id: string;
  sendKey: Uint8Array;
  receiveKey: Uint8Array;
  sendCounter: bigint;
  lastReceived: bigint;
}

export interface ReceivedCall {
  session: string;
  counter: bigint;
  call: FunctionCall;
}

function nonce(counter: bigint): Uint8Array {
  const n = new Uint8Array(24);
  new DataView(n.buffer).setBigUint64(0, counter, true);
  return n;
}

export class FakeGateway {
  readonly calls: ReceivedCall[] = [];
  handshakes = 0;
  // Answers a call; the default answers null.
  handler: (call: FunctionCall, session: string) => PackedValue | Promise<PackedValue> = () => null;
  // Set to break the next request before it arrives, or to lose the answer of the next call that runs.
  failNextRequest = 0;
  loseNextAnswer = 0;
  // A signature that does not match, or no identity at all.
  badSignature = false;
  noIdentity = false;

  private readonly sessions_ = new Map<string, ServerSession>();
  private readonly identity_: { publicKey: Uint8Array; privateKey: Uint8Array };
  private nextSession_ = 1;

  constructor(private readonly sodium_: Sodium) {
    this.identity_ = sodium_.crypto_sign_keypair();
  }

  get fingerprint(): string {
    return identityFingerprint(this.sodium_, this.identity_.publicKey);
  }

  forgetSessions(): void {
    this.sessions_.clear();
  }

  transport(): HttpTransport {
    return async (request) => {
      await Promise.resolve();
      if (this.failNextRequest > 0) {
        --this.failNextRequest;
        throw new TypeError("fetch failed");
      }
      return this.handle(request);
    };
  }

  private header(request: HttpRequest, name: string): string | null {
    const found = request.headers.find(([n]) => n.toLowerCase() === name.toLowerCase());
    return found ? found[1] : null;
  }

  private async handle(request: HttpRequest): Promise<HttpResponse> {
    const clientKey = this.header(request, "X-Konvero-Key");
    if (clientKey !== null) return this.handshake(fromHex(clientKey, 32)!);
    const session = this.sessions_.get(this.header(request, "X-Konvero-Session") ?? "");
    if (!session) return reply(410, {});
    const body = request.body;
    const counter = new DataView(body.buffer, body.byteOffset, 8).getBigUint64(0, true);
    let plain: Uint8Array;
    try {
      plain = this.sodium_.crypto_aead_xchacha20poly1305_ietf_decrypt(null, body.subarray(8), null, nonce(counter), session.receiveKey);
    } catch {
      return reply(403, { "X-Konvero-Crypt": "wrong-key" });
    }
    if (counter <= session.lastReceived) return reply(403, { "X-Konvero-Crypt": "wrong-key" });
    session.lastReceived = counter;
    const call = unpackFunction(plain);
    this.calls.push({ session: session.id, counter, call });
    const result = await this.handler(call, session.id);
    if (this.loseNextAnswer > 0) {
      --this.loseNextAnswer;
      throw new TypeError("connection reset");
    }
    const out = ++session.sendCounter;
    const box = this.sodium_.crypto_aead_xchacha20poly1305_ietf_encrypt(pack(result), null, null, nonce(out), session.sendKey);
    const sealed = new Uint8Array(8 + box.length);
    new DataView(sealed.buffer).setBigUint64(0, out, true);
    sealed.set(box, 8);
    return reply(200, {}, sealed);
  }

  private handshake(clientKey: Uint8Array): HttpResponse {
    ++this.handshakes;
    const sodium = this.sodium_;
    const own = sodium.crypto_kx_keypair();
    const id = (this.nextSession_++).toString(16).padStart(32, "0");
    const transcript = {
      label: kHandshakeLabel,
      clientEphemeral: clientKey,
      serverEphemeral: own.publicKey,
      sessionId: id,
      identity: this.noIdentity ? new Uint8Array(32) : this.identity_.publicKey,
    };
    const bytes = transcriptBytes(transcript);
    const keys = sodium.crypto_kx_server_session_keys(own.publicKey, own.privateKey, clientKey);
    const transcriptHash = sodium.crypto_generichash(32, bytes, null);
    const secureHash = sodium.crypto_generichash(32, new Uint8Array(0), null);
    const mix = (key: Uint8Array) => {
      const state = sodium.crypto_generichash_init(secureHash, 32);
      sodium.crypto_generichash_update(state, key);
      sodium.crypto_generichash_update(state, transcriptHash);
      return sodium.crypto_generichash_final(state, 32);
    };
    this.sessions_.set(id, { id, sendKey: mix(keys.sharedTx), receiveKey: mix(keys.sharedRx), sendCounter: 0n, lastReceived: 0n });
    const signature = sodium.crypto_sign_detached(bytes, this.identity_.privateKey);
    if (this.badSignature) signature[0] ^= 1;
    const headers: { [name: string]: string } = { "X-Konvero-Key": toHex(own.publicKey), "X-Konvero-Session": id };
    if (!this.noIdentity) {
      headers["X-Konvero-Identity"] = toHex(this.identity_.publicKey);
      headers["X-Konvero-Signature"] = toHex(signature);
    }
    return reply(200, headers);
  }
}

function reply(status: number, headers: { [name: string]: string }, body = new Uint8Array(0)): HttpResponse {
  const lower = new Map(Object.entries(headers).map(([k, v]) => [k.toLowerCase(), v]));
  return { status, header: (name) => lower.get(name.toLowerCase()) ?? null, body };
}
