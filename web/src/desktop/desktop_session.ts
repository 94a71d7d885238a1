// The viewer's side of a desktop session for a participant who only
// watches: on seeing the presenter it asks for the desktop with the settings
// a viewer sends, follows the admission the host drives through its groups
// "idesk" and "desk", and hands on the screen and pointer payloads of the
// "desk" messages it receives.
import { FunctionCall, sameName, upperName } from "../pack/value";
import type { PortalClient } from "../portal/portal_client";
import { kWrongLinkMessage } from "../wire/identity";
import { transportErrorMessage, TransportError } from "../wire/remote_module";
import {
  ColorLimit16bit,
  DesktopGroup,
  DesktopMessage,
  DeskParam,
  FrameRateMax,
  kSpecialHideDesktop,
  LowColorLimit18bit,
  ScreenBlocks1,
  ScreenBlocks3,
  ScreenLimitAnySize,
  SessionStatus,
} from "./desktop_names";

// How a session ended.
export enum SessionEnd {
  // The presenter ended the meeting (it quit, or its program ended).
  ClosedByPresenter,
  // The presenter removed this participant from the meeting.
  RemovedByPresenter,
  // Once in, the presenter's gateway stopped answering: the presenter vanished, or this device
  // left the network.
  PresenterUnreachable,
  // The presenter was seen but no picture came before the session failed.
  NoAccess,
  // The presenter's gateway could not be reached at all: never logged in.
  GatewayUnreachable,
  // Anything else: the login or the identity was refused, or the session failed otherwise.
  Failed,
  // The connection was lost and could not be made again within the reconnect time.
  ReconnectGaveUp,
}

export interface SessionOutcome {
  end: SessionEnd;
  // What the client said went wrong ("" for a session the presenter closed).
  reason: string;
  // The presenter's identity was refused.
  identityRefused?: boolean;
  // ReconnectGaveUp: how long the connection was tried for.
  triedMs?: number;
}

export interface DesktopSessionEvents {
  // A status text to show ("Connecting ...", "Waiting for Host Data", ...).
  status(text: string): void;
  // One screen payload ("init" or "next", may be empty) with its pointer payload (may be empty).
  data(screen: Uint8Array, cursor: Uint8Array): void;
  // The session is over; called once.
  ended(outcome: SessionOutcome): void;
}

// How long a failure that leaves the receive loop running waits for the presenter's closing
// notices: a presenter that quits stops its gateway right after its participants fetched them,
// so a send that fails meanwhile must not tell the end as a lost connection.
const kSettleMs = 3000;

export interface DesktopSessionOptions {
  // The timer of the wait for closing notices (tests run it by hand).
  setTimeout?: (fn: () => void, ms: number) => unknown;
}

// The "chgdesk" a viewer sends before it asks for the desktop.
export function viewerDesktopSettings(): FunctionCall {
  return new FunctionCall(DesktopMessage.changeDesk)
    .set("color", ColorLimit16bit)
    .set("colorlow", LowColorLimit18bit)
    .set("frame", FrameRateMax)
    .set("scrblocks", ScreenBlocks3)
    .set("scrblocks2", ScreenBlocks1)
    .set("scrlimit", ScreenLimitAnySize)
    .set("scr2delay", 1)
    .set("layered", true);
}

export class DesktopSession {
  private host_ = "";
  private readonly inControl_ = new Set<string>(); // upper-cased host names whose desktop is open
  private readonly viewing_ = new Set<string>(); // upper-cased host names whose "desk" group has us
  private picturesSeen_ = 0;
  private loggedIn_ = false;
  private failing_ = false;
  private ended_ = false;
  private removed_ = false;
  private presenterName_ = "";

