// A participant's desktop session that comes back. Once the participant watched the presenter's
// screen, a session that breaks because the connection did (the presenter's gateway stopped
// answering, or dropped this participant's login after a pause) is not the end: the viewer says
// "Reconnecting…" and logs in again under the same name, bringing the rejoin token of its last
// login so that the gateway lets it take that login's place at once; it tries again with a
// growing pause until the whole picture is back, or gives up once the reconnect time is over.
import type { PortalClient } from "../portal/portal_client";
import { DesktopSession, type DesktopSessionEvents, SessionEnd, type SessionOutcome } from "./desktop_session";

export const kReconnecting = "Reconnecting\u2026";
export const kDefaultReconnectMs = 120_000;
// The pause before each new attempt: 0.1 s, doubled after each failed one up to 2 s.
const kFirstPauseMs = 100;
const kLongestPauseMs = 2000;
// An answer that says the gateway no longer holds the login ("Logged out: Session expired.").
const kLoggedOut = "Logged out";

export interface RejoiningViewerOptions {
  // A portal client for one attempt, bringing `rejoinToken` ("" for none).
  newClient(rejoinToken: string): PortalClient;
  // Keeps the token of each accepted login, for a page that is opened again.
  keepToken?(token: string): void;
  reconnectMs?: number;
  now?: () => number;
  setTimeout?: (fn: () => void, ms: number) => unknown;
}

export interface RejoiningViewerEvents extends DesktopSessionEvents {
  // The connection was lost: "Reconnecting…" is shown until the picture is back.
  reconnecting?(): void;
  // The picture is back after a loss.
  reconnected?(): void;
}

export class RejoiningViewer {
  private client_: PortalClient | null = null;
  private session_: DesktopSession | null = null;
  private token_ = "";
  private lostAt_: number | null = null; // logging in again since then
  private saidReconnecting_ = false;
  private pauseMs_ = kFirstPauseMs;
  private lastReason_ = "";
  private ended_ = false;

  constructor(
    private readonly options_: RejoiningViewerOptions,
    private readonly events_: RejoiningViewerEvents,
  ) {}

  get hostName(): string {
    return this.session_?.hostName ?? "";
  }

  // The presenter's name as the presenter gives it ("" when it gives none).
  get presenterName(): string {
    return this.session_?.presenterName ?? "";
  }

  // Pictures shown in the current login (0 again after each reconnection).
  get picturesSeen(): number {
    return this.session_?.picturesSeen ?? 0;
  }

  get reconnecting(): boolean {
    return this.saidReconnecting_;
  }

  start(rejoinToken = ""): void {
    this.token_ = rejoinToken;
    this.attempt();
  }

  // Called by the page once a screen payload has been painted.
  pictureShown(): void {
    this.session_?.pictureShown();
    this.lostAt_ = null;
    this.pauseMs_ = kFirstPauseMs;
    if (!this.saidReconnecting_) return;
    this.saidReconnecting_ = false;
    this.events_.reconnected?.();
  }

  // Leaves for good (the page goes away, or the session ended).
  close(options: { keepalive?: boolean } = {}): void {
    this.ended_ = true;
    this.client_?.close(options);
  }

  private now(): number {
    return (this.options_.now ?? Date.now)();
  }

  private later(fn: () => void, ms: number): void {
    (this.options_.setTimeout ?? ((f: () => void, t: number) => setTimeout(f, t)))(fn, ms);
  }

  private attempt(): void {
    if (this.ended_) return;
    const client = this.options_.newClient(this.token_);
    const session = new DesktopSession(
      client,
      {
        // While reconnecting, "Reconnecting…" stays until the picture is back.
        status: (text) => this.lostAt_ === null && this.events_.status(text),
        data: (screen, cursor) => this.events_.data(screen, cursor),
        ended: (outcome) => this.sessionEnded(client, outcome),
      },
      { setTimeout: this.options_.setTimeout },
    );
    // The client's own reposts come first: the same login may yet get its connection back.
    client.events.connectionLost = () => this.sayReconnecting();
    const logIn = client.events.logIn;
    client.events.logIn = () => {
      if (client.rejoinToken !== "") {
        this.token_ = client.rejoinToken;
        this.options_.keepToken?.(client.rejoinToken);
      }
      logIn?.();
    };
    this.client_ = client;
    this.session_ = session;
    session.start();
  }

  private sessionEnded(client: PortalClient, outcome: SessionOutcome): void {
    if (this.ended_ || client !== this.client_) return;
    const watched = this.session_ !== null && this.session_.picturesSeen > 0;
    client.close();
    if (outcome.reason !== "") this.lastReason_ = outcome.reason;
    if (this.lostAt_ === null) {
      if (!watched || !lostConnection(outcome)) return this.end(outcome);
      this.lostAt_ = this.now();
      this.sayReconnecting();
      const lostAt = this.lostAt_;
      const limit = this.options_.reconnectMs ?? kDefaultReconnectMs;
      this.later(() => this.lostAt_ === lostAt && this.giveUp(limit), limit);
    } else if (!mayTryAgain(outcome)) {
      return this.end(outcome);
    }
    const pause = this.pauseMs_;
    this.pauseMs_ = Math.min(this.pauseMs_ * 2, kLongestPauseMs);
    this.later(() => this.attempt(), pause);
  }

  private sayReconnecting(): void {
    if (this.saidReconnecting_ || this.ended_) return;
    this.saidReconnecting_ = true;
    this.events_.status(kReconnecting);
    this.events_.reconnecting?.();
  }

  private giveUp(triedMs: number): void {
    this.client_?.close();
    this.end({ end: SessionEnd.ReconnectGaveUp, reason: this.lastReason_, triedMs });
  }

  private end(outcome: SessionOutcome): void {
    if (this.ended_) return;
    this.ended_ = true;
    this.events_.ended(outcome);
  }
}

// The first end of a session that watched: its connection was lost, not the session refused or closed.
function lostConnection(outcome: SessionOutcome): boolean {
  return (
    outcome.end === SessionEnd.PresenterUnreachable ||
    (outcome.end === SessionEnd.Failed && outcome.reason.startsWith(kLoggedOut))
  );
}

// While reconnecting: an attempt that failed for the connection, or because the old login still
// holds the name for a moment, is tried again; the presenter's end or a refused identity is final.
function mayTryAgain(outcome: SessionOutcome): boolean {
  return outcome.end !== SessionEnd.ClosedByPresenter && !outcome.identityRefused;
}
