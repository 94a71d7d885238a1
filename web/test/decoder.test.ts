// The WebAssembly screen decoder against the vectors the desktop decoder froze
// (tests/desktop/viewer/screen_vectors: the codec's golden vectors as payloads, every payload form
// in every pixel code, cursors): the same pictures, changed rectangles and pointer states. And
// damaged payloads: each one throws, and the decoder goes on decoding afterwards. And the band
// inflater on its own: its limit, and the streams it refuses.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { deflateRawSync, deflateSync, gzipSync } from "node:zlib";

import { BandInflater } from "../src/decoder/band_inflater";
import { createScreenDecoder, kErrorDecompressingImage } from "../src/decoder/screen_decoder";
import { pack } from "../src/pack/packed_form";
import { LargeInt, Record } from "../src/pack/value";
import type { ScreenDecoder } from "../src/decoder/screen_decoder";

// The repository's root: KONVERO_SOURCE_DIR, or the first folder above this test (or above the
// working folder) that holds the vectors.
function repositoryRoot(): string {
  if (process.env.KONVERO_SOURCE_DIR) return process.env.KONVERO_SOURCE_DIR;
  for (const start of [dirname(fileURLToPath(import.meta.url)), process.cwd()]) {
    const found = rootAbove(start);
    if (found) return found;
  }
  throw new Error("tests/desktop/viewer/screen_vectors not found above the test or the working folder");
}

function rootAbove(start: string): string | null {
  let dir = start;
  for (;;) {
    if (existsSync(join(dir, "tests/desktop/viewer/screen_vectors/manifest.json"))) return dir;
    const up = resolve(dir, "..");
    if (up === dir) return null;
    dir = up;
  }
}

const root = repositoryRoot();
const vectorDir = join(root, "tests/desktop/viewer/screen_vectors");
const wasmFile = process.env.KONVERO_DECODER_WASM ?? join(root, "web/wasm/out/screen_decoder_module.wasm");
const wasmBinary = new Uint8Array(readFileSync(wasmFile));

interface ScreenStep {
  payload: string;
  rgba: string;
  width: number;
  height: number;
  error: boolean;
  rects: [number, number, number, number][];
}
interface CursorStep {
  payload: string;
  rgba: string;
  error: boolean;
  changed: boolean;
  visible: boolean;
  x: number;
  y: number;
  hotX: number;
  hotY: number;
  user: string;
  standard: number | null;
  width: number;
  height: number;
}
const manifest = JSON.parse(readFileSync(join(vectorDir, "manifest.json"), "utf8")) as {
  screens: { name: string; steps: ScreenStep[] }[];
  cursors: CursorStep[];
};

const bytes = (name: string) => new Uint8Array(readFileSync(join(vectorDir, name)));

const decoder = () => createScreenDecoder({ wasmBinary });

// The first differing pixel, for a readable failure.
function firstDifference(a: Uint8ClampedArray, b: Uint8Array, width: number): string {
  for (let i = 0; i < Math.min(a.length, b.length); ++i) {
    if (a[i] !== b[i]) {
      const p = i >> 2;
      return `pixel (${p % width}, ${Math.floor(p / width)}) channel ${i & 3}: ${a[i]} != ${b[i]}`;
    }
  }
  return `lengths ${a.length} != ${b.length}`;
}

function expectPicture(d: ScreenDecoder, step: ScreenStep, where: string) {
  assert.equal(d.width, step.width, `${where}: width`);
  assert.equal(d.height, step.height, `${where}: height`);
  const got = d.rgba();
  const want = bytes(step.rgba);
  if (got.length !== want.length || !got.every((v, i) => v === want[i]))
    assert.fail(`${where}: ${firstDifference(got, want, step.width)}`);
}

for (const screen of manifest.screens) {
  test(`screen vectors ${screen.name}: the desktop decoder's pictures and rectangles`, async () => {
    const d = await decoder();
    try {
      screen.steps.forEach((step, i) => {
        const where = `${screen.name} step ${i}`;
        if (step.error) {
          assert.throws(() => d.applyScreen(bytes(step.payload)), { message: kErrorDecompressingImage }, where);
        } else {
          const rects = d.applyScreen(bytes(step.payload)).map((r) => [r.x, r.y, r.width, r.height]);
          assert.deepEqual(rects, step.rects, `${where}: changed rectangles`);
        }
        expectPicture(d, step, where);
      });
    } finally {
      d.dispose();
    }
  });
}

