// The portal client in the browser: logs one user into the gateway, keeps
// exactly one "Get" open to receive, batches what is sent into "Put" calls
// with at most one in flight, pings, and turns the gateway's notices into
// events. It speaks as the C++ portal client does, over two remote modules
// (two sessions): "Get" (login, "Control"/"Host", the receive loop) and
// "Put" ("Put", "Logout").
//
// Ticks: every "Get" and "Put" carries x = the next value of one counter
// that runs 1..99 and round again (0 after each login). A call reposted after
// a transport failure keeps its tick, so the gateway answers a repeated "Get"
// with the batch it already sent and ignores the rows of a repeated "Put".
import { unpack } from "../pack/packed_form";
import {
  DataSet,
  FunctionCall,
  PackedException,
  type PackedValue,
  Record,
  sameName,
  upperName,
} from "../pack/value";
import { toHex } from "../wire/hex";
import { CallAborted, type HttpTransport, RemoteModule, transportErrorMessage, TransportError } from "../wire/remote_module";
import type { Sodium } from "../wire/sodium";
import { inflate } from "../wire/zlib";
import { isZstdFrame, zstdDecode } from "../wire/zstd";
import { PortalBatch } from "./portal_batch";
import { kGatewayPath, kPortalVersion, PortalName } from "./portal_names";

export interface PortalEvents {
  logIn?(): void;
  // The run ended with an error; `message` says why.
  error?(message: string): void;
  fatalError?(message: string): void;
  logOut?(): void;
  start?(data: PackedValue): void;
  userLoggedIn?(user: string): void;
  userLoggedOut?(user: string): void;
  joinedUsersGroup?(group: string, user: string): void;
  leftUsersGroup?(group: string, user: string): void;
  userJoinedMyGroup?(group: string, user: string): void;
  userLeftMyGroup?(group: string, user: string): void;
  // A call another user sent this one.
  userData?(user: string, call: FunctionCall): void;
  // Every "Get" answer has been dispatched (sends made meanwhile leave now).
  endReceive?(): void;
  // A call of the logged-in run failed in transport and goes out again; the next answer of the
  // run is the connection back.
  connectionLost?(): void;
  connectionBack?(): void;
}

export interface Timers {
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export interface PortalClientOptions {
  sodium: Sodium;
  transport: HttpTransport;
  gatewayPath?: string;
  expectedIdentity: string | null;
  checkIdentity?: (fingerprint: string) => string;
  userName: string;
  password?: string;
  // What the C++ client sends for its process's user and machine. A browser
  // has no operating-system user: it sends what the C++ client sends for an
  // unknown one (nothing).
  processUserName?: string;
  computerName?: string;
  ipField?: string;
  // Extra fields of the login call.
  customLoginData?: (login: FunctionCall) => void;
  userVisible?: boolean;
  userNotify?: boolean;
  retryFirstLogin?: number;
  retryOtherCalls?: number;
  pingIntervalMs?: number;
  maxDataRowSize?: number;
  timers?: Timers;
  repostWaitMs?: number;
  sleep?: (ms: number) => Promise<void>;
  // Random login ids; crypto.getRandomValues by default.
  randomBytes?: (n: number) => Uint8Array;
  // The token the gateway gave this participant's last login in the same meeting: a page that
  // comes back (reloaded, or after its connection broke) gives it, and the gateway lets it take
  // the place of that login at once instead of refusing the name while the login lasts.
  rejoinToken?: string;
}

export enum PortalState {
  LoggedOut,
  LoggingIn,
  LoggedIn,
  Closing,
}

const kNoIpAddress = "No. IP Address";

export class PortalClient {
  readonly getModule: RemoteModule;
  readonly putModule: RemoteModule;
  events: PortalEvents = {};

  private state_ = PortalState.LoggedOut;
  private loginId_ = "";
  private tick_ = 0;
  private nowSending_ = false;
  private senderLocked_ = 0;
  private batch_: PortalBatch | null = null;
  private pingTimer_: unknown = null;
  private readonly userInfos_ = new Map<string, PackedValue>(); // upper-cased host name -> info
  private readonly options_: PortalClientOptions;
  private readonly timers_: Timers;
  private rejoinToken_: string;
  private lost_ = false; // a call of the logged-in run is being sent again

