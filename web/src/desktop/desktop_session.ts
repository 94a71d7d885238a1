// The viewer's side of a desktop session for a participant who only
// watches: on seeing the presenter it asks for the desktop with the settings
// a viewer sends, follows the admission the host drives through its groups
// "idesk" and "desk", and hands on the screen and pointer payloads of the
// "desk" messages it receives.
import { FunctionCall, sameName, upperName } from "../pack/value";
import type { PortalClient } from "../portal/portal_client";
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

export interface DesktopSessionEvents {
  // A status text to show ("Connecting ...", "Waiting for Host Data", ...).
  status(text: string): void;
  // One screen payload ("init" or "next", may be empty) with its pointer payload (may be empty).
  data(screen: Uint8Array, cursor: Uint8Array): void;
  // The session is over: the presenter closed it or left, or it failed.
  // `noAccess` when it ended before the first picture, after the host was seen.
  ended(message: string, how: { byPresenter: boolean; noAccess: boolean }): void;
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
  private ended_ = false;

  constructor(
    private readonly client_: PortalClient,
    private readonly events_: DesktopSessionEvents,
  ) {
    client_.events = {
      logIn: () => this.events_.status(SessionStatus.waitingForHost),
      userLoggedIn: (user) => this.hostSeen(user),
      userLoggedOut: (user) => {
        if (this.host_ !== "" && sameName(user, this.host_)) this.end(SessionStatus.presenterLeft, true);
      },
      joinedUsersGroup: (group, user) => this.joined(group, user),
      leftUsersGroup: (group, user) => this.left(group, user),
      userData: (user, call) => this.userData(user, call),
      error: (message) => this.failed(message),
      fatalError: (message) => this.failed(message),
    };
  }

  get hostName(): string {
    return this.host_;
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
    this.client_.sendToUser(user, new FunctionCall(DesktopMessage.key).set(DeskParam.special, kSpecialHideDesktop));
    this.client_.sendToUser(user, viewerDesktopSettings());
    this.client_.sendToUser(user, new FunctionCall(DesktopMessage.desk));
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
      this.events_.status(SessionStatus.loading);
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
    if (this.host_ !== "" && sameName(user, this.host_)) this.end(SessionStatus.closedByHost, true);
  }

  private userData(user: string, call: FunctionCall): void {
    if (!sameName(call.functionName, DesktopMessage.desk)) return;
    if (call.count === 0 || !this.inControl_.has(upperName(user))) return;
    const init = call.bytes(DeskParam.init);
    const next = call.bytes(DeskParam.next);
    const cursor = call.bytes(DeskParam.cursor);
    if (init.length > 0) this.events_.data(init, cursor);
    else if (next.length > 0) this.events_.data(next, cursor);
    else if (cursor.length > 0) this.events_.data(new Uint8Array(0), cursor);
  }

  private failed(message: string): void {
    const problem = this.client_.identityProblem;
    this.end(problem || message, false);
  }

  private end(message: string, byPresenter: boolean): void {
    if (this.ended_) return;
    this.ended_ = true;
    const noAccess = !byPresenter && this.host_ !== "" && this.picturesSeen_ === 0;
    this.events_.ended(message, { byPresenter, noAccess });
  }
}
