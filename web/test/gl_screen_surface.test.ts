// The WebGL screen surface against a fake context that keeps its texture as bytes: after whole and
// partial paints the texture must hold the picture (WebGL 2 reads rectangles in place, WebGL 1 from a
// packed copy), each partial draw must stay near the changed rectangle, and a software rasteriser
// is refused unless asked for.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { GlScreenSurface } from "../src/page/gl_screen_surface";

const enum Gl {
  TEXTURE_2D = 0x0de1,
  RENDERER = 0x1f01,
  MAX_TEXTURE_SIZE = 0x0d33,
  UNPACK_ROW_LENGTH = 0x0cf2,
  UNMASKED_RENDERER = 0x9246,
  SCISSOR_TEST = 0x0c11,
}

class FakeWebGl2 {}
(globalThis as { WebGL2RenderingContext?: unknown }).WebGL2RenderingContext = FakeWebGl2;

interface Fake {
  canvas: { width: number; height: number; dataset: Record<string, string>; addEventListener(): void; getContext(kind: string): unknown };
  texture: Uint8Array;
  // Scissor boxes of the draws made with the scissor test on.
  scissored: [number, number, number, number][];
  wholeDraws: number;
  lostOnPurpose: boolean;
}

function fakeCanvas(kind: "webgl" | "webgl2", renderer = "Some GPU"): Fake {
  const fake: Fake = {
    canvas: { width: 300, height: 150, dataset: {}, addEventListener() {}, getContext: () => null },
    texture: new Uint8Array(0),
    scissored: [],
    wholeDraws: 0,
    lostOnPurpose: false,
  };
  let textureWidth = 0;
  let rowLength = 0;
  let scissorOn = false;
  let scissor: [number, number, number, number] = [0, 0, 0, 0];
  const methods: Record<string, unknown> = {
    get drawingBufferWidth() {
      return fake.canvas.width;
    },
    get drawingBufferHeight() {
      return fake.canvas.height;
    },
    TEXTURE_2D: Gl.TEXTURE_2D,
    RENDERER: Gl.RENDERER,
    MAX_TEXTURE_SIZE: Gl.MAX_TEXTURE_SIZE,
    UNPACK_ROW_LENGTH: Gl.UNPACK_ROW_LENGTH,
    SCISSOR_TEST: Gl.SCISSOR_TEST,
    OUT_OF_MEMORY: 0x0505,
    getError: () => 0,
    isContextLost: () => false,
    getShaderParameter: () => true,
    getProgramParameter: () => true,
    getExtension: (name: string) => {
      if (name === "WEBGL_debug_renderer_info") return { UNMASKED_RENDERER_WEBGL: Gl.UNMASKED_RENDERER };
      if (name === "WEBGL_lose_context") return { loseContext: () => (fake.lostOnPurpose = true) };
      return null;
    },
    getParameter: (p: number) => (p === Gl.MAX_TEXTURE_SIZE ? 4096 : p === Gl.UNMASKED_RENDERER ? renderer : 0),
    pixelStorei: (p: number, v: number) => {
      if (p === Gl.UNPACK_ROW_LENGTH) rowLength = v;
    },
    texImage2D: (_t: number, _l: number, _i: number, w: number, h: number) => {
      textureWidth = w;
      fake.texture = new Uint8Array(w * h * 4);
    },
    texSubImage2D: (...a: unknown[]) => {
      const [, , x, y, w, h, , , pixels, offset = 0] = a as [0, 0, number, number, number, number, 0, 0, Uint8Array, number?];
      const stride = (rowLength || w) * 4;
      assert.ok(offset + (h - 1) * stride + w * 4 <= pixels.length, "upload reads past its source");
      for (let row = 0; row < h; ++row) {
        const from = offset + row * stride;
        fake.texture.set(pixels.subarray(from, from + w * 4), ((y + row) * textureWidth + x) * 4);
      }
    },
    enable: (c: number) => {
      if (c === Gl.SCISSOR_TEST) scissorOn = true;
    },
    disable: (c: number) => {
      if (c === Gl.SCISSOR_TEST) scissorOn = false;
    },
    scissor: (x: number, y: number, w: number, h: number) => (scissor = [x, y, w, h]),
    drawArrays: () => {
      if (scissorOn) fake.scissored.push(scissor);
      else ++fake.wholeDraws;
    },
  };
  const target = kind === "webgl2" ? Object.create(FakeWebGl2.prototype) : {};
  Object.defineProperties(target, Object.getOwnPropertyDescriptors(methods));
  // Every other call does nothing (and makes an object, for the create calls).
  const gl = new Proxy(target, { get: (t, name) => (name in t ? t[name] : () => ({})) });
  fake.canvas.getContext = (asked: string) => (asked === kind ? gl : null);
  return fake;
}