  constructor(options: PortalClientOptions) {
    this.options_ = options;
    this.rejoinToken_ = options.rejoinToken ?? "";
    this.timers_ = options.timers ?? {
      setInterval: (fn, ms) => setInterval(fn, ms),
      clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
    };
    const moduleOptions = {
      sodium: options.sodium,
      transport: options.transport,
      path: options.gatewayPath ?? kGatewayPath,
      expectedIdentity: options.expectedIdentity,
      checkIdentity: options.checkIdentity,
      repostWaitMs: options.repostWaitMs,
      sleep: options.sleep,
    };
    this.getModule = new RemoteModule(moduleOptions);
    this.putModule = new RemoteModule(moduleOptions);
    for (const [module, forGet] of [
      [this.getModule, true],
      [this.putModule, false],
    ] as const) {
      module.loginCall = () => this.prepareLogin();
      module.onLoginResult = (result) => (forGet ? this.getLoginResult(result) : this.putLoginResult(result));
      module.onRepost = () => this.noteLost();
    }
  }

  get state(): PortalState {
    return this.state_;
  }

  get loggedIn(): boolean {
    return this.state_ === PortalState.LoggedIn;
  }

  get loginUserName(): string {
    return this.options_.userName.trim();
  }

  get loginId(): string {
    return this.loginId_;
  }

  // The token of the last accepted login (or the one given): a secret, kept for this meeting only.
  get rejoinToken(): string {
    return this.rejoinToken_;
  }

  // The identity the gateway proved, and why it was refused, if it was.
  get presenterIdentity(): string {
    return this.putModule.presenterIdentity || this.getModule.presenterIdentity;
  }

  get identityProblem(): string {
    return this.putModule.identityProblem || this.getModule.identityProblem;
  }

  // ---------------------------------------------------------------- start and logout

  start(): void {
    if (this.state_ === PortalState.Closing || this.loggedIn) return;
    this.resetLogin();
    this.state_ = PortalState.LoggingIn;
    const visible = this.options_.userVisible ?? false;
    const notify = this.options_.userNotify ?? true;
    if (visible && notify) this.callSwitch(PortalName.control, () => this.callSwitch(PortalName.host, (r) => this.rStart(r)));
    else if (visible) this.callSwitch(PortalName.host, (r) => this.rStart(r));
    else if (notify) this.callSwitch(PortalName.control, (r) => this.rStart(r));
    else this.callGet();
  }

  // Ends the login, on whichever session is open (the put session's, or
  // beside the parked "Get"). With `keepalive` (the page is going away) the
  // call outlives the page and nothing waits for its answer.
  logout(options: { keepalive?: boolean } = {}): Promise<void> {
    let done: Promise<void> = Promise.resolve();
    if (this.endRun()) {
      const call = new FunctionCall(PortalName.logout)
        .set(PortalName.user, this.loginUserName)
        .set(PortalName.password, (this.options_.password ?? "").trim());
      // Both sessions are dropped below: a login that has no session open
      // any more ends with its sessions' keep-alive at the gateway.
      const sent = this.putModule.callNow(call, options) ?? this.getModule.callNow(call, options);
      if (sent && options.keepalive) {
        done = sent.then(
          () => undefined,
          () => undefined,
        );
      } else if (sent) {
        done = sent.then(
          (result) => this.rLogout(result),
          () => this.rLogout(null),
        );
      } else {
        this.rLogout(null);
      }
    }
    this.resetLogin();
    return done;
  }

  // Stops for good: answers that still arrive are ignored.
  close(options: { keepalive?: boolean } = {}): void {
    void this.logout(options);
    this.state_ = PortalState.Closing;
    this.stopPing();
  }

  // ---------------------------------------------------------------- sending

  sendToUser(user: string, call: FunctionCall): void {
    (this.batch_ ??= new PortalBatch()).addForUser(user, call);
    this.sendTest();
  }

  sendToMyGroup(group: string, call: FunctionCall): void {
    (this.batch_ ??= new PortalBatch()).addForGroup(group, call);
    this.sendTest();
  }

  leaveUserGroup(user: string, group: string): void {
    (this.batch_ ??= new PortalBatch()).addCommand(PortalName.leaveRow, group, user);
    this.sendTest();
  }

  // Sends made until the matching unlock leave together.
  lockSender(): void {
    ++this.senderLocked_;
  }

  unlockSender(): void {
    const last = this.senderLocked_ === 1;
    if (this.senderLocked_ > 0) --this.senderLocked_;
    if (last) this.sendTest();
  }

  // An empty "Put": keeps the sending session alive at the gateway.
  sendPing(): void {
    this.batch_ ??= new PortalBatch();
    this.sendTest();
  }

  // ---------------------------------------------------------------- internals

  private nextTick(): number {
    this.tick_ = (this.tick_ % 99) + 1;
    return this.tick_;
  }

  private newLoginId(): string {
    const random = this.options_.randomBytes ?? ((n: number) => crypto.getRandomValues(new Uint8Array(n)));
    return toHex(random(16));
  }