  constructor(
    private readonly client_: PortalClient,
    private readonly events_: DesktopSessionEvents,
    private readonly options_: DesktopSessionOptions = {},
  ) {
    client_.events = {
      logIn: () => {
        this.loggedIn_ = true;
        this.events_.status(SessionStatus.waitingForHost);
      },
      userLoggedIn: (user) => this.hostSeen(user),
      // The presenter's logging out and its leaving the viewers' group both close the session,
      // in whichever order they come.
      userLoggedOut: (user) => {
        if (this.host_ !== "" && sameName(user, this.host_)) this.closedByPresenter();
      },
      joinedUsersGroup: (group, user) => this.joined(group, user),
      leftUsersGroup: (group, user) => this.left(group, user),
      userData: (user, call) => this.userData(user, call),
      error: (message) => this.failed(message),
      fatalError: (message) => this.failed(message),
      connectionBack: () => this.connectionBack(),
    };
  }

  get hostName(): string {
    return this.host_;
  }

  // The presenter's name as it gave it at login ("" when it gave none).
  get presenterName(): string {
    return this.presenterName_;
  }

  get picturesSeen(): number {
    return this.picturesSeen_;
  }

  start(): void {
    this.events_.status(SessionStatus.connecting);
    this.client_.start();
  }

  // Called by the page once a screen payload has been painted.
  pictureShown(): void {
    if (++this.picturesSeen_ === 1) this.requestHostParams();
  }

  private hostSeen(user: string): void {
    if (this.host_ !== "") return;
    this.host_ = user;
    this.presenterName_ = cleanPresenterName(this.client_.userInfo(user)?.text("info_RealName") ?? "");
    this.client_.sendToUser(user, new FunctionCall(DesktopMessage.key).set(DeskParam.special, kSpecialHideDesktop));
    this.client_.sendToUser(user, viewerDesktopSettings());
    this.client_.sendToUser(user, new FunctionCall(DesktopMessage.desk));
  }

  // The connection came back in the same login: what was on its way may be lost, so the open
  // desktop is asked for again, which brings a whole picture.
  private connectionBack(): void {
    if (this.host_ !== "" && this.inControl_.has(upperName(this.host_)))
      this.client_.sendToUser(this.host_, new FunctionCall(DesktopMessage.desk));
  }

  private requestHostParams(): void {
    if (this.host_ !== "") this.client_.sendToUser(this.host_, new FunctionCall(DesktopMessage.getHostParams));
  }

  // The host admits a viewer into "idesk", sends it the first picture there
  // and moves it to "desk".
  private joined(group: string, user: string): void {
    const key = upperName(user);
    if (sameName(group, DesktopGroup.viewing)) {
      this.viewing_.add(key);
    } else if (sameName(group, DesktopGroup.waiting) && !this.viewing_.has(key)) {
      this.inControl_.add(key);
      this.events_.status(loadingText(this.presenterName_));
      this.requestHostParams();
    }
  }

  private left(group: string, user: string): void {
    const key = upperName(user);
    const closed =
      (sameName(group, DesktopGroup.waiting) && !this.viewing_.has(key)) ||
      (sameName(group, DesktopGroup.viewing) && this.viewing_.delete(key));
    if (!closed) return;
    this.inControl_.delete(key);
    if (this.host_ !== "" && sameName(user, this.host_)) this.closedByPresenter();
  }

  private userData(user: string, call: FunctionCall): void {
    if (sameName(call.functionName, DesktopMessage.removed)) {
      if (this.inControl_.has(upperName(user))) this.removed_ = true;
      return;
    }
    if (!sameName(call.functionName, DesktopMessage.desk)) return;
    if (call.count === 0 || !this.inControl_.has(upperName(user))) return;
    const init = call.bytes(DeskParam.init);
    const next = call.bytes(DeskParam.next);
    const cursor = call.bytes(DeskParam.cursor);
    if (init.length > 0) this.events_.data(init, cursor);
    else if (next.length > 0) this.events_.data(next, cursor);
    else if (cursor.length > 0) this.events_.data(new Uint8Array(0), cursor);
  }

  private closedByPresenter(): void {
    this.end({ end: this.removed_ ? SessionEnd.RemovedByPresenter : SessionEnd.ClosedByPresenter, reason: "" });
  }

