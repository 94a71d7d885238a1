// Paints the decoded remote screen and pointer onto the page. The screen
// canvas's backing store is the remote picture itself, one pixel per picture
// pixel: each changed rectangle is put straight into it (putImageData with a
// dirty rectangle), and its CSS size scales it to fit, so the browser's
// compositor does the smooth scaling off the page's thread. (Keeping a
// full-size picture canvas and drawing pieces of it scaled onto the visible
// one cost a snapshot of the whole picture, a resampling, and a copy of the
// whole picture on the next write, for every update.)
// The pointer and its mark live on a canvas of their own above it, in device
// pixels, so that a pointer move repaints nothing of the picture.
import type { ChangedRect, CursorState } from "../decoder/screen_decoder";
import { layoutScreen, type ScreenLayout, type Size } from "./screen_layout";
import { drawPointerDrawing, StandardPointer, standardPointerDrawing } from "./standard_pointers";

// The mark painted at the remote pointer when someone else moved it: a
// circle of radius 3, dark red inside, red outline.
const kMarkRadius = 3;
const kMarkFill = "#800000";
const kMarkOutline = "#ff0000";

type CursorCanvas = HTMLCanvasElement | OffscreenCanvas;
type CursorContext = CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D;

// The pointer's picture on a canvas of its own, ready to draw scaled.
function newCursorCanvas(image: ImageData): CursorCanvas {
  let canvas: CursorCanvas;
  if (typeof OffscreenCanvas === "function") canvas = new OffscreenCanvas(image.width, image.height);
  else {
    canvas = document.createElement("canvas");
    canvas.width = image.width;
    canvas.height = image.height;
  }
  (canvas.getContext("2d") as CursorContext).putImageData(image, 0, 0);
  return canvas;
}

// Whether two pointer pictures are the same (the decoder answers a new copy on every change, a
// move included).
function samePicture(a: ImageData, b: ImageData): boolean {
  if (a === b) return true;
  if (a.width !== b.width || a.height !== b.height) return false;
  const x = a.data;
  const y = b.data;
  for (let i = 0; i < x.length; ++i) if (x[i] !== y[i]) return false;
  return true;
}

export class ScreenPainter {
  private readonly screenContext_: CanvasRenderingContext2D;
  private readonly pointerContext_: CanvasRenderingContext2D;
  private layout_: ScreenLayout | null = null;
  private size_: Size = { width: 0, height: 0 };
  private cursor_: CursorState | null = null;
  // The pointer's picture, and it on a canvas: made again only when the picture changes.
  private cursorImage_: ImageData | null = null;
  private cursorCanvas_: CursorCanvas | null = null;
  private oneToOne_ = false;

  constructor(
    private readonly stage_: HTMLElement,
    private readonly frame_: HTMLElement,
    private readonly screen_: HTMLCanvasElement,
    private readonly pointer_: HTMLCanvasElement,
    // The viewer's own login name: a pointer moved by anyone else gets the mark.
    private readonly me_: string,
  ) {
    this.screenContext_ = screen_.getContext("2d", { alpha: false })!;
    this.pointerContext_ = pointer_.getContext("2d")!;
    new ResizeObserver(() => this.relayout()).observe(stage_);
  }

  get hasPicture(): boolean {
    return this.size_.width > 0;
  }

  get oneToOne(): boolean {
    return this.oneToOne_;
  }

  set oneToOne(value: boolean) {
    this.oneToOne_ = value;
    this.stage_.classList.toggle("unscaled", value);
    this.relayout();
  }

  // The changed rectangles of the picture `rgba` (width x height, RGBA).
  paintScreen(rgba: Uint8ClampedArray, width: number, height: number, rects: readonly ChangedRect[]): void {
    if (width <= 0 || height <= 0) return;
    const image = new ImageData(rgba as Uint8ClampedArray<ArrayBuffer>, width, height);
    if (width !== this.size_.width || height !== this.size_.height) {
      // A new geometry: a new backing store, filled whole.
      this.size_ = { width, height };
      this.relayout();
      this.screenContext_.putImageData(image, 0, 0);
      return;
    }
    for (const r of rects) this.screenContext_.putImageData(image, 0, 0, r.x, r.y, r.width, r.height);
  }

  paintCursor(cursor: CursorState): void {
    this.cursor_ = cursor;
    const image = cursor.image;
    if (!image) {
      this.cursorImage_ = null;
      this.cursorCanvas_ = null;
    } else if (!this.cursorImage_ || !samePicture(image, this.cursorImage_)) {
      this.cursorImage_ = image;
      this.cursorCanvas_ = newCursorCanvas(image);
    }
    this.drawPointer();
  }

  // Forgets the picture (the session ended): the stage shows black.
  clear(): void {
    this.size_ = { width: 0, height: 0 };
    this.cursor_ = null;
    this.cursorImage_ = null;
    this.cursorCanvas_ = null;
    this.relayout();
  }

  private relayout(): void {
    const stage = { width: this.stage_.clientWidth, height: this.stage_.clientHeight };
    const layout = layoutScreen(this.size_, stage, window.devicePixelRatio || 1, this.oneToOne_);
    this.layout_ = layout;
    // Resizing a backing store clears it: the screen's changes only with the picture's geometry.
    const picture = { width: Math.max(1, this.size_.width), height: Math.max(1, this.size_.height) };
    if (this.screen_.width !== picture.width || this.screen_.height !== picture.height) {
      this.screen_.width = picture.width;
      this.screen_.height = picture.height;
    }
    this.pointer_.width = layout.backing.width;
    this.pointer_.height = layout.backing.height;
    for (const canvas of [this.screen_, this.pointer_]) {
      canvas.style.width = `${layout.css.width}px`;
      canvas.style.height = `${layout.css.height}px`;
    }
    this.frame_.style.width = `${layout.css.width}px`;
    this.frame_.style.height = `${layout.css.height}px`;
    this.frame_.style.left = this.oneToOne_ ? "0" : `${layout.left}px`;
    this.frame_.style.top = this.oneToOne_ ? "0" : `${layout.top}px`;
    this.drawPointer();
  }

  private drawPointer(): void {
    const ctx = this.pointerContext_;
    ctx.clearRect(0, 0, this.pointer_.width, this.pointer_.height);
    const cursor = this.cursor_;
    const layout = this.layout_;
    if (!cursor || !cursor.visible || !layout || !this.hasPicture) return;
    if (cursor.x < 0 || cursor.y < 0 || cursor.x > this.size_.width || cursor.y > this.size_.height) return;
    const dpr = window.devicePixelRatio || 1;
    // The pointer keeps its own size; only its place follows the scale.
    const cx = cursor.x * layout.scale;
    const cy = cursor.y * layout.scale;
    const bitmap = this.cursorCanvas_;
    if (bitmap) {
      ctx.imageSmoothingEnabled = false;
      ctx.drawImage(bitmap, cx - cursor.hotX * dpr, cy - cursor.hotY * dpr, bitmap.width * dpr, bitmap.height * dpr);
    } else {
      // A shape the host named (or none sent at all: the arrow).
      drawPointerDrawing(ctx, standardPointerDrawing(cursor.standard ?? StandardPointer.arrow), cx, cy, dpr);
    }
    if (cursor.user !== this.me_) {
      ctx.beginPath();
      ctx.arc(cx, cy, kMarkRadius * dpr, 0, 2 * Math.PI);
      ctx.fillStyle = kMarkFill;
      ctx.fill();
      ctx.lineWidth = dpr;
      ctx.strokeStyle = kMarkOutline;
      ctx.stroke();
    }
  }
}