function picture(width: number, height: number, seed: number): Uint8ClampedArray {
  const rgba = new Uint8ClampedArray(width * height * 4);
  for (let i = 0; i < rgba.length; ++i) rgba[i] = (i * 31 + seed * 7) & 0xff;
  return rgba;
}

// Copies the rectangle of `from` into `into` (pictures of the same width).
function changeRect(into: Uint8ClampedArray, from: Uint8ClampedArray, width: number, r: { x: number; y: number; width: number; height: number }): void {
  for (let row = r.y; row < r.y + r.height; ++row) into.set(from.subarray((row * width + r.x) * 4, (row * width + r.x + r.width) * 4), (row * width + r.x) * 4);
}

const kEvents = { lost() {}, restored() {} };

describe("WebGL screen surface", () => {
  it("keeps the picture in its texture through whole and partial paints", () => {
    const width = 37;
    const height = 23;
    for (const kind of ["webgl", "webgl2"] as const) {
      const fake = fakeCanvas(kind);
      const surface = GlScreenSurface.create(fake.canvas as unknown as HTMLCanvasElement, kEvents);
      assert.ok(surface, kind);
      assert.equal(surface.kind, kind);
      assert.ok(surface.setPicture({ width, height }));
      surface.setBacking({ width: 20, height: 12 });
      const shown = picture(width, height, 1);
      surface.paint(shown, null);
      assert.deepEqual(fake.texture, new Uint8Array(shown.buffer), `${kind}: whole`);
      const changes = [
        [{ x: 5, y: 3, width: 9, height: 4 }], // inside, narrower than the picture
        [{ x: 0, y: 10, width, height: 5 }, { x: 30, y: 0, width: 7, height: 23 }], // whole rows; the last column
        [{ x: 33, y: 20, width: 10, height: 10 }], // reaching past the picture: clipped
      ];
      for (const [i, rects] of changes.entries()) {
        const next = picture(width, height, 10 + i);
        for (const r of rects) changeRect(shown, next, width, { ...r, width: Math.min(r.width, width - r.x), height: Math.min(r.height, height - r.y) });
        surface.paint(shown, rects);
        assert.deepEqual(fake.texture, new Uint8Array(shown.buffer), `${kind}: change ${i}`);
      }
    }
  });

  it("draws a partial update only around where it lands on the canvas", () => {
    const fake = fakeCanvas("webgl2");
    const surface = GlScreenSurface.create(fake.canvas as unknown as HTMLCanvasElement, kEvents)!;
    surface.setPicture({ width: 1000, height: 500 });
    surface.setBacking({ width: 500, height: 250 });
    const rgba = picture(1000, 500, 3);
    surface.paint(rgba, null);
    assert.ok(fake.wholeDraws > 0 && fake.scissored.length === 0);
    // At half scale the rectangle covers canvas columns 50.5..55.5 and rows 25.5..30.5 (from the top).
    surface.paint(rgba, [{ x: 101, y: 51, width: 10, height: 10 }]);
    assert.equal(fake.scissored.length, 1);
    const [x, yFromBottom, w, h] = fake.scissored[0];
    const top = 250 - yFromBottom - h;
    assert.ok(x <= 49 && x + w >= 57 && top <= 24 && top + h >= 32, `box ${fake.scissored[0]} misses the change`);
    assert.ok(w <= 12 && h <= 12, `box ${fake.scissored[0]} is far larger than the change`);
    // Many rectangles: one draw over their bounds.
    fake.scissored.length = 0;
    const many = Array.from({ length: 40 }, (_, i) => ({ x: i * 20, y: i * 10, width: 4, height: 4 }));
    surface.paint(rgba, many);
    assert.equal(fake.scissored.length, 1);
  });

  it("refuses a software rasteriser unless asked, and pictures larger than a texture", () => {
    const cases: [string, boolean, boolean][] = [
      ["Some GPU", false, true],
      ["ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero)), SwiftShader driver)", false, false],
      ["llvmpipe, or similar", false, false],
      ["llvmpipe, or similar", true, true],
    ];
    for (const [renderer, allowSoftware, made] of cases) {
      const fake = fakeCanvas("webgl2", renderer);
      const surface = GlScreenSurface.create(fake.canvas as unknown as HTMLCanvasElement, kEvents, allowSoftware);
      assert.equal(surface !== null, made, renderer);
      // A refused context is let go at once.
      assert.equal(fake.lostOnPurpose, !made, renderer);
    }
    const surface = GlScreenSurface.create(fakeCanvas("webgl2").canvas as unknown as HTMLCanvasElement, kEvents)!;
    assert.equal(surface.setPicture({ width: 5120, height: 2880 }), false);
    assert.equal(surface.setPicture({ width: 4096, height: 2160 }), true);
  });
});
