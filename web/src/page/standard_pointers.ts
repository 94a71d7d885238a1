// The pointer shapes a host names by number instead of sending a picture
// (0 down to -22), drawn as the desktop viewer draws them: small vector
// shapes in a 32 x 32 box, white with a black outline, each with its hot spot.
// A drawing is a list of parts, SVG path data in box units; the parts of one
// shape are outlined together and filled together, so that where they overlap
// the shape shows one outline around their union.

export interface PointerPart {
  path: string;
  // Filled by the even-odd rule (a ring), not non-zero.
  evenOdd?: boolean;
}

export interface PointerDrawing {
  parts: PointerPart[];
  hotX: number;
  hotY: number;
}

export const StandardPointer = {
  default: 0,
  none: -1,
  arrow: -2,
  cross: -3,
  iBeam: -4,
  size: -5,
  sizeNESW: -6,
  sizeNS: -7,
  sizeNWSE: -8,
  sizeWE: -9,
  upArrow: -10,
  hourGlass: -11,
  drag: -12,
  noDrop: -13,
  hSplit: -14,
  vSplit: -15,
  multiDrag: -16,
  sqlWait: -17,
  no: -18,
  appStart: -19,
  help: -20,
  handPoint: -21,
  sizeAll: -22,
} as const;

export const kPointerBoxSide = 32;

type Point = [number, number];

const round = (v: number) => Math.round(v * 1000) / 1000;

function polygon(points: Point[]): PointerPart {
  return { path: points.map(([x, y], i) => `${i ? "L" : "M"}${round(x)},${round(y)}`).join("") + "Z" };
}

function rect(x: number, y: number, w: number, h: number): PointerPart {
  return polygon([
    [x, y],
    [x + w, y],
    [x + w, y + h],
    [x, y + h],
  ]);
}

// A rectangle whose short ends are half circles (a finger).
function finger(x: number, y: number, w: number, h: number): PointerPart {
  const r = w / 2;
  return { path: `M${x},${y + r}A${r},${r} 0 0 1 ${x + w},${y + r}L${x + w},${y + h - r}A${r},${r} 0 0 1 ${x},${y + h - r}Z` };
}

function circle(cx: number, cy: number, r: number): string {
  return `M${cx - r},${cy}A${r},${r} 0 1 0 ${cx + r},${cy}A${r},${r} 0 1 0 ${cx - r},${cy}Z`;
}

// A double-headed arrow from a to b: a head at each end and a shaft between.
function doubleArrow(a: Point, b: Point): PointerPart[] {
  const length = Math.hypot(b[0] - a[0], b[1] - a[1]);
  const d: Point = [(b[0] - a[0]) / length, (b[1] - a[1]) / length];
  const n: Point = [-d[1], d[0]];
  const at = (p: Point, along: number, across: number): Point => [p[0] + d[0] * along + n[0] * across, p[1] + d[1] * along + n[1] * across];
  return [
    polygon([a, at(a, 5, 4), at(a, 5, -4)]),
    polygon([b, at(b, -5, 4), at(b, -5, -4)]),
    polygon([at(a, 5, 1.5), at(b, -5, 1.5), at(b, -5, -1.5), at(a, 5, -1.5)]),
  ];
}

const kArrow: PointerDrawing = {
  parts: [
    polygon([
      [0, 0],
      [0, 17],
      [4.5, 13],
      [7.5, 19.5],
      [10, 18.5],
      [7, 12],
      [12, 12],
    ]),
  ],
  hotX: 0,
  hotY: 0,
};

const kVertical = doubleArrow([15.5, 4], [15.5, 27]);
const kHorizontal = doubleArrow([4, 15.5], [27, 15.5]);

