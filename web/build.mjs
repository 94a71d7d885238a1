// Builds the web viewer into dist/ (index.html, app.js, style.css and what
// the decoder loads), or, with --tests, each test/*.test.ts into test-out/
// for Node's test runner.
//   node build.mjs [--tests] [--watch]
import { build } from "esbuild";
import { access, copyFile, mkdir, readdir, rm } from "node:fs/promises";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const tests = process.argv.includes("--tests");

async function buildPage() {
  const out = join(here, "dist");
  await rm(out, { recursive: true, force: true });
  await mkdir(out, { recursive: true });
  await build({
    entryPoints: { app: join(here, "src/page/main.ts") },
    outdir: out,
    bundle: true,
    format: "esm",
    target: ["chrome110", "firefox115"],
    minify: true,
    sourcemap: false,
    legalComments: "none",
    // The wasm module is loaded by the decoder from beside app.js.
    loader: { ".wasm": "file" },
    assetNames: "[name]",
    logLevel: "warning",
  });
  await copyFile(join(here, "index.html"), join(out, "index.html"));
  await copyFile(join(here, "src/page/style.css"), join(out, "style.css"));
  // The program's own icon, for the browser's tab.
  await copyFile(join(here, "../app/resources/konvero.svg"), join(out, "favicon.svg"));
  // The decoder's module fetches its code from beside the script that loads it.
  const wasm = join(here, "wasm/out/screen_decoder_module.wasm");
  try {
    await access(wasm);
  } catch {
    throw new Error(`${wasm} is missing: build the decoder first (web/wasm/build.sh)`);
  }
  await copyFile(wasm, join(out, "screen_decoder_module.wasm"));
}

async function buildTests() {
  const out = join(here, "test-out");
  await rm(out, { recursive: true, force: true });
  const entries = (await readdir(join(here, "test")))
    .filter((f) => f.endsWith(".test.ts"))
    .map((f) => join(here, "test", f));
  await build({
    entryPoints: entries,
    outdir: out,
    outExtension: { ".js": ".mjs" },
    bundle: true,
    platform: "node",
    format: "esm",
    target: "node20",
    packages: "external",
    sourcemap: "inline",
    logLevel: "warning",
  });
}

await (tests ? buildTests() : buildPage());
