// The web viewer's screen decoder (the WebAssembly build, through its TypeScript wrapper) per
// update, on the payloads bench_screen_decoder dumped, beside the desktop decoder's times from
// the same run. Each update is what the page spends before painting: copying the payload in,
// unpacking, decoding, converting the changed rectangles to RGBA and reading them back.
//
// The presenter sends no "zip" bands, so those updates have none either; the zlib inflater of
// such bands (another host's) is timed on its own after them, on run-encoded screen data: each
// scene's two updates as bands, compressed by zlib at its default level, inflated by the web
// inflater (with the limit the decoder gives a band of that screen) beside Node's zlib (the C
// library, as `konvero view` inflates them). Then the same bands as zstd frames (level 3, made by
// the zstd command), decoded by the web inflater's zstd path (fzstd, after its checks of the
// frame) beside its zlib path and Node's zlib on the zlib bands.
//
//   node bench_web_decoder.mjs DECODER_BUNDLE WASM_FILE DUMP_DIR
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { deflateSync, inflateSync } from "node:zlib";
import { execFileSync } from "node:child_process";

const [bundle, wasmFile, dumpDir] = process.argv.slice(2);
const { createScreenDecoder, BandInflater } = await import(pathToFileURL(bundle).href);
const wasmBinary = new Uint8Array(readFileSync(wasmFile));
const desktop = JSON.parse(readFileSync(join(dumpDir, "desktop.json"), "utf8"));
const kUpdates = 40;
const kTarget = 2;

console.log(`web screen decoder (WebAssembly in Node ${process.version}) per update, fastest of ${kUpdates}:`);
console.log("  scene             web ms  desktop ms   ratio (target <= 2)");
let worst = 0;
const samples = {};
for (const scene of Object.keys(desktop)) {
  const dir = join(dumpDir, scene);
  if (!statSync(dir).isDirectory()) continue;
  const read = (name) => new Uint8Array(readFileSync(join(dir, name)));
  const init = read("init.bin");
  const updates = readdirSync(dir).filter((f) => f.startsWith("update-")).sort().map(read);
  const decoder = await createScreenDecoder({ wasmBinary });
  decoder.applyScreen(init);
  // Warm the compiled code up as the page would have by its first changes.
  for (let i = 0; i < 6; ++i) decoder.applyScreen(updates[i % updates.length]);
  const times = [];
  for (let i = 0; i < kUpdates; ++i) {
    const start = process.hrtime.bigint();
    const rects = decoder.applyScreen(updates[i % updates.length]);
    decoder.rgba();
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
    if (rects.length === 0) throw new Error(`${scene}: an update changed nothing`);
  }
  samples[scene] = { bands: updates.map((u) => deflateSync(u)), picture: decoder.rgba().length };
  decoder.dispose();
  // The fastest run, as for the desktop decoder: other work on the machine only adds to a run.
  const web = Math.min(...times);
  const ratio = web / desktop[scene];
  worst = Math.max(worst, ratio);
  console.log(`  ${scene.padEnd(16)} ${web.toFixed(3).padStart(7)} ${desktop[scene].toFixed(3).padStart(11)} ${ratio.toFixed(2).padStart(7)}`);
}
console.log(`  worst ratio ${worst.toFixed(2)}: ${worst <= kTarget ? "meets" : "misses"} the target of ${kTarget}x`);

const kRounds = 40;
console.log(`zip bands (each update's run-encoded data as one band), per band, fastest of ${kRounds}:`);
console.log("  scene           band KB  zip KB   web ms  zlib ms   ratio");
const inflater = new BandInflater();
const fastest = (inflate, bands) => {
  let best = Infinity;
  for (let round = 0; round < kRounds; ++round) {
    const start = process.hrtime.bigint();
    for (const band of bands) if (inflate(band) === null) throw new Error("a band was refused");
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e6 / bands.length);
  }
  return best;
};
let worstZip = 0;
for (const [scene, { bands, picture }] of Object.entries(samples)) {
  // The limit the decoder gives every band: the runs bound of the whole picture.
  const limit = picture + Math.floor(picture / 256) + 16;
  const into = new Uint8Array(limit);
  const web = fastest((band) => inflater.inflate(band, into), bands);
  const zlib = fastest((band) => inflateSync(band, { maxOutputLength: limit }), bands);
  const raw = bands.reduce((n, b) => n + inflateSync(b).length, 0) / bands.length;
  const zipped = bands.reduce((n, b) => n + b.length, 0) / bands.length;
  worstZip = Math.max(worstZip, web / zlib);
  console.log(
    `  ${scene.padEnd(15)} ${(raw / 1024).toFixed(0).padStart(7)} ${(zipped / 1024).toFixed(0).padStart(7)} ` +
      `${web.toFixed(3).padStart(8)} ${zlib.toFixed(3).padStart(8)} ${(web / zlib).toFixed(2).padStart(7)}`,
  );
}
console.log(`  worst ratio ${worstZip.toFixed(2)} (the web inflater beside the C library)`);

const zstdBands = {};
try {
  for (const [scene, { bands }] of Object.entries(samples))
    zstdBands[scene] = bands.map((b) => {
      // From standard input the frame carries its content size only when told it.
      const data = inflateSync(b);
      return new Uint8Array(
        execFileSync("zstd", ["-q", "-3", "-c", "--no-check", `--stream-size=${data.length}`], { input: data }),
      );
    });
} catch {
  console.log("zstd bands: the zstd command is not installed, not timed");
  process.exit(0);
}
console.log(`zstd bands (the same data as zstd frames, level 3), per band, fastest of ${kRounds}:`);
console.log("  scene           zip KB  zstd KB  zstd ms  web zlib ms  C zlib ms  zstd/web zlib  zstd/C zlib");
let worstZstd = 0;
for (const [scene, { bands, picture }] of Object.entries(samples)) {
  const limit = picture + Math.floor(picture / 256) + 16;
  const into = new Uint8Array(limit);
  const frames = zstdBands[scene];
  const zstd = fastest((band) => inflater.inflate(band, into), frames);
  const web = fastest((band) => inflater.inflate(band, into), bands);
  const zlib = fastest((band) => inflateSync(band, { maxOutputLength: limit }), bands);
  const zipped = bands.reduce((n, b) => n + b.length, 0) / bands.length;
  const packed = frames.reduce((n, b) => n + b.length, 0) / frames.length;
  worstZstd = Math.max(worstZstd, zstd / zlib);
  console.log(
    `  ${scene.padEnd(15)} ${(zipped / 1024).toFixed(0).padStart(6)} ${(packed / 1024).toFixed(0).padStart(8)} ` +
      `${zstd.toFixed(3).padStart(8)} ${web.toFixed(3).padStart(12)} ${zlib.toFixed(3).padStart(10)} ` +
      `${(zstd / web).toFixed(2).padStart(14)} ${(zstd / zlib).toFixed(2).padStart(12)}`,
  );
}
console.log(`  worst ratio ${worstZstd.toFixed(2)} (the web zstd decoder beside the C zlib inflate)`);
