// Where the remote picture goes on the page: scaled to fit the stage (up or
// down, aspect kept) or, in 1:1, one picture pixel per device pixel.

export interface Size {
  width: number;
  height: number;
}

export interface ScreenLayout {
  // The canvases' size in CSS pixels, and the backing store of the pointer's canvas in device
  // pixels (the screen's is the picture's own size).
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
