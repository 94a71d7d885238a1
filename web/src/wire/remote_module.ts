// Remote calls to the gateway's module path over HTTP, one at a time, with
// automatic sessions, the authenticated handshake, automatic login and
// reposts: the browser's counterpart of the C++ client module.
//
// A call is a POST of the packed function call, sealed, with the session id
// in X-Konvero-Session; the answer is the sealed packed result. A session
// starts with an empty POST carrying the client's ephemeral X25519 key; the
// gateway answers with its own, the session id, its Ed25519 identity and its
// signature of the transcript, which is checked (and the identity's
// fingerprint compared with the one expected) before anything sealed leaves.
import { PackedException, FunctionCall, type PackedValue } from "../pack/value";
import { pack, unpack } from "../pack/packed_form";
import { fromHex, toHex } from "./hex";
import { identityFingerprint, kIdentityMismatchMessage, kWrongLinkMessage, normalizeFingerprint } from "./identity";
import type { Sodium } from "./sodium";
import { type HandshakeTranscript, kHandshakeLabel, SealedChannel, transcriptBytes } from "./wire_crypto";

export const WireHeader = {
  session: "X-Konvero-Session",
  key: "X-Konvero-Key",
  crypt: "X-Konvero-Crypt",
  identity: "X-Konvero-Identity",
  signature: "X-Konvero-Signature",
} as const;

export const kContentType = "application/cbor";
const kStatusUnknownSession = 410;
// What send() answers for a session the gateway does not know (any other
// answer is a packed value).
const kUnknownSession: unique symbol = Symbol("unknown session");

export interface HttpRequest {
  path: string;
  headers: [string, string][];
  body: Uint8Array;
  keepalive?: boolean;
}

export interface HttpResponse {
  status: number;
  header(name: string): string | null;
  body: Uint8Array;
}

// Sends one request; rejects when the gateway cannot be reached or the
// connection breaks.
export type HttpTransport = (request: HttpRequest) => Promise<HttpResponse>;

// Requests with fetch to `origin` ("" for the page's own). A request still
// unanswered after `timeoutMs` counts as a broken connection (the gateway
// holds a "Get" for 20 s at most; a connection that died silently, as when a
// device sleeps, would otherwise hold it for ever).
export function fetchTransport(origin = "", timeoutMs = 60000): HttpTransport {
  return async (request) => {
    const response = await fetch(origin + request.path, {
      method: "POST",
      headers: request.headers,
      body: request.body as Uint8Array<ArrayBuffer>,
      keepalive: request.keepalive ?? false,
      cache: "no-store",
      credentials: "omit",
      signal: AbortSignal.timeout(timeoutMs),
    });
    const body = new Uint8Array(await response.arrayBuffer());
    return { status: response.status, header: (name) => response.headers.get(name), body };
  };
}

// Why a call was given up, with the texts the C++ client reports.
export enum TransportError {
  UnableToConnect = -1,
  EncryptionNotSupported = -2,
  EncryptionRequired = -3,
  WrongEncryptionKey = -4,
  ResponseRejected = -5,
  ResponseError = 0,
}

export class CallAborted extends Error {
  constructor(
    readonly error: TransportError,
    readonly httpStatus = 0,
    readonly identityProblem = "",
  ) {
    super(identityProblem || transportErrorMessage(error, httpStatus));
    this.name = "CallAborted";
  }
}

export function transportErrorMessage(error: TransportError, httpStatus = 0): string {
  switch (error) {
    case TransportError.UnableToConnect:
      return "Unable to connect to the Gateway.";
    case TransportError.EncryptionNotSupported:
      return "Gateway does NOT support Encryption.";
    case TransportError.EncryptionRequired:
      return "Gateway requires Encryption.";
    case TransportError.WrongEncryptionKey:
      return "Invalid Encryption/Secure Key.";
    case TransportError.ResponseRejected:
      return "Response from the Gateway was rejected.";
    case TransportError.ResponseError:
      return `Invalid response from the Gateway (code ${httpStatus}).`;
  }
}

