// The browser viewer end to end: `konvero present` on a private Xvfb showing a red marker, and a
// headless browser (Chromium or Firefox) that opens the meeting link in a desktop-sized and a
// phone-sized window, enters a name in each, joins, and must show the marker on its canvas (pixels
// read back); the presenter must list each by its address. A third page joins through a relay
// whose link then drops for 4 s: it must say "Reconnecting…" and show the screen again by itself.
// Then the presenter quits and both pages must say that the meeting has ended. Screenshots of both moments go to OUT_DIR.
// The desktop window paints on what the page chooses (a 2D canvas where WebGL runs on a software
// rasteriser, as here); the phone window is told to paint with WebGL, whose context is then lost
// (the picture must stay, on a 2D canvas) and restored (back on WebGL). The browsers get the
// private display, as on a desktop: Firefox makes WebGL contexts only then.
//   node browser_e2e_test.mjs KONVERO OUT_DIR [chromium|firefox]
// Exit status 0 passed, 1 failed, 77 skipped (browser not installed).
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const [konvero, outDir, browserName = "chromium"] = process.argv.slice(2);
if (!konvero || !outDir || !["chromium", "firefox"].includes(browserName)) {
  console.error("usage: node browser_e2e_test.mjs KONVERO OUT_DIR [chromium|firefox]");
  process.exit(1);
}
const executables = {
  chromium: ["/usr/bin/chromium", "/usr/bin/chromium-browser"],
  firefox: ["/usr/bin/firefox-esr", "/usr/bin/firefox"],
};
const executable = executables[browserName].find((p) => existsSync(p));
if (!executable) {
  const pkg = browserName === "chromium" ? "chromium" : "firefox-esr";
  console.log(`SKIPPED: ${browserName} is not installed (scripts/install-deps installs the Debian package ${pkg})`);
  process.exit(77);
}
const puppeteer = createRequire(resolve(here, "../../web/package.json"))("puppeteer-core");

// The marker: a red window of 200 x 150 at (300, 200) on the presenter's 640 x 480 screen.
const kScreen = { width: 640, height: 480 };
const kMarker = { x: 300, y: 200, width: 200, height: 150 };

const work = mkdtempSync(join(tmpdir(), "konvero-browser-e2e-"));
const children = [];
let browser = null;
const remembered = { name: "" };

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

// The colour at a point of the remote screen, read from the page's screen canvas (scaled to fit),
// whatever its kind of context: drawn onto a canvas of the test's own.
function canvasColour(page, x, y) {
  return page.evaluate(
    (fx, fy) => {
      const canvas = document.getElementById("screen");
      if (!canvas || canvas.width === 0 || canvas.height === 0) return null;
      const probe = document.createElement("canvas");
      probe.width = 1;
      probe.height = 1;
      const context = probe.getContext("2d");
      context.drawImage(canvas, Math.floor(fx * canvas.width), Math.floor(fy * canvas.height), 1, 1, 0, 0, 1, 1);
      const [r, g, b] = context.getImageData(0, 0, 1, 1).data;
      return { r, g, b };
    },
    x / kScreen.width,
    y / kScreen.height,
  );
}
const isRed = (c) => c !== null && c.r > 200 && c.g < 60 && c.b < 60;

// The windows the page is tried in: a desktop browser's, and a phone's (portrait, dense pixels) told
// to paint with WebGL.
const kWindows = [
  { name: "Browser Ann", suffix: "", viewport: { width: 1024, height: 768, deviceScaleFactor: 1 }, surface: "" },
  { name: "Phone Bo", suffix: "_phone", viewport: { width: 390, height: 844, deviceScaleFactor: 3 }, surface: "webgl" },
];
const surfaceOf = (page) => page.$eval("#screen", (e) => e.dataset.surface ?? "");

function launchBrowser(display) {
  if (browserName === "firefox")
    return puppeteer.launch({
      browser: "firefox",
      executablePath: executable,
      headless: true,
      userDataDir: join(work, "firefox"),
      env: { ...process.env, DISPLAY: display },
    });
  return puppeteer.launch({
    executablePath: executable,
    headless: true,
    // WebGL on the software rasteriser, without the warning that it is deprecated.
    args: ["--no-sandbox", "--disable-gpu", "--enable-unsafe-swiftshader", "--disable-dev-shm-usage", `--user-data-dir=${join(work, "chromium")}`],
    env: { ...process.env, DISPLAY: display },
  });
}