test("cursor vectors: the desktop decoder's pointer states and pictures", async () => {
  const d = await decoder();
  try {
    manifest.cursors.forEach((step, i) => {
      const where = `cursor step ${i}`;
      if (step.error) {
        assert.throws(() => d.applyCursor(bytes(step.payload)), { message: kErrorDecompressingImage }, where);
      } else {
        assert.equal(d.applyCursor(bytes(step.payload)), step.changed, `${where}: changed`);
      }
      const c = d.cursor();
      assert.deepEqual(
        { visible: c.visible, x: c.x, y: c.y, hotX: c.hotX, hotY: c.hotY, user: c.user, standard: c.standard },
        { visible: step.visible, x: step.x, y: step.y, hotX: step.hotX, hotY: step.hotY, user: step.user,
          standard: step.standard },
        where,
      );
      if (step.width === 0) {
        assert.equal(c.image, null, `${where}: no picture`);
      } else {
        assert.ok(c.image, `${where}: a picture`);
        assert.deepEqual([c.image.width, c.image.height], [step.width, step.height], where);
        assert.deepEqual(Array.from(c.image.data), Array.from(bytes(step.rgba)), `${where}: picture`);
      }
    });
  } finally {
    d.dispose();
  }
});

test("empty payloads change nothing", async () => {
  const d = await decoder();
  assert.deepEqual(d.applyScreen(new Uint8Array(0)), []);
  assert.equal(d.applyCursor(new Uint8Array(0)), false);
  assert.deepEqual([d.width, d.height, d.rgba().length], [0, 0, 0]);
  d.dispose();
});

// Damaged payloads made from every vector: cut short, bytes flipped, a geometry too large to hold.
// Each either applies or throws the decoder's error; afterwards the decoder still decodes a whole
// picture exactly.
test("damaged payloads throw and the decoder goes on", async () => {
  const d = await decoder();
  const [forms] = manifest.screens.filter((s) => s.name === "forms_code4");
  const whole = forms.steps[0];
  let seed = 12345;
  const random = () => (seed = (seed * 1103515245 + 12345) >>> 0) / 2 ** 32;
  const payloads = manifest.screens.flatMap((s) => s.steps.map((step) => bytes(step.payload)));
  let thrown = 0;
  for (let round = 0; round < 600; ++round) {
    const source = payloads[round % payloads.length];
    const damaged = source.slice(0, round % 3 === 0 ? Math.floor(random() * source.length) : source.length);
    for (let k = 0; k < 1 + (round % 4); ++k) {
      if (damaged.length) damaged[Math.floor(random() * damaged.length)] ^= 1 << Math.floor(random() * 8);
    }
    try {
      d.applyScreen(damaged);
    } catch (e) {
      assert.equal((e as Error).message, kErrorDecompressingImage);
      ++thrown;
    }
    if (round % 50 === 0) {
      d.applyScreen(bytes(whole.payload));
      expectPicture(d, whole, `after damaged payload ${round}`);
    }
  }
  assert.ok(thrown > 100, `only ${thrown} of 600 damaged payloads were refused`);
  d.applyScreen(bytes(whole.payload));
  expectPicture(d, whole, "at the end");
  d.dispose();
});

test("a geometry too large to hold is refused and the old picture kept", async () => {
  const d = await decoder();
  const [forms] = manifest.screens.filter((s) => s.name === "forms_code4");
  d.applyScreen(bytes(forms.steps[0].payload));
  // {"res": {"Width": 16385, "Height": 10, "Bytes": 4}}: one pixel wider than the decoder holds.
  const tooWide = Uint8Array.from([
    0xa1, 0x63, 0x72, 0x65, 0x73, 0xa3, 0x65, 0x57, 0x69, 0x64, 0x74, 0x68, 0x19, 0x40, 0x01, 0x66, 0x48, 0x65,
    0x69, 0x67, 0x68, 0x74, 0x0a, 0x65, 0x42, 0x79, 0x74, 0x65, 0x73, 0x04,
  ]);
  assert.throws(() => d.applyScreen(tooWide), { message: kErrorDecompressingImage });
  expectPicture(d, forms.steps[0], "after the refused geometry");
  d.dispose();
});

