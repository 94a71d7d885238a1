// The web viewer's screen decoder (the WebAssembly build, through its TypeScript wrapper) per
// update, on the payloads bench_screen_decoder dumped, beside the desktop decoder's times from
// the same run. Each update is what the page spends before painting: copying the payload in,
// unpacking, decoding, converting the changed rectangles to RGBA and reading them back.
//
//   node bench_web_decoder.mjs DECODER_BUNDLE WASM_FILE DUMP_DIR
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [bundle, wasmFile, dumpDir] = process.argv.slice(2);
const { createScreenDecoder } = await import(pathToFileURL(bundle).href);
const wasmBinary = new Uint8Array(readFileSync(wasmFile));
const desktop = JSON.parse(readFileSync(join(dumpDir, "desktop.json"), "utf8"));
const kUpdates = 40;
const kTarget = 2;

console.log(`web screen decoder (WebAssembly in Node ${process.version}) per update, fastest of ${kUpdates}:`);
console.log("  scene             web ms  desktop ms   ratio (target <= 2)");
let worst = 0;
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
  decoder.dispose();
  // The fastest run, as for the desktop decoder: other work on the machine only adds to a run.
  const web = Math.min(...times);
  const ratio = web / desktop[scene];
  worst = Math.max(worst, ratio);
  console.log(`  ${scene.padEnd(16)} ${web.toFixed(3).padStart(7)} ${desktop[scene].toFixed(3).padStart(11)} ${ratio.toFixed(2).padStart(7)}`);
}
console.log(`  worst ratio ${worst.toFixed(2)}: ${worst <= kTarget ? "meets" : "misses"} the target of ${kTarget}x`);