// Opens the link in a new page of the given window size, joins as `name` and waits for the marker.
async function joinInPage(link, window, problems, quit) {
  const page = await browser.newPage();
  await page.setViewport(window.viewport);
  const where = `${window.name}: `;
  page.on("pageerror", (e) => problems.push(`${where}page error: ${e.message}`));
  page.on("console", (m) => {
    // Once the presenter has quit, the page's calls to its gateway fail (and Chromium says so).
    if (m.type() === "error" && !(quit.done && /Failed to load resource/.test(m.text()))) problems.push(`${where}console: ${m.text()}`);
  });
  page.on("requestfailed", (r) => {
    if (!quit.done) problems.push(`${where}request failed: ${r.url()} ${r.failure()?.errorText}`);
  });
  const answer = await page.goto(link, { waitUntil: "load" });
  // 304 when the page is revalidated from the browser's cache (the second window).
  assert.ok([200, 304].includes(answer.status()), `${where}HTTP ${answer.status()}`);
  if (answer.status() === 200) assert.match(answer.headers()["content-security-policy"] ?? "", /default-src 'self'/);
  // The name field offers the name last joined with in this browser.
  assert.equal(await page.$eval("#name", (e) => e.value), remembered.name, `${where}remembered name`);
  await page.$eval("#name", (e) => (e.value = ""));
  await page.type("#name", window.name);
  remembered.name = window.name;
  await page.evaluate((surface) => localStorage.setItem("konvero.screenSurface", surface), window.surface);
  await page.screenshot({ path: join(outDir, `browser_viewer_${browserName}${window.suffix}_join.png`) });
  await page.click("#join-button");

  const status = () => page.$eval("#status", (e) => e.textContent ?? "");
  const shot = join(outDir, `browser_viewer_${browserName}${window.suffix}.png`);
  const { x, y, width, height } = kMarker;
  try {
    await waitFor("the marker on the canvas", 60000, async () => isRed(await canvasColour(page, x + width / 2, y + height / 2)));
  } catch (e) {
    await page.screenshot({ path: shot });
    throw new Error(`${where}${e.message}; status "${await status()}"; ${problems.join("; ")}`);
  }
  // Outside the marker the screen is not red: the picture is the screen, not a red page.
  for (const [px, py] of [[20, 20], [x - 20, y + 10], [x + width + 20, y + height - 10]])
    assert.ok(!isRed(await canvasColour(page, px, py)), `${where}red outside the marker at ${px},${py}`);
  assert.match(await status(), /640x480/);
  // The picture fits the window: the screen canvas lies inside the viewport, whole.
  const box = await page.$eval("#screen", (e) => {
    const r = e.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, vw: innerWidth, vh: innerHeight };
  });
  assert.ok(box.left >= 0 && box.top >= 0 && box.right <= box.vw + 0.5 && box.bottom <= box.vh + 0.5, `${where}picture outside the window: ${JSON.stringify(box)}`);
  assert.ok(box.right - box.left >= Math.min(kScreen.width, box.vw) - 2, `${where}picture narrower than the window allows: ${JSON.stringify(box)}`);
  await page.screenshot({ path: shot });

  // 1:1 shows one picture pixel per device pixel; pressed again, the picture fits again.
  const cssWidth = () => page.$eval("#screen", (e) => e.getBoundingClientRect().width);
  await page.click("#scale-button");
  const unscaled = await cssWidth();
  assert.ok(Math.abs(unscaled - kScreen.width / window.viewport.deviceScaleFactor) < 1, `${where}1:1 width ${unscaled}`);
  assert.ok(isRed(await canvasColour(page, x + width / 2, y + height / 2)), `${where}the marker after 1:1`);
  await page.screenshot({ path: join(outDir, `browser_viewer_${browserName}${window.suffix}_1to1.png`) });
  await page.click("#scale-button");
  assert.ok(Math.abs((await cssWidth()) - (box.right - box.left)) < 1, `${where}fits again after 1:1`);
  const marker = async () => isRed(await canvasColour(page, x + width / 2, y + height / 2));
  const surface = await surfaceOf(page);
  if (window.surface === "webgl") {
    assert.match(surface, /^webgl2?$/, `${where}surface`);
    // The context is lost: the picture moves to a 2D canvas; restored: back on WebGL, painted whole.
    await page.evaluate(() => {
      const canvas = document.getElementById("screen");
      window.kvLoseContext = canvas.getContext(canvas.dataset.surface).getExtension("WEBGL_lose_context");
      window.kvLoseContext.loseContext();
    });
    await waitFor("the picture on a 2D canvas", 10000, async () => (await surfaceOf(page)) === "2d" && (await marker()));
    await page.evaluate(() => window.kvLoseContext.restoreContext());
    await waitFor("the picture back on WebGL", 10000, async () => (await surfaceOf(page)) === surface && (await marker()));
    assert.ok(!isRed(await canvasColour(page, 20, 20)), `${where}red outside the marker after the restore`);
  } else {
    assert.match(surface, /^(2d|webgl2?)$/, `${where}surface`);
  }
  return page;
}

