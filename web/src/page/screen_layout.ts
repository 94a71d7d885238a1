// Where the remote picture goes on the page: scaled to fit the stage (up or
// down, aspect kept) or, in 1:1, one picture pixel per device pixel.

export interface Size {
  width: number;
  height: number;
}

export interface ScreenLayout {
  // The canvases' size in CSS pixels, and their backing store in device pixels.
  css: Size;
  backing: Size;
  // Backing pixels per picture pixel.
  scale: number;
  // The canvases' offset inside the stage, CSS pixels (centred when they fit).
  left: number;
  top: number;
}

export function layoutScreen(picture: Size, stage: Size, devicePixelRatio: number, oneToOne: boolean): ScreenLayout {
  const dpr = devicePixelRatio > 0 ? devicePixelRatio : 1;
  if (picture.width <= 0 || picture.height <= 0)
    return { css: { width: 0, height: 0 }, backing: { width: 0, height: 0 }, scale: 1, left: 0, top: 0 };
  // CSS pixels per picture pixel.
  const cssScale = oneToOne
    ? 1 / dpr
    : Math.max(Math.min(stage.width / picture.width, stage.height / picture.height), 1e-3);
  const css = { width: picture.width * cssScale, height: picture.height * cssScale };
  const backing = {
    width: Math.max(1, Math.round(css.width * dpr)),
    height: Math.max(1, Math.round(css.height * dpr)),
  };
  return {
    css,
    backing,
    scale: backing.width / picture.width,
    left: Math.max(0, Math.floor((stage.width - css.width) / 2)),
    top: Math.max(0, Math.floor((stage.height - css.height) / 2)),
  };
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

// The backing-store rectangle a changed picture rectangle is drawn into,
// and the picture rectangle drawn there: widened by a pixel on each side
// (within the picture) so that smoothing leaves no seams between pieces.
export function scaledPiece(rect: Rect, picture: Size, scale: number): { source: Rect; target: Rect } {
  const x0 = Math.max(0, rect.x - 1);
  const y0 = Math.max(0, rect.y - 1);
  const x1 = Math.min(picture.width, rect.x + rect.width + 1);
  const y1 = Math.min(picture.height, rect.y + rect.height + 1);
  const tx0 = Math.floor(x0 * scale);
  const ty0 = Math.floor(y0 * scale);
  const tx1 = Math.ceil(x1 * scale);
  const ty1 = Math.ceil(y1 * scale);
  // The source is what maps onto the whole target pixels exactly.
  const source = { x: tx0 / scale, y: ty0 / scale, width: (tx1 - tx0) / scale, height: (ty1 - ty0) / scale };
  return { source, target: { x: tx0, y: ty0, width: tx1 - tx0, height: ty1 - ty0 } };
}
