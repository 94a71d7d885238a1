// The remote picture on a WebGL canvas: a texture the size of the picture takes each update's
// changed rectangles (texSubImage2D straight from the decoder's RGBA, or from a packed copy of the
// rectangle in WebGL 1), and one quad draws it scaled to the canvas's device pixels with linear
// filtering, only where those rectangles land. The browser's 2D putImageData converts every pixel
// (premultiplying, swizzling) on the page's thread, and in some browsers slowly; a texture upload is
// a copy, and the scaling runs on the GPU.
//
// Where the browser's WebGL runs on a software rasteriser (no GPU, or a GPU it refuses), uploading
// and drawing on the CPU cost more than the 2D canvas: there the surface is not made, unless asked for.
//
// The drawing buffer is preserved between frames, so that an update redraws only what changed and
// the canvas can be read back (drawImage, screenshots) at any time. A lost context (GPU reset, too
// many contexts) is reported to the owner, which shows the picture another way meanwhile; once the
// browser restores it, the texture is made again and must be painted whole.
import type { ChangedRect } from "../decoder/screen_decoder";
import type { Size } from "./screen_layout";
import type { ScreenSurface } from "./screen_surface";

export interface GlSurfaceEvents {
  lost(): void;
  restored(): void;
}

type Gl = WebGLRenderingContext | WebGL2RenderingContext;

const kContextAttributes: WebGLContextAttributes = {
  alpha: false,
  antialias: false,
  depth: false,
  stencil: false,
  preserveDrawingBuffer: true,
  powerPreference: "low-power",
};

// Clip space to texture coordinates; the picture's first row is the texture's first row, at the top.
const kVertexShader = `
attribute vec2 position;
varying vec2 texel;
void main() {
  texel = vec2(position.x * 0.5 + 0.5, 0.5 - position.y * 0.5);
  gl_Position = vec4(position, 0.0, 1.0);
}`;

// Texture coordinates need more than mediump's 10 bits across a picture wider than 1024 pixels.
const kFragmentShader = `
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
uniform sampler2D picture;
varying vec2 texel;
void main() {
  gl_FragColor = vec4(texture2D(picture, texel).rgb, 1.0);
}`;

// Renderer names of the software rasterisers browsers fall back to.
const kSoftwareRenderer = /swiftshader|llvmpipe|softpipe|lavapipe|software|basic render|\bwarp\b/i;

// Past this many rectangles in one update, one draw over their bounds costs less than a draw each.
const kMaxScissoredDraws = 16;

function compile(gl: Gl, type: number, source: string): WebGLShader | null {
  const shader = gl.createShader(type);
  if (!shader) return null;
  gl.shaderSource(shader, source);
  gl.compileShader(shader);
  return gl.getShaderParameter(shader, gl.COMPILE_STATUS) ? shader : null;
}

function link(gl: Gl): WebGLProgram | null {
  const vertex = compile(gl, gl.VERTEX_SHADER, kVertexShader);
  const fragment = compile(gl, gl.FRAGMENT_SHADER, kFragmentShader);
  const program = gl.createProgram();
  if (!vertex || !fragment || !program) return null;
  gl.attachShader(program, vertex);
  gl.attachShader(program, fragment);
  gl.bindAttribLocation(program, 0, "position");
  gl.linkProgram(program);
  return gl.getProgramParameter(program, gl.LINK_STATUS) ? program : null;
}

// The renderer's own name where the browser tells it.
export function rendererName(gl: Gl): string {
  const info = gl.getExtension("WEBGL_debug_renderer_info");
  return String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER) ?? "");
}

function isWebGl2(gl: Gl): gl is WebGL2RenderingContext {
  return typeof WebGL2RenderingContext === "function" && gl instanceof WebGL2RenderingContext;
}

export class GlScreenSurface implements ScreenSurface {
  readonly kind: string;
  private picture_: Size = { width: 0, height: 0 };
  private ready_ = false;
  private maxTextureSize_ = 0;
  // WebGL 1 has no row length for uploads: a rectangle narrower than the picture is packed here.
  private packed_ = new Uint8Array(0);

  // Null where WebGL is not available, runs on a software rasteriser (unless `allowSoftware`), or
  // the canvas already holds another kind of context. Once null, the canvas may hold a (lost) WebGL
  // context: draw on another.
  static create(canvas: HTMLCanvasElement, events: GlSurfaceEvents, allowSoftware = false): GlScreenSurface | null {
    const gl = (canvas.getContext("webgl2", kContextAttributes) ??
      canvas.getContext("webgl", kContextAttributes)) as Gl | null;
    if (!gl) return null;
    if (!allowSoftware && kSoftwareRenderer.test(rendererName(gl))) {
      gl.getExtension("WEBGL_lose_context")?.loseContext();
      return null;
    }
    const surface = new GlScreenSurface(canvas, gl, events);
    return surface.ready_ ? surface : null;
  }

  private constructor(
    readonly canvas: HTMLCanvasElement,
    private readonly gl_: Gl,
    events: GlSurfaceEvents,
  ) {
    this.kind = isWebGl2(gl_) ? "webgl2" : "webgl";
    canvas.dataset.surface = this.kind;
    canvas.addEventListener("webglcontextlost", (e) => {
      // Asks the browser to restore the context.
      e.preventDefault();
      this.ready_ = false;
      events.lost();
    });
    canvas.addEventListener("webglcontextrestored", () => {
      this.picture_ = { width: 0, height: 0 };
      this.build();
      if (this.ready_) events.restored();
    });
    this.build();
  }

