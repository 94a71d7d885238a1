// The browser viewer end to end: `konvero present` on a private Xvfb showing a red marker, and a
// headless Chromium that opens the meeting link, enters a name, joins, and must show the marker on
// its canvas (pixels read back); then the presenter quits and the page must say the presentation
// ended. Screenshots of both moments go to OUT_DIR.
//   node browser_e2e_test.mjs KONVERO OUT_DIR
// Exit status 0 passed, 1 failed, 77 skipped (no chromium).
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const [konvero, outDir] = process.argv.slice(2);
if (!konvero || !outDir) {
  console.error("usage: node browser_e2e_test.mjs KONVERO OUT_DIR");
  process.exit(1);
}
const chromium = ["/usr/bin/chromium", "/usr/bin/chromium-browser"].find((p) => existsSync(p));
if (!chromium) {
  console.log("SKIPPED: chromium is not installed (scripts/install-deps installs the Debian package chromium)");
  process.exit(77);
}
const puppeteer = createRequire(resolve(here, "../../web/package.json"))("puppeteer-core");

// The marker: a red window of 200 x 150 at (300, 200) on the presenter's 640 x 480 screen.
const kScreen = { width: 640, height: 480 };
const kMarker = { x: 300, y: 200, width: 200, height: 150 };

const work = mkdtempSync(join(tmpdir(), "konvero-browser-e2e-"));
const children = [];
let browser = null;

function start(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"], ...options });
  child.output = "";
  child.stdout?.on("data", (d) => (child.output += d.toString()));
  child.stderr?.on("data", (d) => (child.output += d.toString()));
  child.exited = new Promise((r) => child.on("exit", (code) => r(code)));
  children.push(child);
  return child;
}

async function waitFor(what, ms, poll) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await poll();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function cleanUp() {
  await browser?.close().catch(() => undefined);
  for (const child of children.reverse()) if (child.exitCode === null) child.kill("SIGTERM");
  await Promise.race([Promise.all(children.map((c) => c.exited)), new Promise((r) => setTimeout(r, 10000))]);
  rmSync(work, { recursive: true, force: true });
}

// The colour at a point of the remote screen, read from the page's screen canvas (scaled to fit).
function canvasColour(page, x, y) {
  return page.evaluate(
    (fx, fy) => {
      const canvas = document.getElementById("screen");
      if (!canvas || canvas.width === 0 || canvas.height === 0) return null;
      const [r, g, b] = canvas.getContext("2d").getImageData(Math.floor(fx * canvas.width), Math.floor(fy * canvas.height), 1, 1).data;
      return { r, g, b };
    },
    x / kScreen.width,
    y / kScreen.height,
  );
}
const isRed = (c) => c !== null && c.r > 200 && c.g < 60 && c.b < 60;

async function main() {
  mkdirSync(outDir, { recursive: true });

  // A private display; Xvfb tells its number through -displayfd.
  let displayNumber = "";
  const xvfb = start("Xvfb", ["-displayfd", "3", "-screen", "0", `${kScreen.width}x${kScreen.height}x24`, "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  xvfb.stdio[3].on("data", (d) => (displayNumber += d.toString()));
  const display = await waitFor("Xvfb", 20000, () => (displayNumber.includes("\n") ? `:${displayNumber.trim()}` : null));
  const env = { ...process.env, DISPLAY: display, XDG_CONFIG_HOME: work, XDG_STATE_HOME: work };

  const { x, y, width, height } = kMarker;
  start("xlogo", ["-geometry", `${width}x${height}+${x}+${y}`, "-bg", "#ff0000", "-fg", "#ff0000"], { env });
  await waitFor("the marker window", 20000, () => spawnSync("xwininfo", ["-name", "xlogo"], { env }).status === 0);

  const presenter = start(konvero, ["present", "--port", "0", "--display", display, "--accept-all"], {
    env,
    stdio: ["pipe", "pipe", "pipe"],
  });
  const link = await waitFor("the presenter's port and link", 30000, () => {
    const port = /Port (\d+)\./.exec(presenter.output);
    const fingerprint = /#k=([A-Z2-7]+)/.exec(presenter.output);
    return port && fingerprint ? `http://127.0.0.1:${port[1]}/#k=${fingerprint[1]}` : null;
  });

  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", `--user-data-dir=${join(work, "chromium")}`],
  });
  const page = await browser.newPage();
  await page.setViewport({ width: 1024, height: 768 });
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error" && !/Failed to load resource/.test(m.text())) problems.push(`console: ${m.text()}`);
  });
  // Once the presenter has quit, the page's calls to its gateway fail: that is how it learns of the end.
  let presenterQuit = false;
  page.on("requestfailed", (r) => {
    if (!presenterQuit) problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`);
  });

  const answer = await page.goto(link, { waitUntil: "load" });
  assert.equal(answer.status(), 200);
  assert.match(answer.headers()["content-security-policy"] ?? "", /default-src 'self'/);
  await page.type("#name", "Browser Ann");
  await page.click("#join-button");

  const status = () => page.$eval("#status", (e) => e.textContent ?? "");
  try {
    await waitFor("the marker on the canvas", 60000, async () => isRed(await canvasColour(page, x + width / 2, y + height / 2)));
  } catch (e) {
    await page.screenshot({ path: join(outDir, "browser_viewer.png") });
    throw new Error(`${e.message}; status "${await status()}"; ${problems.join("; ")}`);
  }
  // Outside the marker the screen is not red: the picture is the screen, not a red page.
  for (const [px, py] of [[20, 20], [x - 20, y + 10], [x + width + 20, y + height - 10]])
    assert.ok(!isRed(await canvasColour(page, px, py)), `red outside the marker at ${px},${py}`);
  assert.match(presenter.output, /Joined: Browser Ann/);
  assert.match(await status(), /640x480/);
  await page.screenshot({ path: join(outDir, "browser_viewer.png") });

  // The presenter leaves: the page says the presentation ended.
  presenterQuit = true;
  presenter.stdin.write("quit\n");
  const ended = await waitFor("the page to show the end", 30000, () =>
    page.$eval("#message", (e) => (e.hidden ? null : e.textContent)),
  );
  assert.match(ended, /Session closed by the Host|presenter has left|presentation has ended/, ended);
  await page.screenshot({ path: join(outDir, "browser_viewer_ended.png") });
  assert.deepEqual(problems, [], "the page ran without errors");
  console.log(`passed: the marker showed in Chromium; the end read "${ended.replace(/\n/g, " ")}"; screenshots in ${outDir}`);
}

try {
  await main();
  await cleanUp();
} catch (e) {
  console.error(`FAILED: ${e.stack ?? e}`);
  for (const child of children) if (child.output) console.error(`--- ${child.spawnfile}\n${child.output.slice(-3000)}`);
  await cleanUp();
  process.exit(1);
}