  private noteLost(): void {
    if (!this.loggedIn || this.lost_) return;
    this.lost_ = true;
    this.events.connectionLost?.();
  }

  private noteAnswer(): void {
    if (!this.lost_ || !this.loggedIn) return;
    this.lost_ = false;
    this.events.connectionBack?.();
  }

  private resetLogin(): void {
    this.lost_ = false;
    this.loginId_ = this.newLoginId();
    this.tick_ = 0;
    this.senderLocked_ = 0;
    this.nowSending_ = false;
    this.batch_ = null;
    for (const m of [this.getModule, this.putModule]) {
      m.newSession();
      m.autoLogin = true;
      m.autoRepost = this.options_.retryFirstLogin ?? 0;
    }
  }

  private endRun(): boolean {
    const wasLoggedIn = this.state_ === PortalState.LoggedIn;
    if (this.state_ !== PortalState.Closing) this.state_ = PortalState.LoggedOut;
    this.stopPing();
    return wasLoggedIn;
  }

  private runWanted(): boolean {
    return this.state_ === PortalState.LoggingIn || this.state_ === PortalState.LoggedIn;
  }

  private prepareLogin(): FunctionCall {
    const relogin = this.loggedIn;
    const call = new FunctionCall(relogin ? PortalName.reLogin : PortalName.login)
      .set(PortalName.user, this.loginUserName)
      .set(PortalName.password, (this.options_.password ?? "").trim())
      .set(PortalName.loginId, new TextEncoder().encode(this.loginId_));
    if (!relogin) {
      call
        .set(PortalName.userName, new TextEncoder().encode(this.options_.processUserName ?? ""))
        .set("IP", this.options_.ipField ?? kNoIpAddress)
        .set("ComputerName", this.options_.computerName ?? "Web browser");
      if (this.rejoinToken_ !== "") call.set(PortalName.rejoinToken, new TextEncoder().encode(this.rejoinToken_));
    }
    call.set("ClientVersion", kPortalVersion);
    // Rows may come as zstd frames: they are read too.
    call.set(PortalName.decodes, PortalName.zstdDecode);
    this.options_.customLoginData?.(call);
    return call;
  }

  private getLoginResult(result: PackedValue): void {
    if (this.state_ === PortalState.Closing) return;
    if (result instanceof PackedException) {
      const loggedOut = upperName(result.message) === "LOGGED OUT";
      return this.errorPath(loggedOut ? "error" : "fatalError", true, result.message);
    }
    this.takeRejoinToken(result);
    if (this.state_ !== PortalState.LoggingIn) return;
    this.state_ = PortalState.LoggedIn;
    this.getModule.autoRepost = this.options_.retryOtherCalls ?? 0;
    this.startPing();
    this.events.logIn?.();
  }

  private putLoginResult(result: PackedValue): void {
    if (this.state_ === PortalState.Closing) return;
    if (result instanceof PackedException) {
      const loggedOut = upperName(result.message) === "LOGGED OUT";
      return this.errorPath(loggedOut ? "error" : "fatalError", false, result.message);
    }
    this.takeRejoinToken(result);
    this.putModule.autoRepost = this.options_.retryOtherCalls ?? 0;
  }

  private takeRejoinToken(result: PackedValue): void {
    if (!(result instanceof Record)) return;
    const token = result.get(PortalName.rejoinToken);
    if (token instanceof Uint8Array && token.length > 0) this.rejoinToken_ = new TextDecoder().decode(token);
  }

  private startPing(): void {
    this.stopPing();
    const ms = this.options_.pingIntervalMs ?? 10000;
    if (ms > 0) this.pingTimer_ = this.timers_.setInterval(() => this.loggedIn && this.sendPing(), ms);
  }

  private stopPing(): void {
    if (this.pingTimer_ !== null) this.timers_.clearInterval(this.pingTimer_);
    this.pingTimer_ = null;
  }

  private callSwitch(fn: string, answer: (result: PackedValue) => void): void {
    this.getModule.call(new FunctionCall(fn).set(PortalName.on, true)).then(
      (result) => {
        if (this.state_ === PortalState.Closing) return;
        if (result instanceof PackedException) return this.errorPath("error", true, result.message);
        if (this.loggedIn) answer(result);
      },
      (e) => this.transportAbort(e, true),
    );
  }

  private rStart(result: PackedValue): void {
    this.events.start?.(result);
    if (this.loggedIn) this.callGet();
  }

  private callGet(): void {
    const call = new FunctionCall(PortalName.get).set(PortalName.tick, this.nextTick());
    this.getModule.call(call).then(
      (result) => this.rGet(result),
      (e) => this.transportAbort(e, true),
    );
  }

