// Where the painter puts the remote picture: a canvas and the way pixels reach it. Two kinds exist:
// the WebGL one (gl_screen_surface.ts), which uploads the changed rectangles into a texture and draws
// it scaled, and this 2D one, which puts the changed rectangles into a backing store the size of the
// picture and leaves the scaling to the browser's compositor through the canvas's CSS size.
import type { ChangedRect } from "../decoder/screen_decoder";
import type { Size } from "./screen_layout";

export interface ScreenSurface {
  readonly canvas: HTMLCanvasElement;
  // "webgl2", "webgl" or "2d", also set on the canvas as data-surface.
  readonly kind: string;
  // Takes a new picture geometry; what it showed is gone until the next whole paint. False when
  // this surface cannot hold a picture that large.
  setPicture(picture: Size): boolean;
  // The canvas's size on the screen in device pixels.
  setBacking(backing: Size): void;
  // Paints the given rectangles of `rgba` (the whole picture, of the size last set, RGBA, rows
  // top-down), or all of it when `rects` is null.
  paint(rgba: Uint8ClampedArray, rects: readonly ChangedRect[] | null): void;
}

// The 2D canvas: its backing store is the picture itself, one pixel per picture pixel, and each
// changed rectangle is put straight into it (putImageData with a dirty rectangle). (Keeping a
// full-size picture canvas and drawing pieces of it scaled onto the visible one cost a snapshot of
// the whole picture, a resampling, and a copy of the whole picture on the next write, for every
// update.)
export class CanvasScreenSurface implements ScreenSurface {
  readonly kind = "2d";
  private readonly context_: CanvasRenderingContext2D;
  private picture_: Size = { width: 0, height: 0 };

  // Null when the canvas already holds a context of another kind.
  static create(canvas: HTMLCanvasElement): CanvasScreenSurface | null {
    const context = canvas.getContext("2d", { alpha: false });
    return context ? new CanvasScreenSurface(canvas, context) : null;
  }

  private constructor(
    readonly canvas: HTMLCanvasElement,
    context: CanvasRenderingContext2D,
  ) {
    this.context_ = context;
    canvas.dataset.surface = this.kind;
  }

  setPicture(picture: Size): boolean {
    this.picture_ = { ...picture };
    // Resizing a backing store clears it, so it changes only with the picture's geometry.
    const width = Math.max(1, picture.width);
    const height = Math.max(1, picture.height);
    if (this.canvas.width !== width || this.canvas.height !== height) {
      this.canvas.width = width;
      this.canvas.height = height;
    }
    return true;
  }

  setBacking(): void {
    // The backing store stays the picture's size: the compositor scales it.
  }

  paint(rgba: Uint8ClampedArray, rects: readonly ChangedRect[] | null): void {
    const { width, height } = this.picture_;
    if (width <= 0 || height <= 0 || rgba.length !== width * height * 4) return;
    const image = new ImageData(rgba as Uint8ClampedArray<ArrayBuffer>, width, height);
    if (!rects) {
      this.context_.putImageData(image, 0, 0);
      return;
    }
    for (const r of rects) this.context_.putImageData(image, 0, 0, r.x, r.y, r.width, r.height);
  }
}