const kDrawings = new Map<number, PointerDrawing>();
function define(indexes: number[], drawing: PointerDrawing): void {
  for (const i of indexes) kDrawings.set(i, drawing);
}
const P = StandardPointer;
define([P.default, P.arrow, P.drag, P.multiDrag, P.appStart, P.help, P.sqlWait], kArrow);
define([P.none], { parts: [], hotX: 0, hotY: 0 });
define([P.cross], { parts: [rect(15, 4, 2, 24), rect(4, 15, 24, 2)], hotX: 15, hotY: 15 });
define([P.iBeam], { parts: [rect(15, 5, 2, 22), rect(11, 4, 10, 2), rect(11, 26, 10, 2)], hotX: 15, hotY: 15 });
define([P.sizeNS, P.vSplit], { parts: kVertical, hotX: 15, hotY: 15 });
define([P.sizeWE, P.hSplit], { parts: kHorizontal, hotX: 15, hotY: 15 });
define([P.sizeNESW], { parts: doubleArrow([25, 6], [6, 25]), hotX: 15, hotY: 15 });
define([P.sizeNWSE], { parts: doubleArrow([6, 6], [25, 25]), hotX: 15, hotY: 15 });
define([P.size, P.sizeAll], { parts: [...kVertical, ...kHorizontal], hotX: 15, hotY: 15 });
define([P.upArrow], {
  parts: [
    polygon([
      [15.5, 2],
      [23, 11],
      [18, 11],
      [18, 28],
      [13, 28],
      [13, 11],
      [8, 11],
    ]),
  ],
  hotX: 15,
  hotY: 2,
});
define([P.hourGlass], {
  parts: [
    polygon([
      [8, 4],
      [23, 4],
      [23, 7],
      [17, 15.5],
      [23, 24],
      [23, 27],
      [8, 27],
      [8, 24],
      [14, 15.5],
      [8, 7],
    ]),
  ],
  hotX: 15,
  hotY: 15,
});
define([P.no, P.noDrop], {
  parts: [
    { path: circle(15.5, 15.5, 11) + circle(15.5, 15.5, 8), evenOdd: true },
    polygon([
      [8.5, 10.5],
      [10.5, 8.5],
      [22.5, 20.5],
      [20.5, 22.5],
    ]),
  ],
  hotX: 15,
  hotY: 15,
});
define([P.handPoint], {
  parts: [
    rect(9, 1, 4, 14),
    rect(5, 12, 16, 14),
    finger(13, 9, 4, 6),
    finger(17, 10, 4, 6),
    polygon([
      [5, 17],
      [1, 13],
      [3, 11],
      [7, 14],
    ]),
  ],
  hotX: 10,
  hotY: 1,
});

// The drawing of a standard pointer; the arrow for an index the host should not send.
export function standardPointerDrawing(index: number): PointerDrawing {
  return kDrawings.get(index) ?? kArrow;
}

interface BuiltPart {
  path: Path2D;
  rule: CanvasFillRule;
}

// The parts of each drawing as paths, built when the drawing is first drawn (not when the module
// loads, so that it loads where there is no Path2D).
const builtParts = new WeakMap<PointerDrawing, BuiltPart[]>();

function partsOf(drawing: PointerDrawing): BuiltPart[] {
  let paths = builtParts.get(drawing);
  if (!paths) {
    paths = drawing.parts.map((p) => ({ path: new Path2D(p.path), rule: p.evenOdd ? "evenodd" : "nonzero" }));
    builtParts.set(drawing, paths);
  }
  return paths;
}

// Draws a pointer drawing with its hot spot at (x, y), `k` device pixels per box unit.
export function drawPointerDrawing(ctx: CanvasRenderingContext2D, drawing: PointerDrawing, x: number, y: number, k: number): void {
  if (drawing.parts.length === 0) return;
  const paths = partsOf(drawing);
  ctx.save();
  ctx.setTransform(k, 0, 0, k, x - drawing.hotX * k, y - drawing.hotY * k);
  // A line two units wide on every edge, then the white body over its inner half: one black
  // unit outside the union of the parts.
  ctx.lineJoin = "miter";
  ctx.lineWidth = 2;
  ctx.strokeStyle = "#000";
  for (const { path } of paths) ctx.stroke(path);
  ctx.fillStyle = "#fff";
  for (const { path, rule } of paths) ctx.fill(path, rule);
  ctx.restore();
}