  private async rGet(result: PackedValue): Promise<void> {
    if (!this.loggedIn) return;
    if (result instanceof PackedException) return this.errorPath("error", true, result.message);
    this.noteAnswer();
    if (result instanceof Record) await this.dispatchReceived(result);
    if (this.loggedIn) this.callGet();
  }

  private async dispatchReceived(answer: Record): Promise<void> {
    this.lockSender();
    try {
      for (const { name: from, value: list } of answer.fields()) {
        if (!Array.isArray(list)) continue;
        for (const item of list) {
          if (!this.loggedIn) return;
          // One bad item is skipped; the rest of the answer still arrives.
          try {
            await this.dispatchItem(from, item);
          } catch (e) {
            console.warn(`GET: ${(e as Error).message}`);
          }
        }
      }
      this.events.endReceive?.();
    } finally {
      this.unlockSender();
    }
  }

  // The user info a host announced itself with (its login fields as "info_" + name), if any.
  userInfo(user: string): Record | null {
    const info = this.userInfos_.get(upperName(user));
    return info instanceof Record ? info : null;
  }

  private async dispatchItem(from: string, item: PackedValue): Promise<void> {
    if (typeof item === "boolean") {
      const key = upperName(from);
      if (item) {
        if (!this.userInfos_.has(key)) this.events.userLoggedIn?.(from);
      } else {
        this.userInfos_.delete(key);
        this.events.userLoggedOut?.(from);
      }
    } else if (item instanceof Record) {
      if (item.get(PortalName.isLoginNotice) === true) {
        this.userInfos_.set(upperName(from), item.get(PortalName.userInfoNotice));
        this.events.userLoggedIn?.(from);
      } else {
        this.groupNotice(from, item);
      }
    } else if (item instanceof Uint8Array) {
      const maxRow = this.options_.maxDataRowSize ?? 64 << 20;
      const data = unpack(isZstdFrame(item) ? zstdDecode(item, maxRow) : await inflate(item, maxRow));
      if (!this.loggedIn) return;
      if (data instanceof FunctionCall) this.events.userData?.(from, data);
      else if (Array.isArray(data))
        for (const call of data) if (call instanceof FunctionCall) this.events.userData?.(from, call);
    }
  }

  private groupNotice(from: string, notice: Record): void {
    const group = notice.text(PortalName.groupNotice);
    const user = notice.text(PortalName.userNotice);
    const mine = this.loginUserName !== "" && sameName(from, this.loginUserName);
    if (notice.get(PortalName.onNotice) === true) {
      if (mine) this.events.userJoinedMyGroup?.(group, user);
      else this.events.joinedUsersGroup?.(group, user);
    } else if (notice.get(PortalName.offNotice) === true) {
      if (mine) this.events.userLeftMyGroup?.(group, user);
      else this.events.leftUsersGroup?.(group, user);
    }
  }

  private sendTest(): void {
    if (this.nowSending_ || this.senderLocked_ !== 0 || !this.loggedIn) return;
    this.nowSending_ = true;
    this.sendNow();
  }

  private sendNow(): void {
    const batch = this.batch_;
    if (!batch) {
      this.nowSending_ = false;
      return;
    }
    this.batch_ = null;
    const put = new FunctionCall(PortalName.put)
      .set(PortalName.tick, this.nextTick())
      .set(PortalName.putRows, new DataSet(batch.takeRows()));
    this.putModule.call(put).then(
      (result) => this.rPut(result),
      (e) => {
        this.nowSending_ = false;
        this.transportAbort(e, false);
      },
    );
  }

  private rPut(result: PackedValue): void {
    if (result instanceof PackedException) {
      this.nowSending_ = false;
      return this.errorPath("error", false, result.message);
    }
    this.noteAnswer();
    // Still sending: whatever was produced meanwhile leaves now.
    if (this.loggedIn && this.senderLocked_ === 0) this.sendNow();
    else this.nowSending_ = false;
  }

  private rLogout(result: PackedValue): void {
    if (this.state_ === PortalState.Closing) return;
    if (result instanceof PackedException) this.events.fatalError?.(result.message);
    else this.events.logOut?.();
  }

  private errorPath(kind: "error" | "fatalError", withLogout: boolean, message: string): void {
    if (withLogout) this.endRun();
    this.events[kind]?.(message);
  }

  private transportAbort(e: unknown, forGet: boolean): void {
    if (this.state_ === PortalState.Closing || !this.runWanted()) return;
    (forGet ? this.getModule : this.putModule).newSession();
    const message =
      e instanceof CallAborted ? e.message : transportErrorMessage(TransportError.ResponseRejected);
    if (!(e instanceof CallAborted)) console.warn(e);
    this.errorPath("error", forGet, message);
  }
}