// One inflater for every case, as a decoder has for all its bands: each case also shows that it
// goes on after the one before. Each case inflates into a view of one shared memory, as the
// module hands it, and the bytes around the view must stay as they were.
test("the band inflater answers whole streams within the limit and refuses every other", () => {
  const abc = Uint8Array.from([0x78, 0x9c, 0x4b, 0x4c, 0x4a, 0x06, 0x00, 0x02, 0x4d, 0x01, 0x27]); // "abc"
  const flipped = abc.slice();
  flipped[4] ^= 0x10;
  const wrongCheck = abc.slice();
  wrongCheck[abc.length - 1] ^= 1;
  // 300 KB of text with long and short repeats: a stream of several blocks with matches reaching
  // far back.
  let seed = 7;
  const words = ["frame", "band", "zip", "pixel", "row", "\n", "  ", "0123456789"];
  const text = new TextEncoder().encode(
    Array.from({ length: 60000 }, () => words[(seed = (seed * 1103515245 + 12345) >>> 0) % words.length]).join(" "),
  );
  const textStream = deflateSync(text);
  // 32 MiB of zeros in a stream of about 32 KiB.
  const bomb = deflateSync(new Uint8Array(32 << 20));
  const cases: [string, Uint8Array, number, Uint8Array | null][] = [
    ["at its exact limit", abc, 3, new TextEncoder().encode("abc")],
    ["one byte beyond the limit", abc, 2, null],
    ["cut short", abc.slice(0, 6), 10, null],
    ["a byte after the stream", Uint8Array.from([...abc, 0]), 10, null],
    ["a flipped bit", flipped, 10, null],
    ["a wrong check", wrongCheck, 10, null],
    ["no input", new Uint8Array(0), 10, null],
    ["gzip, not zlib", gzipSync(Uint8Array.of(1, 2, 3)), 10, null],
    ["raw deflate, no zlib header", deflateRawSync(Uint8Array.of(1, 2, 3)), 10, null],
    ["an empty stream with no room", deflateSync(new Uint8Array(0)), 0, new Uint8Array(0)],
    ["300 KB at its exact limit", textStream, text.length, text],
    ["300 KB one byte beyond the limit", textStream, text.length - 1, null],
    ["300 KB cut in the middle", textStream.subarray(0, textStream.length >> 1), text.length, null],
    ["300 KB without its check", textStream.subarray(0, textStream.length - 4), text.length, null],
    ["a bomb", bomb, 1 << 20, null],
  ];
  assert.ok(bomb.length < 64 * 1024, `the bomb is ${bomb.length} bytes`);
  const inflater = new BandInflater();
  const memory = new Uint8Array((1 << 20) + 64);
  const at = 16;
  for (const round of [1, 2]) {
    for (const [name, stream, limit, want] of cases) {
      memory.fill(0xee);
      const got = inflater.inflate(stream, memory.subarray(at, at + limit));
      if (want === null) assert.equal(got, null, `round ${round}, ${name}`);
      else {
        assert.equal(got, want.length, `round ${round}, ${name}`);
        assert.ok(Buffer.from(memory.subarray(at, at + want.length)).equals(want), `round ${round}, ${name}`);
      }
      const around = [...memory.subarray(0, at), ...memory.subarray(at + limit, at + limit + 32)];
      assert.ok(around.every((b) => b === 0xee), `round ${round}, ${name}: bytes around the view`);
    }
  }
});

test("a zip band that inflates beyond the picture is refused and the picture kept", async () => {
  const d = await decoder();
  const [forms] = manifest.screens.filter((s) => s.name === "forms_code4");
  d.applyScreen(bytes(forms.steps[0].payload));
  const band = new Record().set("at", new LargeInt(0n)).set("zip", deflateSync(new Uint8Array(32 << 20)));
  assert.throws(() => d.applyScreen(pack(new Record().set("scr", [band]))), { message: kErrorDecompressingImage });
  expectPicture(d, forms.steps[0], "after the refused band");
  for (const step of forms.steps.slice(1).filter((s) => !s.error)) {
    d.applyScreen(bytes(step.payload));
    expectPicture(d, step, "after the refused band, the next updates");
  }
  d.dispose();
});
