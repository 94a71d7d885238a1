// Browser viewer benchmark: `konvero present` on a private 1920x1080x24 Xvfb with the meeting
// workload's scrolling terminal (100 lines a second), viewers on loopback. In one run it measures
//   1. per screen update, the browser viewer's decode + paint time in headless Chromium (or Firefox) beside
//      `konvero view`'s decode time (its trace: arrival to decoded) for the same stream of updates,
//      both watching at once (target: the browser <= 2x);
//   2. the presenter's CPU with ten `konvero view` viewers, then with five `konvero view` plus five
//      browser viewers (target: about the same).
// The browser's time is the page's own work per update, read inside the page: the calls into the
// WebAssembly decoder module (unpack, inflate, decode, RGBA of the changed rectangles) and the
// canvas calls that paint them, grouped by the task that handled the update.
//   node bench_browser.mjs KONVERO
// It also prints the CPU time of the whole browser (every process of it: page, GPU, compositor) and of
// `konvero view` per update over the same window, since a WebGL canvas does part of its work outside
// the page's calls.
// WARM / MEASURE (seconds) change the phase lengths; ENCODER=NAME runs the presenter with --encoder NAME;
// BROWSER=firefox runs the browser viewers in Firefox (default: Chromium); SURFACE=webgl makes the page
// paint with WebGL even on a software rasteriser, SURFACE=2d on a 2D canvas (default: the page chooses).
// The browsers run with the private display, as on a desktop (Firefox makes WebGL contexts only then).
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const konvero = process.argv[2];
const kWarm = Number(process.env.WARM ?? 3);
const kMeasure = Number(process.env.MEASURE ?? 10);
const browserKind = process.env.BROWSER ?? "chromium";
const surfaceChoice = process.env.SURFACE ?? "";
const executables = {
  chromium: ["/usr/bin/chromium", "/usr/bin/chromium-browser"],
  firefox: ["/usr/bin/firefox-esr", "/usr/bin/firefox"],
};
if (!konvero || !existsSync(konvero)) {
  console.log(`bench_browser: konvero not found (${konvero})`);
  process.exit(1);
}
if (!executables[browserKind]) {
  console.log(`bench_browser: BROWSER must be chromium or firefox, not ${browserKind}`);
  process.exit(1);
}
const executable = executables[browserKind].find((p) => existsSync(p));
if (!executable) {
  console.log(`bench_browser: ${browserKind} is not installed`);
  process.exit(1);
}
// puppeteer-core from the web viewer's packages (the source tree's web/node_modules).
const webDir = process.env.KONVERO_WEB_DIR ?? resolve(here, "../web");
const puppeteer = createRequire(join(webDir, "package.json"))("puppeteer-core");

const work = mkdtempSync(join(tmpdir(), "konvero-bench-browser-"));
const children = [];
const sleep = (s) => new Promise((r) => setTimeout(r, s * 1000));

function start(command, args, options = {}) {
  const child = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"], ...options });
  child.output = "";
  child.stdout?.on("data", (d) => (child.output += d.toString()));
  child.stderr?.on("data", (d) => (child.output += d.toString()));
  child.exited = new Promise((r) => child.on("exit", r));
  children.push(child);
  return child;
}
async function stop(child) {
  if (child.exitCode === null) child.kill("SIGTERM");
  await Promise.race([child.exited, sleep(10)]);
}
async function waitFor(what, seconds, poll) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const v = await poll();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(0.1);
  }
}
const cpuTicks = (pid) => {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return Number(fields[11]) + Number(fields[12]); // utime + stime
};
// The CPU ticks of a process and every process under it.
const treeCpuTicks = (root) => {
  const children = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const parent = Number(readFileSync(`/proc/${entry}/stat`, "utf8").split(") ")[1].split(" ")[1]);
      children.set(parent, [...(children.get(parent) ?? []), Number(entry)]);
    } catch {
      // Gone meanwhile.
    }
  }
  let ticks = 0;
  for (const pending = [root]; pending.length > 0; ) {
    const pid = pending.pop();
    try {
      ticks += cpuTicks(pid);
    } catch {
      continue;
    }
    pending.push(...(children.get(pid) ?? []));
  }
  return ticks;
};
const kTicksPerSecond = Number(spawnSync("getconf", ["CLK_TCK"]).stdout.toString().trim() || 100);
const median = (a) => (a.length ? [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)] : NaN);
const mean = (a) => (a.length ? a.reduce((s, x) => s + x, 0) / a.length : NaN);
const f2 = (x) => x.toFixed(2);

