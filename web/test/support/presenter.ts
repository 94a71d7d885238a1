// A real presenter for end-to-end tests: a private Xvfb (it picks its own
// display number through -displayfd) and `konvero present` on a free port,
// with its identity key and logs in a folder of its own.
import { type ChildProcess, spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

// The konvero binary: $KONVERO_BIN, or the one in the tree's build folder.
export function findKonvero(): string | null {
  const candidate = process.env.KONVERO_BIN || resolve(here, "../../build/app/konvero");
  return existsSync(candidate) ? candidate : null;
}

function waitFor<T>(what: string, ms: number, poll: () => T | null): Promise<T> {
  const deadline = Date.now() + ms;
  return new Promise((resolvePromise, reject) => {
    const tick = () => {
      const v = poll();
      if (v !== null) return resolvePromise(v);
      if (Date.now() > deadline) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(tick, 50);
    };
    tick();
  });
}

export class Presenter {
  port = 0;
  fingerprint = "";
  output = "";
  private xvfb_: ChildProcess | null = null;
  private present_: ChildProcess | null = null;
  private exited_: Promise<number | null> = Promise.resolve(null);
  private readonly folder_ = mkdtempSync(join(tmpdir(), "konvero-web-e2e-"));

  async start(binary: string): Promise<void> {
    let displayNumber = "";
    this.xvfb_ = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp"], {
      stdio: ["ignore", "ignore", "ignore", "pipe"],
    });
    (this.xvfb_.stdio[3] as NodeJS.ReadableStream).on("data", (d: Buffer) => (displayNumber += d.toString()));
    const display = await waitFor("Xvfb", 20000, () => (displayNumber.includes("\n") ? `:${displayNumber.trim()}` : null));
    const env = { ...process.env, XDG_CONFIG_HOME: this.folder_, XDG_STATE_HOME: this.folder_, DISPLAY: display };
    this.present_ = spawn(binary, ["present", "--port", "0", "--display", display, "--accept-all", "--name", "Web Presenter"], {
      env,
      stdio: ["pipe", "pipe", "pipe"],
    });
    this.exited_ = new Promise((r) => this.present_!.on("exit", (code) => r(code)));
    this.present_.stdout!.on("data", (d: Buffer) => (this.output += d.toString()));
    this.present_.stderr!.on("data", (d: Buffer) => (this.output += d.toString()));
    await waitFor("the presenter's port and link", 30000, () => {
      const port = /Port (\d+)\./.exec(this.output);
      const link = /#k=([A-Z2-7]{32})/.exec(this.output);
      if (!port || !link) return null;
      this.port = Number(port[1]);
      this.fingerprint = link[1];
      return true;
    });
  }

  get origin(): string {
    return `http://127.0.0.1:${this.port}`;
  }

  // A line typed at the presenter's console ("list", "disconnect NAME", ...).
  command(line: string): void {
    this.present_?.stdin?.write(`${line}\n`);
  }

  // Ends the presentation the way its operator does ("quit"); resolves when it has exited.
  async quit(): Promise<void> {
    this.command("quit");
    await Promise.race([this.exited_, new Promise((r) => setTimeout(r, 15000))]);
  }

  // The presenter vanishes (killed): its gateway stops answering without a word.
  async kill(): Promise<void> {
    this.present_?.kill("SIGKILL");
    await this.exited_;
  }

  async stop(): Promise<void> {
    if (this.present_ && this.present_.exitCode === null) {
      this.present_.kill("SIGTERM");
      await Promise.race([this.exited_, new Promise((r) => setTimeout(r, 10000))]);
    }
    this.xvfb_?.kill("SIGTERM");
    rmSync(this.folder_, { recursive: true, force: true });
  }
}