export interface RemoteModuleOptions {
  sodium: Sodium;
  transport: HttpTransport;
  path: string; // the gateway's module path
  secureKey?: string;
  // The fingerprint the gateway must prove; when null, checkIdentity decides
  // on the one it proves (empty when it proves none): it returns the reason
  // to refuse, or "".
  expectedIdentity: string | null;
  checkIdentity?: (fingerprint: string) => string;
  // Milliseconds before a repost after a failed one.
  repostWaitMs?: number;
  sleep?: (ms: number) => Promise<void>;
}

interface Session {
  id: string;
  channel: SealedChannel;
  fingerprint: string;
}

// One "connection" of the portal client: its calls go out one at a time, in
// the order they were made.
export class RemoteModule {
  // The login call of a new session, or null for none; `relogin` when the
  // client is logged in already (another session of it logged in).
  loginCall: (() => FunctionCall | null) | null = null;
  onLoginResult: ((result: PackedValue) => void) | null = null;
  autoLogin = false;
  autoRepost = 0; // extra sends of a call that failed in transport
  // A call that failed in transport goes out again.
  onRepost: (() => void) | null = null;

  private session_: Session | null = null;
  private identityProblem_ = "";
  private queue_: Promise<unknown> = Promise.resolve();
  private generation_ = 0; // newSession() moves it on: a session being made for an older one is dropped

  constructor(private readonly options_: RemoteModuleOptions) {}

  get sessionId(): string {
    return this.session_?.id ?? "";
  }

  // The fingerprint the gateway proved in the last handshake that succeeded.
  get presenterIdentity(): string {
    return this.session_?.fingerprint ?? "";
  }

  get identityProblem(): string {
    return this.identityProblem_;
  }

  // The next call starts a new session (and logs in again with autoLogin).
  newSession(): void {
    this.session_ = null;
    ++this.generation_;
  }

  // Makes a call after every call made before it; resolves with the result
  // (an exception value when the gateway raised one), rejects with
  // CallAborted when the call was given up.
  call(fn: FunctionCall, options: { keepalive?: boolean } = {}): Promise<PackedValue> {
    const run = this.queue_.then(() => this.run(fn, options.keepalive ?? false));
    this.queue_ = run.catch(() => undefined);
    return run;
  }

  // Makes a call at once on the open session, outside the queue (beside a
  // parked call) and without reposts; with `keepalive` the request outlives
  // the page. Null when no session is open.
  callNow(fn: FunctionCall, options: { keepalive?: boolean } = {}): Promise<PackedValue> | null {
    const session = this.session_;
    if (!session) return null;
    return this.send(session, fn, options.keepalive ?? false, 0).then((answer) => {
      if (answer === kUnknownSession) throw new CallAborted(TransportError.ResponseRejected);
      return answer;
    });
  }

  private async run(fn: FunctionCall, keepalive: boolean): Promise<PackedValue> {
    let retriedSession = false;
    for (;;) {
      const session = await this.ensureSession();
      const answer = await this.send(session, fn, keepalive);
      if (answer !== kUnknownSession) return answer;
      this.newSession();
      if (retriedSession) throw new CallAborted(TransportError.ResponseRejected);
      retriedSession = true;
    }
  }

  private async ensureSession(): Promise<Session> {
    if (this.session_) return this.session_;
    const generation = this.generation_;
    const session = await this.handshake();
    if (generation !== this.generation_) return this.ensureSession();
    this.session_ = session;
    if (this.autoLogin && this.loginCall) {
      const login = this.loginCall();
      if (login) {
        const result = await this.send(session, login, false);
        if (result === kUnknownSession) {
          this.newSession();
          return this.ensureSession();
        }
        this.onLoginResult?.(result);
        if (result instanceof PackedException) throw new CallAborted(TransportError.ResponseRejected);
      }
    }
    return session;
  }