async function main() {
  mkdirSync(outDir, { recursive: true });

  // A private display; Xvfb tells its number through -displayfd.
  let displayNumber = "";
  const xvfb = start("Xvfb", ["-displayfd", "3", "-screen", "0", `${kScreen.width}x${kScreen.height}x24`, "-nolisten", "tcp", "-noreset"], {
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

  browser = await launchBrowser(display);
  const problems = [];
  const quit = { done: false };
  const pages = [];
  for (const window of kWindows) pages.push(await joinInPage(link, window, problems, quit));
  // The presenter lists each browser participant by the address it came from.
  for (const window of kWindows) assert.match(presenter.output, new RegExp(`Joined: ${window.name} \\(127\\.0\\.0\\.1\\)`));

  // A participant whose link drops for a few seconds (a relay resets its connections and refuses
  // new ones): the page says "Reconnecting…", logs in again under its name and shows the screen again.
  const port = /Port (\d+)\./.exec(presenter.output)[1];
  const relayPortFile = join(work, "relay.port");
  const relay = start("python3", [join(here, "../app/link_relay.py"), port, relayPortFile, "4"]);
  const relayPort = await waitFor("the relay", 10000, () =>
    existsSync(relayPortFile) ? readFileSync(relayPortFile, "utf8").trim() || null : null,
  );
  remembered.name = ""; // another port is another origin: nothing remembered there
  const relayed = { name: "Relayed Rae", viewport: kWindows[0].viewport, surface: "2d", suffix: "_relayed" };
  // Its calls fail while the link is down, as they should.
  const relayedPage = await joinInPage(link.replace(`:${port}/`, `:${relayPort}/`), relayed, problems, { done: true });
  const relayedStatus = () => relayedPage.$eval("#status", (e) => e.textContent ?? "");
  const cutAt = Date.now();
  relay.kill("SIGUSR1");
  await waitFor("the relayed page to say it reconnects", 10000, async () => (await relayedStatus()) === "Reconnecting\u2026");
  await relayedPage.screenshot({ path: join(outDir, `browser_viewer_${browserName}_reconnecting.png`) });
  const { x: mx, y: my, width: mw, height: mh } = kMarker;
  await waitFor("the relayed page to show the screen again", 60000, async () =>
    /again/.test(await relayedStatus()) && isRed(await canvasColour(relayedPage, mx + mw / 2, my + mh / 2)) ? true : null,
  );
  console.log(`the relayed page showed the screen again ${Date.now() - cutAt} ms after its link dropped for 4 s`);
  await relayedPage.close();

  // The presenter's program is told to end (SIGTERM, as at a logout): every page says that the
  // meeting has ended, as the presenter's own "quit" would make it say.
  quit.done = true;
  const endedAt = Date.now();
  presenter.kill("SIGTERM");
  const ends = [];
  for (const [i, page] of pages.entries()) {
    const ended = await waitFor("the page to show the end", 30000, () =>
      page.$eval("#message", (e) => (e.hidden ? null : e.textContent)),
    );
    assert.equal(ended, "The meeting has ended.");
    if (i === 0) console.log(`the first page read the end ${Date.now() - endedAt} ms after SIGTERM`);
    // A page in a background tab draws nothing, so Chromium would never answer for its screenshot.
    await page.bringToFront();
    await page.screenshot({ path: join(outDir, `browser_viewer_${browserName}${kWindows[i].suffix}_ended.png`) });
    ends.push(ended);
  }
  assert.deepEqual(problems, [], "the pages ran without errors");
  console.log(`passed: the marker showed in ${browserName} (desktop and phone windows); the end read "${ends[0].replace(/\n/g, " ")}"; screenshots in ${outDir}`);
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