  setPicture(picture: Size): boolean {
    if (!this.ready_) return false;
    const gl = this.gl_;
    const { width, height } = picture;
    if (width > this.maxTextureSize_ || height > this.maxTextureSize_) return false;
    this.picture_ = { width, height };
    if (width <= 0 || height <= 0) return true;
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, width, height, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
    if (gl.getError() === gl.OUT_OF_MEMORY) {
      this.picture_ = { width: 0, height: 0 };
      return false;
    }
    if (isWebGl2(gl)) gl.pixelStorei(gl.UNPACK_ROW_LENGTH, width);
    return true;
  }

  setBacking(backing: Size): void {
    const width = Math.max(1, backing.width);
    const height = Math.max(1, backing.height);
    if (this.canvas.width === width && this.canvas.height === height) return;
    // A new size clears the drawing buffer: draw the texture again.
    this.canvas.width = width;
    this.canvas.height = height;
    this.draw(null);
  }

  paint(rgba: Uint8ClampedArray, rects: readonly ChangedRect[] | null): void {
    const { width, height } = this.picture_;
    if (!this.ready_ || width <= 0 || height <= 0 || rgba.length !== width * height * 4) return;
    const pixels = new Uint8Array(rgba.buffer, rgba.byteOffset, rgba.length);
    const whole = { x: 0, y: 0, width, height };
    const inside: ChangedRect[] = [];
    for (const r of rects ?? [whole]) {
      const x = Math.max(0, r.x);
      const y = Math.max(0, r.y);
      const w = Math.min(width, r.x + r.width) - x;
      const h = Math.min(height, r.y + r.height) - y;
      if (w > 0 && h > 0) inside.push({ x, y, width: w, height: h });
    }
    for (const r of inside) this.upload(pixels, r);
    this.draw(rects ? inside : null);
  }

  // Makes the program, the quad and the texture (again after a restore).
  private build(): void {
    const gl = this.gl_;
    this.ready_ = false;
    if (gl.isContextLost()) return;
    const program = link(gl);
    const quad = gl.createBuffer();
    const texture = gl.createTexture();
    if (!program || !quad || !texture) return;
    gl.useProgram(program);
    gl.bindBuffer(gl.ARRAY_BUFFER, quad);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    gl.enableVertexAttribArray(0);
    gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, texture);
    gl.uniform1i(gl.getUniformLocation(program, "picture"), 0);
    // Smooth when scaled; no mipmaps, which WebGL 1 would refuse for most picture sizes anyway.
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    gl.clearColor(0, 0, 0, 1);
    this.maxTextureSize_ = gl.getParameter(gl.MAX_TEXTURE_SIZE) as number;
    this.ready_ = true;
  }

  private upload(pixels: Uint8Array, r: ChangedRect): void {
    const gl = this.gl_;
    const width = this.picture_.width;
    const from = (r.y * width + r.x) * 4;
    if (isWebGl2(gl)) {
      // UNPACK_ROW_LENGTH is the picture's width: the rectangle is read in place.
      gl.texSubImage2D(gl.TEXTURE_2D, 0, r.x, r.y, r.width, r.height, gl.RGBA, gl.UNSIGNED_BYTE, pixels, from);
      return;
    }
    let source: Uint8Array;
    if (r.width === width) {
      source = pixels.subarray(from, from + width * r.height * 4);
    } else {
      const rowBytes = r.width * 4;
      const size = rowBytes * r.height;
      if (this.packed_.length < size) this.packed_ = new Uint8Array(size);
      for (let row = 0; row < r.height; ++row) {
        const at = from + row * width * 4;
        this.packed_.set(pixels.subarray(at, at + rowBytes), row * rowBytes);
      }
      source = this.packed_.subarray(0, size);
    }
    gl.texSubImage2D(gl.TEXTURE_2D, 0, r.x, r.y, r.width, r.height, gl.RGBA, gl.UNSIGNED_BYTE, source);
  }

  // Draws the texture over the whole drawing buffer, or only where the given rectangles of the
  // picture land (with a margin for the filter's reach).
  private draw(rects: readonly ChangedRect[] | null): void {
    const gl = this.gl_;
    if (!this.ready_) return;
    const target = { width: gl.drawingBufferWidth, height: gl.drawingBufferHeight };
    gl.viewport(0, 0, target.width, target.height);
    const { width, height } = this.picture_;
    if (width <= 0 || height <= 0) {
      gl.disable(gl.SCISSOR_TEST);
      gl.clear(gl.COLOR_BUFFER_BIT);
      return;
    }
    if (!rects) {
      gl.disable(gl.SCISSOR_TEST);
      gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
      return;
    }
    if (rects.length === 0) return;
    const sx = target.width / width;
    const sy = target.height / height;
    const margin = Math.ceil(Math.max(sx, sy)) + 1;
    let boxes = rects;
    if (rects.length > kMaxScissoredDraws) {
      const x = Math.min(...rects.map((r) => r.x));
      const y = Math.min(...rects.map((r) => r.y));
      const right = Math.max(...rects.map((r) => r.x + r.width));
      const bottom = Math.max(...rects.map((r) => r.y + r.height));
      boxes = [{ x, y, width: right - x, height: bottom - y }];
    }
    gl.enable(gl.SCISSOR_TEST);
    for (const r of boxes) {
      const left = Math.max(0, Math.floor(r.x * sx) - margin);
      const right = Math.min(target.width, Math.ceil((r.x + r.width) * sx) + margin);
      const top = Math.max(0, Math.floor(r.y * sy) - margin);
      const bottom = Math.min(target.height, Math.ceil((r.y + r.height) * sy) + margin);
      // The scissor counts rows from the bottom.
      gl.scissor(left, target.height - bottom, right - left, bottom - top);
      gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    }
    gl.disable(gl.SCISSOR_TEST);
  }
}