  // One request with the module's reposts after transport failures; each
  // send makes its request anew (a repost is sealed under a new counter).
  private async post(reposts: number, makeRequest: () => HttpRequest): Promise<HttpResponse> {
    for (let attempt = 0; ; ++attempt) {
      try {
        return await this.options_.transport(makeRequest());
      } catch {
        if (attempt >= reposts) throw new CallAborted(TransportError.UnableToConnect);
        this.onRepost?.();
        if (attempt > 0) await (this.options_.sleep ?? sleep)(this.options_.repostWaitMs ?? 2000);
      }
    }
  }

  private async handshake(): Promise<Session> {
    const sodium = this.options_.sodium;
    const own = sodium.crypto_kx_keypair();
    const response = await this.post(this.autoRepost, () => ({
      path: this.options_.path,
      headers: [
        ["Content-Type", kContentType],
        [WireHeader.key, toHex(own.publicKey)],
      ],
      body: new Uint8Array(0),
    }));
    const crypt = response.header(WireHeader.crypt);
    if (response.status !== 200) throw new CallAborted(TransportError.ResponseError, response.status);
    if (crypt === "none") throw new CallAborted(TransportError.EncryptionNotSupported);
    const serverKey = fromHex(response.header(WireHeader.key), 32);
    const sessionId = response.header(WireHeader.session) ?? "";
    const transcript: HandshakeTranscript = {
      label: kHandshakeLabel,
      clientEphemeral: own.publicKey,
      serverEphemeral: serverKey ?? new Uint8Array(32),
      sessionId,
      identity: new Uint8Array(32),
    };
    let proven = "";
    let problem = "";
    const identityHex = response.header(WireHeader.identity);
    if (identityHex) {
      // The signature covers the identity too: checked with it in place.
      const identity = fromHex(identityHex, 32);
      const signature = fromHex(response.header(WireHeader.signature), 64);
      if (identity) transcript.identity = identity;
      if (identity && signature && verify(sodium, signature, transcriptBytes(transcript), identity))
        proven = identityFingerprint(sodium, identity);
      else problem = kIdentityMismatchMessage;
    }
    if (!problem) problem = this.checkIdentity(proven);
    this.identityProblem_ = problem;
    if (problem) throw new CallAborted(TransportError.WrongEncryptionKey, 0, problem);
    const channel = serverKey
      ? SealedChannel.establishClient(sodium, own, transcript, this.options_.secureKey ?? "")
      : null;
    if (!channel) throw new CallAborted(TransportError.WrongEncryptionKey);
    return { id: sessionId, channel, fingerprint: proven };
  }

  private checkIdentity(proven: string): string {
    const expected = this.options_.expectedIdentity;
    if (expected !== null) return normalizeFingerprint(expected) === proven ? "" : kWrongLinkMessage;
    return this.options_.checkIdentity ? this.options_.checkIdentity(proven) : "";
  }

  private async send(
    session: Session,
    fn: FunctionCall,
    keepalive: boolean,
    reposts = this.autoRepost,
  ): Promise<PackedValue | typeof kUnknownSession> {
    const plainBody = pack(fn);
    const response = await this.post(reposts, () => ({
      path: this.options_.path,
      headers: [
        ["Content-Type", kContentType],
        [WireHeader.session, session.id],
      ],
      body: session.channel.seal(plainBody),
      keepalive,
    }));
    if (response.status === kStatusUnknownSession) return kUnknownSession;
    const crypt = response.header(WireHeader.crypt);
    if (crypt === "required") throw new CallAborted(TransportError.EncryptionRequired);
    if (crypt === "wrong-key") throw new CallAborted(TransportError.WrongEncryptionKey);
    if (response.status !== 200) throw new CallAborted(TransportError.ResponseError, response.status);
    const plain = session.channel.open(response.body);
    if (!plain) throw new CallAborted(TransportError.WrongEncryptionKey);
    try {
      return unpack(plain);
    } catch {
      throw new CallAborted(TransportError.ResponseRejected);
    }
  }
}

function verify(sodium: Sodium, signature: Uint8Array, message: Uint8Array, publicKey: Uint8Array): boolean {
  try {
    return sodium.crypto_sign_verify_detached(signature, message, publicKey);
  } catch {
    return false;
  }
}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
