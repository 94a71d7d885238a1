// The pointer shapes a host names instead of sending a picture.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import {
  drawPointerDrawing,
  kPointerBoxSide,
  type PointerDrawing,
  StandardPointer,
  standardPointerDrawing,
} from "../src/page/standard_pointers";

// The end points of a drawing's path commands (M, L and the end of A), in box units.
function points(drawing: PointerDrawing): [number, number][] {
  const out: [number, number][] = [];
  for (const part of drawing.parts)
    for (const [, command, args] of part.path.matchAll(/([MLA])([^MLAZ]*)/g)) {
      const n = args.split(/[ ,]+/).filter((t) => t !== "").map(Number);
      assert.ok(n.every(Number.isFinite), part.path);
      out.push(command === "A" ? [n[5], n[6]] : [n[0], n[1]]);
    }
  return out;
}

describe("standard pointer shapes", () => {
  it("draws every named shape inside its box, with the hot spot on the shape", () => {
    for (let index = 0; index >= -22; --index) {
      const d = standardPointerDrawing(index);
      assert.ok(d.hotX >= 0 && d.hotX < kPointerBoxSide && d.hotY >= 0 && d.hotY < kPointerBoxSide, `${index}: hot spot`);
      const p = points(d);
      if (index === StandardPointer.none) {
        assert.deepEqual(p, [], "no pointer draws nothing");
        continue;
      }
      assert.ok(p.every(([x, y]) => x >= 0 && x <= kPointerBoxSide && y >= 0 && y <= kPointerBoxSide), `${index}: inside the box`);
      const xs = p.map(([x]) => x);
      const ys = p.map(([, y]) => y);
      assert.ok(
        d.hotX >= Math.min(...xs) && d.hotX <= Math.max(...xs) && d.hotY >= Math.min(...ys) && d.hotY <= Math.max(...ys),
        `${index}: hot spot on the shape`,
      );
    }
  });

  it("gives each kind its own shape, as the desktop viewer does, and the arrow for the rest", () => {
    const P = StandardPointer;
    const arrow = standardPointerDrawing(P.arrow);
    const alike: [number, number][] = [
      [P.default, P.arrow],
      [P.help, P.arrow],
      [P.drag, P.arrow],
      [P.sizeNS, P.vSplit],
      [P.sizeWE, P.hSplit],
      [P.size, P.sizeAll],
      [P.no, P.noDrop],
      [-23, P.arrow], // beyond the named ones
      [1, P.arrow],
    ];
    for (const [a, b] of alike) assert.equal(standardPointerDrawing(a), standardPointerDrawing(b), `${a} draws as ${b}`);
    const own = [P.cross, P.iBeam, P.sizeNS, P.sizeWE, P.sizeNESW, P.sizeNWSE, P.size, P.upArrow, P.hourGlass, P.no, P.handPoint];
    const drawings = new Set([arrow, ...own.map(standardPointerDrawing)]);
    assert.equal(drawings.size, own.length + 1, "every kind drawn differently");
    // The hot spots where a user points with them: the tip of the arrow and of the finger, the
    // middle of the rest.
    assert.deepEqual([arrow.hotX, arrow.hotY], [0, 0]);
    assert.deepEqual([standardPointerDrawing(P.handPoint).hotX, standardPointerDrawing(P.handPoint).hotY], [10, 1]);
    assert.deepEqual([standardPointerDrawing(P.iBeam).hotX, standardPointerDrawing(P.iBeam).hotY], [15, 15]);
  });

  it("builds each drawing's paths once, however often it is drawn", () => {
    const built: string[] = [];
    const g = globalThis as { Path2D?: unknown };
    const saved = g.Path2D;
    g.Path2D = class {
      constructor(readonly d: string) {
        built.push(d);
      }
    };
    const drawn: string[] = [];
    const ctx = {
      save() {},
      restore() {},
      setTransform() {},
      stroke: (p: { d: string }) => drawn.push(`stroke ${p.d}`),
      fill: (p: { d: string }, rule: string) => drawn.push(`fill ${rule} ${p.d}`),
    } as unknown as CanvasRenderingContext2D;
    try {
      const hand = standardPointerDrawing(StandardPointer.handPoint);
      const no = standardPointerDrawing(StandardPointer.no);
      for (const d of [hand, no, hand, no, hand]) {
        drawn.length = 0;
        drawPointerDrawing(ctx, d, 10, 20, 2);
        const want = [
          ...d.parts.map((p) => `stroke ${p.path}`),
          ...d.parts.map((p) => `fill ${p.evenOdd ? "evenodd" : "nonzero"} ${p.path}`),
        ];
        assert.deepEqual(drawn, want);
      }
      assert.deepEqual(built, [...hand.parts, ...no.parts].map((p) => p.path));
    } finally {
      g.Path2D = saved;
    }
  });
});