// Installed in every page before its scripts run: times the decoder module's calls and the canvas
// calls, grouped per task (one task handles one arriving update).
function instrumentPage(surface) {
  if (surface)
    try {
      localStorage.setItem("konvero.screenSurface", surface);
    } catch {
      // about:blank has no storage.
    }
  const groups = [];
  let open = null;
  let depth = 0;
  const group = () => {
    if (!open) {
      open = { decode: 0, paint: 0, painted: false };
      setTimeout(() => {
        groups.push(open);
        open = null;
      }, 0);
    }
    return open;
  };
  const timed = (fn, kind) =>
    function (...args) {
      if (depth > 0) return fn.apply(this, args);
      const g = group();
      const t = performance.now();
      ++depth;
      try {
        return fn.apply(this, args);
      } finally {
        --depth;
        g[kind] += performance.now() - t;
        if (kind === "paint") g.painted = true;
      }
    };
  const wrapExports = (exports) => {
    const wrapped = {};
    for (const [name, value] of Object.entries(exports)) wrapped[name] = typeof value === "function" ? timed(value, "decode") : value;
    return wrapped;
  };
  const streaming = WebAssembly.instantiateStreaming;
  WebAssembly.instantiateStreaming = async function (source, imports) {
    const response = await source;
    const result = await streaming.call(WebAssembly, Promise.resolve(response), imports);
    if (!response.url.endsWith("screen_decoder_module.wasm")) return result;
    return { module: result.module, instance: { exports: wrapExports(result.instance.exports) } };
  };
  for (const proto of [CanvasRenderingContext2D.prototype, OffscreenCanvasRenderingContext2D.prototype])
    for (const name of ["putImageData", "drawImage"]) proto[name] = timed(proto[name], "paint");
  // Every call of a WebGL context is painting.
  for (const proto of [WebGLRenderingContext.prototype, WebGL2RenderingContext.prototype])
    for (const [name, d] of Object.entries(Object.getOwnPropertyDescriptors(proto)))
      if (typeof d.value === "function" && name !== "constructor") proto[name] = timed(d.value, "paint");
  window.__kvUpdates = () => groups.filter((g) => g.painted).map((g) => [g.decode, g.paint]);
}

