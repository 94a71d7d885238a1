// The viewer page: the name field and Join, then the presenter's screen.
import { createScreenDecoder, type ScreenDecoder } from "../decoder/screen_decoder";
import { screenOf, type SessionOutcome, sessionEndTexts } from "../desktop/desktop_session";
import { RejoiningViewer } from "../desktop/rejoining_viewer";
import { upperName } from "../pack/value";
import { PortalClient } from "../portal/portal_client";
import { identityOfFragment, identityShortCode } from "../wire/identity";
import { fetchTransport } from "../wire/remote_module";
import { loadSodium } from "../wire/sodium";
import { ScreenPainter } from "./screen_painter";

// The value the presenter's window sets as a viewer's "ZentavoID".
const kZentavoId = "ZentavoQMR";
const kNameKey = "konvero.name";
const kKnownIdentityKey = "konvero.identity."; // + host:port
// The rejoin token of this tab's last login in this meeting (the origin is the presenter's
// address), per participant name: a page reloaded in the same tab is let in at once under the name.
const kRejoinTokenKey = "konvero.rejoin."; // + upper-cased name

function sessionStored(key: string): string {
  try {
    return sessionStorage.getItem(key) ?? "";
  } catch {
    return "";
  }
}

function sessionStore(key: string, value: string): void {
  try {
    sessionStorage.setItem(key, value);
  } catch {
    // Storage refused: a reloaded page waits for the old login to lapse.
  }
}

function element<T extends HTMLElement>(id: string): T {
  const e = document.getElementById(id);
  if (!e) throw new Error(`The page has no #${id}`);
  return e as T;
}

function stored(key: string): string {
  try {
    return localStorage.getItem(key) ?? "";
  } catch {
    return "";
  }
}

function store(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Storage refused (private mode): nothing is remembered.
  }
}

// Trust on first use for a page opened without "#k=": the identity this
// address proved the first time is the one it must prove again.
function checkKnownIdentity(fingerprint: string): string {
  const key = kKnownIdentityKey + location.host;
  if (fingerprint === "")
    return `The presenter at ${location.host} proves no identity; ask for the meeting link (http://...#k=...)`;
  const known = stored(key);
  if (known === "") {
    store(key, fingerprint);
    return "";
  }
  if (known === fingerprint) return "";
  return `WARNING: the presenter at ${location.host} has another identity than last time (short code now ${identityShortCode(fingerprint) ?? ""}). Someone may be intercepting this connection. Compare the short code with the presenter, then open the meeting link the presenter gives.`;
}

class ViewerPage {
  private readonly nameInput = element<HTMLInputElement>("name");
  private readonly joinButton = element<HTMLButtonElement>("join-button");
  private readonly joinNote = element<HTMLElement>("join-note");
  private readonly status = element<HTMLElement>("status");
  private readonly message = element<HTMLElement>("message");
  private readonly stage = element<HTMLElement>("stage");
  private decoder: ScreenDecoder | null = null;
  private painter: ScreenPainter | null = null;
  private session: RejoiningViewer | null = null;
  private readonly identity = identityOfFragment(location.hash);

  constructor() {
    this.nameInput.value = stored(kNameKey);
    if (this.identity.kind === "damaged") {
      this.joinNote.textContent = this.identity.message;
      this.joinButton.disabled = true;
    } else if (this.identity.kind === "expected") {
      element("identity").textContent = `Presenter identity expected from the link. Short code ${identityShortCode(this.identity.fingerprint) ?? ""}`;
    }
    element<HTMLFormElement>("join-form").addEventListener("submit", (e) => {
      e.preventDefault();
      void this.join();
    });
    element("scale-button").addEventListener("click", () => this.toggleScale());
    const fullScreen = element<HTMLButtonElement>("fullscreen-button");
    if (!document.fullscreenEnabled) fullScreen.hidden = true;
    fullScreen.addEventListener("click", () => this.toggleFullScreen());
    window.addEventListener("pagehide", () => this.session?.close({ keepalive: true }));
  }