  private failed(message: string): void {
    if (this.ended_) return;
    const problem = this.client_.identityProblem;
    const outcome = this.failureOutcome(problem || message, problem !== "");
    // A failed send while the receive loop still runs: the loop may yet bring the presenter's
    // closing notices (or fail itself, which ends the session at once).
    const settles = outcome.end === SessionEnd.PresenterUnreachable || outcome.end === SessionEnd.NoAccess;
    if (this.client_.loggedIn && settles) {
      if (this.failing_) return;
      this.failing_ = true;
      const wait = this.options_.setTimeout ?? ((fn: () => void, ms: number) => setTimeout(fn, ms));
      wait(() => this.end(outcome), kSettleMs);
      return;
    }
    this.end(outcome);
  }

  private failureOutcome(reason: string, identity: boolean): SessionOutcome {
    if (identity) return { end: SessionEnd.Failed, reason, identityRefused: true };
    const unreachable = reason === transportErrorMessage(TransportError.UnableToConnect);
    if (!this.loggedIn_) return { end: unreachable ? SessionEnd.GatewayUnreachable : SessionEnd.Failed, reason };
    if (this.host_ !== "" && this.picturesSeen_ === 0) return { end: SessionEnd.NoAccess, reason };
    if (unreachable) return { end: SessionEnd.PresenterUnreachable, reason };
    return { end: SessionEnd.Failed, reason };
  }

  private end(outcome: SessionOutcome): void {
    if (this.ended_) return;
    this.ended_ = true;
    this.events_.ended(outcome);
  }
}

export interface EndTexts {
  // The short status line, and the message shown over the stage.
  status: string;
  message: string;
  // Shown as an error (anything but the presenter closing the session).
  error: boolean;
}

// The presenter's name as it is shown: no control characters, no blanks at either end, at most
// 60 characters (as the desktop program keeps it).
export function cleanPresenterName(name: string): string {
  // eslint-disable-next-line no-control-regex
  return Array.from(name.replace(/[\u0000-\u001f\u007f]/g, "")).slice(0, 60).join("").trim();
}

// "Alice's screen", or "the presenter's screen" when the presenter gave no name.
export function screenOf(presenterName: string): string {
  return presenterName === "" ? "the presenter's screen" : `${presenterName}'s screen`;
}

export function loadingText(presenterName: string): string {
  return `Loading ${screenOf(presenterName)}. Please wait ...`;
}

// What the page says at the end of a session.
export function sessionEndTexts(outcome: SessionOutcome): EndTexts {
  const { reason } = outcome;
  switch (outcome.end) {
    case SessionEnd.ClosedByPresenter:
      return { status: SessionStatus.meetingEnded, message: SessionStatus.meetingEnded, error: false };
    case SessionEnd.RemovedByPresenter:
      return { status: SessionStatus.removed, message: SessionStatus.removed, error: false };
    case SessionEnd.PresenterUnreachable:
      return {
        status: SessionStatus.terminated,
        message: `Session terminated: the presenter is no longer reachable.\nThe presenter's computer stopped answering, or this device has left the network.\n(${reason})`,
        error: true,
      };
    case SessionEnd.NoAccess:
      return { status: SessionStatus.terminated, message: `${SessionStatus.noAccess}\n${reason}`, error: true };
    case SessionEnd.GatewayUnreachable:
      return {
        status: SessionStatus.terminated,
        message: `The presenter's computer cannot be reached: check that the presentation is still running and that this device is on the same network.\n(${reason})`,
        error: true,
      };
    case SessionEnd.Failed:
      if (reason === kWrongLinkMessage) return { status: SessionStatus.wrongPresenter, message: reason, error: true };
      return { status: SessionStatus.terminated, message: reason, error: true };
    case SessionEnd.ReconnectGaveUp:
      return {
        status: SessionStatus.terminated,
        message:
          `The connection to the presenter was lost and could not be made again within ${durationText(outcome.triedMs ?? 0)}.` +
          (reason !== "" ? `\n(${reason})` : ""),
        error: true,
      };
  }
}

// "2 minutes", "1 minute", "45 seconds".
function durationText(ms: number): string {
  const seconds = Math.round(ms / 1000);
  if (seconds >= 60 && seconds % 60 === 0) return seconds === 60 ? "1 minute" : `${seconds / 60} minutes`;
  return seconds === 1 ? "1 second" : `${seconds} seconds`;
}