async function main() {
  let displayNumber = "";
  const xvfb = start("Xvfb", ["-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  xvfb.stdio[3].on("data", (d) => (displayNumber += d.toString()));
  const display = await waitFor("Xvfb", 20, () => (displayNumber.includes("\n") ? `:${displayNumber.trim()}` : null));
  const env = { ...process.env, DISPLAY: display, XDG_CONFIG_HOME: work, XDG_STATE_HOME: work };

  // The meeting workload's scrolling terminal.
  const script = [
    "import time, itertools",
    "start = time.monotonic()",
    "for i in itertools.count():",
    '    print(f"{i:8d}  the quick brown fox jumps over the lazy dog  {time.monotonic() - start:10.3f}  " + "=" * (i % 40))',
    "    time.sleep(max(0.0, start + (i + 1) / 100 - time.monotonic()))",
  ].join("\n");
  start("xterm", ["-name", "kvbench_scroll", "-fa", "Monospace", "-fs", "10", "-geometry", "110x40+40+140", "-e", "python3", "-u", "-c", script], { env });

  const presenter = start(konvero, ["present", "--port", "0", "--display", display, "--accept-all", ...(process.env.ENCODER ? ["--encoder", process.env.ENCODER] : [])], {
    env,
    stdio: ["pipe", "pipe", "pipe"],
  });
  const { port, link } = await waitFor("the presenter", 30, () => {
    const p = /Port (\d+)\./.exec(presenter.output);
    const k = /#k=([A-Z2-7]+)/.exec(presenter.output);
    return p && k ? { port: p[1], link: `http://127.0.0.1:${p[1]}/#k=${k[1]}` } : null;
  });

  const viewers = [];
  const startViewer = (name, trace) => {
    const args = ["view", name, "127.0.0.1", "--port", port];
    if (trace) args.push("--trace", trace);
    const v = start(konvero, args, { env });
    viewers.push(v);
    return v;
  };
  const browser = await puppeteer.launch(
    browserKind === "firefox"
      ? {
          browser: "firefox",
          executablePath: executable,
          headless: true,
          userDataDir: join(work, "firefox"),
          // Firefox rounds performance.now() to whole milliseconds unless told not to.
          extraPrefsFirefox: { "privacy.reduceTimerPrecision": false },
          env: { ...process.env, DISPLAY: display },
        }
      : {
          executablePath: executable,
          headless: true,
          // WebGL on the software rasteriser, without the warning that it is deprecated.
          args: ["--no-sandbox", "--disable-gpu", "--enable-unsafe-swiftshader", "--disable-dev-shm-usage", `--user-data-dir=${join(work, "chromium")}`],
          env: { ...process.env, DISPLAY: display },
        },
  );
  const browserLabel = `${browserKind === "firefox" ? "Firefox" : "Chromium"} ${(await browser.version()).replace(/^\D+/, "")}`;
  const pages = [];
  const openPage = async (name) => {
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    await page.setViewport({ width: 1280, height: 800 });
    await page.evaluateOnNewDocument(instrumentPage, surfaceChoice);
    // The first connection may come before the gateway takes connections on every interface.
    await waitFor(`the page for ${name}`, 20, () => page.goto(link).then((r) => r?.ok(), () => false));
    await page.type("#name", name);
    await page.click("#join-button");
    await waitFor(`${name}'s first picture`, 60, () => page.$eval("#status", (e) => /^Showing/.test(e.textContent ?? "")));
    pages.push({ page, context });
    return page;
  };

  // 1. One browser viewer and one `konvero view` on the same updates.
  const trace = join(work, "view.jsonl");
  startViewer("v1", trace);
  const page = await openPage("browser1");
  const surface = await page.$eval("#screen", (e) => e.dataset.surface ?? "?");
  await sleep(kWarm);
  const browserBefore = (await page.evaluate(() => (window.__kvUpdates ? window.__kvUpdates() : []))).length;
  const browserTicks = treeCpuTicks(browser.process().pid);
  const viewTicks = cpuTicks(viewers[0].pid);
  await sleep(kMeasure);
  const browserCpu = (treeCpuTicks(browser.process().pid) - browserTicks) / kTicksPerSecond;
  const viewCpu = (cpuTicks(viewers[0].pid) - viewTicks) / kTicksPerSecond;
  const browserParts = (await page.evaluate(() => (window.__kvUpdates ? window.__kvUpdates() : []))).slice(browserBefore);
  const browserTimes = browserParts.map(([decode, paint]) => decode + paint);
  const lines = readFileSync(trace, "utf8").trim().split("\n").map((l) => JSON.parse(l));
  // The trace's times are CLOCK_MONOTONIC; the last kMeasure seconds of it are the window.
  const lastT = lines.length ? lines[lines.length - 1].t1 : 0;
  const viewTimes = lines.filter((l) => l.t1 >= lastT - kMeasure).map((l) => (l.t1 - l.t0) * 1000);
  const ratio = median(browserTimes) / median(viewTimes);
  console.log(`per screen update over ${kMeasure} s of the scrolling terminal (1920x1080, presenter defaults):`);
  console.log(`  browser viewer (${browserLabel}, ${surface} surface), decode + paint: median ${f2(median(browserTimes))} ms, mean ${f2(mean(browserTimes))} ms, ${browserTimes.length} updates (decode median ${f2(median(browserParts.map(([d]) => d)))} ms, paint median ${f2(median(browserParts.map(([, p]) => p)))} ms)`);
  console.log(`  konvero view, decode:                     median ${f2(median(viewTimes))} ms, mean ${f2(mean(viewTimes))} ms, ${viewTimes.length} updates`);
  console.log(`  ratio of medians ${f2(ratio)} (target <= 2): ${ratio <= 2 ? "met" : "NOT met"}`);
  const viewUpdates = lines.filter((l) => l.t1 >= lastT - kMeasure).length;
  console.log(`  CPU per update, all processes: the browser ${f2((browserCpu * 1000) / browserTimes.length)} ms, konvero view ${f2((viewCpu * 1000) / viewUpdates)} ms`);

  // 2. The presenter's CPU: ten `konvero view`, then five of them and five browsers.
  const measureCpu = async () => {
    await sleep(kWarm);
    const before = cpuTicks(presenter.pid);
    await sleep(kMeasure);
    return ((cpuTicks(presenter.pid) - before) / kTicksPerSecond / kMeasure) * 100;
  };
  for (let i = 2; i <= 10; ++i) startViewer(`v${i}`);
  await sleep(3);
  await Promise.all(pages.map((p) => p.context.close()));
  pages.length = 0;
  const cpuTen = await measureCpu();
  for (const v of viewers.splice(5)) await stop(v);
  for (let i = 1; i <= 5; ++i) await openPage(`browser${i}`);
  const cpuMixed = await measureCpu();
  const cpuRatio = cpuMixed / cpuTen;
  console.log(`presenter CPU over ${kMeasure} s (percent of one core):`);
  console.log(`  ten konvero view viewers:                 ${cpuTen.toFixed(1)} %`);
  console.log(`  five konvero view + five browser viewers: ${cpuMixed.toFixed(1)} %`);
  console.log(`  ratio ${f2(cpuRatio)} (target: about 1, <= 1.2): ${cpuRatio <= 1.2 ? "met" : "NOT met"}`);
  await browser.close();
}

let status = 0;
try {
  await main();
} catch (e) {
  console.log(`bench_browser: ${e.message}`);
  for (const c of children) if (c.output) console.log(`--- ${c.spawnargs.slice(0, 2).join(" ")}\n${c.output.slice(-1500)}`);
  status = 1;
}
for (const c of children.reverse()) await stop(c);
rmSync(work, { recursive: true, force: true });
process.exit(status);