  private async join(): Promise<void> {
    const name = this.nameInput.value.trim();
    if (name === "" || this.identity.kind === "damaged") return;
    store(kNameKey, name);
    this.joinButton.disabled = true;
    this.joinNote.textContent = "";
    let decoder: ScreenDecoder;
    let sodium;
    try {
      [sodium, decoder] = await Promise.all([loadSodium(), createScreenDecoder()]);
    } catch (e) {
      this.joinNote.textContent = `This browser cannot show the presentation: ${(e as Error).message}`;
      this.joinButton.disabled = false;
      return;
    }
    this.decoder = decoder;
    element("join").hidden = true;
    element("viewer").hidden = false;
    this.painter = new ScreenPainter(this.stage, element("frame"), element("screen"), element("pointer"), name);
    const expectedIdentity = this.identity.kind === "expected" ? this.identity.fingerprint : null;
    const tokenKey = kRejoinTokenKey + upperName(name);
    this.session = new RejoiningViewer(
      {
        newClient: (rejoinToken) =>
          new PortalClient({
            sodium,
            transport: fetchTransport(),
            expectedIdentity,
            checkIdentity: checkKnownIdentity,
            userName: name,
            customLoginData: (login) => login.set("IsControl", "true").set("ZentavoID", kZentavoId),
            retryOtherCalls: 5,
            rejoinToken,
          }),
        keepToken: (token) => sessionStore(tokenKey, token),
      },
      {
        status: (text) => this.showStatus(text, false),
        data: (screen, cursor) => this.data(screen, cursor),
        ended: (outcome) => this.ended(outcome),
        reconnected: () => {
          const d = this.decoder;
          if (d) this.showStatus(`Showing ${screenOf(this.session?.presenterName ?? "")} again (${d.width}x${d.height})`, false);
        },
      },
    );
    this.session.start(sessionStored(tokenKey));
  }

  private data(screen: Uint8Array, cursor: Uint8Array): void {
    const decoder = this.decoder;
    const painter = this.painter;
    if (!decoder || !painter) return;
    try {
      if (screen.length > 0) {
        const rects = decoder.applyScreen(screen);
        if (rects.length > 0) {
          painter.paintScreen(decoder.rgba(), decoder.width, decoder.height, rects);
          if (this.session && this.session.picturesSeen === 0) {
            const screen = screenOf(this.session.presenterName);
            this.showStatus(`Showing ${screen} (${decoder.width}x${decoder.height})`, false);
            document.title = `${screen.charAt(0).toUpperCase()}${screen.slice(1)} - Konvero`;
          }
          this.session?.pictureShown();
        }
      }
      // Pointer data before the first screen is dropped.
      if (painter.hasPicture && cursor.length > 0 && decoder.applyCursor(cursor)) painter.paintCursor(decoder.cursor());
    } catch (e) {
      console.warn(`Screen update skipped: ${(e as Error).message}`);
    }
  }

  private ended(outcome: SessionOutcome): void {
    this.session?.close();
    element<HTMLButtonElement>("scale-button").disabled = true;
    const texts = sessionEndTexts(outcome);
    this.showStatus(texts.status, texts.error);
    this.message.textContent = texts.message;
    this.message.classList.toggle("error", texts.error);
    this.message.hidden = false;
    this.painter?.clear();
    this.decoder?.dispose();
    this.decoder = null;
  }

  private showStatus(text: string, error: boolean): void {
    this.status.textContent = text;
    this.status.classList.toggle("error", error);
  }

  private toggleScale(): void {
    if (!this.painter) return;
    this.painter.oneToOne = !this.painter.oneToOne;
    element("scale-button").setAttribute("aria-pressed", String(this.painter.oneToOne));
  }

  private toggleFullScreen(): void {
    if (document.fullscreenElement) void document.exitFullscreen();
    else void this.stage.requestFullscreen().catch(() => undefined);
  }
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", () => new ViewerPage());
else new ViewerPage();
