// Paints the decoded remote screen and pointer onto the page. The picture goes to a screen surface
// (screen_surface.ts): a WebGL texture drawn scaled where the browser has WebGL, else a 2D canvas
// whose backing store is the picture itself, scaled by its CSS size. A WebGL context that is lost
// hands the picture to a 2D canvas put in its place until the browser restores it.
// The pointer and its mark live on a canvas of their own above it, in device
// pixels, so that a pointer move repaints nothing of the picture.
import type { ChangedRect, CursorState } from "../decoder/screen_decoder";
import { GlScreenSurface } from "./gl_screen_surface";
import { layoutScreen, type ScreenLayout, type Size } from "./screen_layout";
import { CanvasScreenSurface, type ScreenSurface } from "./screen_surface";
import { drawPointerDrawing, StandardPointer, standardPointerDrawing } from "./standard_pointers";

// The mark painted at the remote pointer when someone else moved it: a
// circle of radius 3, dark red inside, red outline.
const kMarkRadius = 3;
const kMarkFill = "#800000";
const kMarkOutline = "#ff0000";

// Which screen surface to use, for comparing them: "webgl" even on a software rasteriser, "2d"
// never WebGL; anything else chooses.
const kSurfaceKey = "konvero.screenSurface";

function chosenSurface(): string {
  try {
    return localStorage.getItem(kSurfaceKey) ?? "";
  } catch {
    return "";
  }
}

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

// Shows `canvas` on the page where `shown` is, under the same id and classes.
function putInPlaceOf(canvas: HTMLCanvasElement, shown: HTMLCanvasElement): void {
  if (canvas === shown) return;
  canvas.id = shown.id;
  canvas.className = shown.className;
  shown.replaceWith(canvas);
}

export class ScreenPainter {
  private surface_: ScreenSurface;
  // The WebGL surface, kept while its context is lost to come back when it is restored.
  private readonly glSurface_: GlScreenSurface | null;
  // The decoder's view of the whole picture, for painting it whole on another surface: valid until
  // the next update (a view whose memory moved has length 0).
  private picture_: Uint8ClampedArray | null = null;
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
    screen: HTMLCanvasElement,
    private readonly pointer_: HTMLCanvasElement,
    // The viewer's own login name: a pointer moved by anyone else gets the mark.
    private readonly me_: string,
  ) {
    const choice = chosenSurface();
    const events = {
      lost: () => {
        if (this.surface_ === this.glSurface_) this.useSurface(this.canvasSurface());
      },
      restored: () => {
        if (this.glSurface_ && this.surface_ !== this.glSurface_) this.useSurface(this.glSurface_);
      },
    };
    this.glSurface_ = choice === "2d" ? null : GlScreenSurface.create(screen, events, choice === "webgl");
    this.surface_ = this.glSurface_ ?? this.canvasSurface(screen);
    putInPlaceOf(this.surface_.canvas, screen);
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
    this.picture_ = rgba;
    if (width !== this.size_.width || height !== this.size_.height) {
      // A new geometry: painted whole, on a 2D canvas when it is too large for a texture.
      this.size_ = { width, height };
      if (!this.surface_.setPicture(this.size_)) {
        this.useSurface(this.canvasSurface());
        return;
      }
      this.relayout();
      this.surface_.paint(rgba, null);
      return;
    }
    this.surface_.paint(rgba, rects);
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
    this.picture_ = null;
    this.surface_.setPicture(this.size_);
    this.cursor_ = null;
    this.cursorImage_ = null;
    this.cursorCanvas_ = null;
    this.relayout();
  }

  private relayout(): void {
    const stage = { width: this.stage_.clientWidth, height: this.stage_.clientHeight };
    const layout = layoutScreen(this.size_, stage, window.devicePixelRatio || 1, this.oneToOne_);
    this.layout_ = layout;
    this.surface_.setBacking(layout.backing);
    this.pointer_.width = layout.backing.width;
    this.pointer_.height = layout.backing.height;
    for (const canvas of [this.surface_.canvas, this.pointer_]) {
      canvas.style.width = `${layout.css.width}px`;
      canvas.style.height = `${layout.css.height}px`;
    }
    this.frame_.style.width = `${layout.css.width}px`;
    this.frame_.style.height = `${layout.css.height}px`;
    this.frame_.style.left = this.oneToOne_ ? "0" : `${layout.left}px`;
    this.frame_.style.top = this.oneToOne_ ? "0" : `${layout.top}px`;
    this.drawPointer();
  }

  // Puts `next` in the current surface's place on the page and paints the picture on it whole.
  private useSurface(next: ScreenSurface): void {
    if (this.hasPicture && !next.setPicture(this.size_)) return;
    putInPlaceOf(next.canvas, this.surface_.canvas);
    this.surface_ = next;
    this.relayout();
    const picture = this.picture_;
    if (this.hasPicture && picture && picture.length === this.size_.width * this.size_.height * 4) next.paint(picture, null);
  }

  // A 2D surface on `canvas`, or on a new canvas when that one already holds a WebGL context.
  private canvasSurface(canvas: HTMLCanvasElement = document.createElement("canvas")): ScreenSurface {
    const surface = CanvasScreenSurface.create(canvas) ?? CanvasScreenSurface.create(document.createElement("canvas"));
    if (!surface) throw new Error("This browser cannot draw on a canvas");
    return surface;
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
