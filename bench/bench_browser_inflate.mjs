// The browser viewer's zip-band inflater (web/src/decoder/band_inflater.ts) inside headless
// Chromium or Firefox, beside Node's zlib (the C library `konvero view` inflates with) in the same
// run. The bands are each scene's run-encoded updates from bench_screen_decoder --dump, compressed
// by zlib at its default level; the limit is the one the decoder gives a band of that screen.
//   node bench_browser_inflate.mjs DUMP_DIR
// BROWSER=firefox runs it in Firefox (default: Chromium).
import { readFileSync, readdirSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync, inflateSync } from "node:zlib";

const here = dirname(fileURLToPath(import.meta.url));
const dumpDir = process.argv[2];
const browserKind = process.env.BROWSER ?? "chromium";
const executables = { chromium: "/usr/bin/chromium", firefox: "/usr/bin/firefox-esr" };
if (!dumpDir || !executables[browserKind]) {
  console.log("usage: [BROWSER=chromium|firefox] node bench_browser_inflate.mjs DUMP_DIR");
  process.exit(1);
}
const webDir = process.env.KONVERO_WEB_DIR ?? resolve(here, "../web");
const requireWeb = createRequire(join(webDir, "package.json"));
const puppeteer = requireWeb("puppeteer-core");
const esbuild = requireWeb("esbuild");

// The inflater as a script that sets globalThis.BandInflater.
const script = esbuild.buildSync({
  stdin: {
    contents: 'import { BandInflater } from "./src/decoder/band_inflater"; globalThis.BandInflater = BandInflater;',
    resolveDir: webDir,
    loader: "ts",
  },
  bundle: true,
  format: "iife",
  write: false,
  logLevel: "warning",
}).outputFiles[0].text;

// Each measurement inflates the scene's bands over and over for at least this long, so that a
// browser's coarse timer (0.1 ms in Chromium) does not show in the time per band.
const kBatchMs = 50;
const kBatches = 7;
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];

const scenes = [];
for (const scene of readdirSync(dumpDir).sort()) {
  const dir = join(dumpDir, scene);
  if (!statSync(dir).isDirectory()) continue;
  const updates = readdirSync(dir).filter((f) => f.startsWith("update-"));
  const bands = updates.map((f) => deflateSync(readFileSync(join(dir, f))));
  scenes.push({ scene, bands });
}

function nodeZlib(bands, limit) {
  const times = [];
  for (let b = 0; b < kBatches; ++b) {
    let n = 0;
    const start = performance.now();
    while (performance.now() - start < kBatchMs) for (const band of bands) inflateSync(band, { maxOutputLength: limit }), ++n;
    times.push((performance.now() - start) / n);
  }
  return median(times);
}

const browser = await puppeteer.launch(
  browserKind === "firefox"
    ? { browser: "firefox", executablePath: executables.firefox, headless: true,
        extraPrefsFirefox: { "privacy.reduceTimerPrecision": false } }
    : { executablePath: executables.chromium, headless: true, args: ["--no-sandbox", "--disable-gpu"] },
);
try {
  const label = `${browserKind === "firefox" ? "Firefox" : "Chromium"} ${(await browser.version()).replace(/^\D+/, "")}`;
  const page = await browser.newPage();
  await page.evaluate(script);
  console.log(`zip-band inflater in ${label} beside Node's zlib, per band, median of ${kBatches} batches:`);
  console.log("  scene           band KB  zip KB  browser ms  zlib ms   ratio");
  let worst = 0;
  for (const { scene, bands } of scenes) {
    // The limit of a band on a 1920 x 1080 screen of 4 bytes a pixel.
    const picture = 1920 * 1080 * 4;
    const limit = picture + Math.floor(picture / 256) + 16;
    const web = await page.evaluate(
      (encoded, limit, batchMs, batches) => {
        const bands = encoded.map((s) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0)));
        const inflater = new globalThis.BandInflater();
        const into = new Uint8Array(limit);
        const times = [];
        for (let b = 0; b < batches; ++b) {
          let n = 0;
          const start = performance.now();
          while (performance.now() - start < batchMs) {
            for (const band of bands) {
              if (inflater.inflate(band, into) === null) throw new Error("a band was refused");
              ++n;
            }
          }
          times.push((performance.now() - start) / n);
        }
        times.sort((x, y) => x - y);
        return times[Math.floor(times.length / 2)];
      },
      bands.map((b) => Buffer.from(b).toString("base64")),
      limit,
      kBatchMs,
      kBatches,
    );
    const zlib = nodeZlib(bands, limit);
    const raw = bands.reduce((n, b) => n + inflateSync(b).length, 0) / bands.length;
    const zipped = bands.reduce((n, b) => n + b.length, 0) / bands.length;
    worst = Math.max(worst, web / zlib);
    console.log(
      `  ${scene.padEnd(15)} ${(raw / 1024).toFixed(0).padStart(7)} ${(zipped / 1024).toFixed(0).padStart(7)} ` +
        `${web.toFixed(3).padStart(11)} ${zlib.toFixed(3).padStart(8)} ${(web / zlib).toFixed(2).padStart(7)}`,
    );
  }
  console.log(`  worst ratio ${worst.toFixed(2)} (the browser's inflater beside the C library)`);
} finally {
  await browser.close();
}
