// zlib streams of the data rows: inflated with the browser's
// DecompressionStream where there is one (pako otherwise), and written as
// stored blocks, which every inflater reads (what a viewer sends is a few
// small messages, not worth compressing).
import { Inflate } from "pako";

export class ZlibError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "ZlibError";
  }
}

// One whole zlib stream, inflated; rejects with ZlibError when it is damaged,
// incomplete, or would inflate beyond maxOutput bytes.
export async function inflate(stream: Uint8Array, maxOutput: number): Promise<Uint8Array> {
  if (typeof DecompressionStream === "function") return inflateWithStreams(stream, maxOutput);
  return inflateWithPako(stream, maxOutput);
}

async function inflateWithStreams(stream: Uint8Array, maxOutput: number): Promise<Uint8Array> {
  const decompressor = new DecompressionStream("deflate");
  const writer = decompressor.writable.getWriter();
  // Their failures show on the reading side too.
  writer.write(stream as Uint8Array<ArrayBuffer>).catch(() => undefined);
  writer.close().catch(() => undefined);
  const reader = decompressor.readable.getReader();
  const chunks: Uint8Array[] = [];
  let total = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      total += value.length;
      if (total > maxOutput) {
        await reader.cancel().catch(() => undefined);
        throw new ZlibError(`zlib stream inflates beyond ${maxOutput} bytes`);
      }
      chunks.push(value);
    }
  } catch (e) {
    if (e instanceof ZlibError) throw e;
    throw new ZlibError(`damaged zlib stream (${(e as Error).message})`);
  }
  return concat(chunks, total);
}

function inflateWithPako(stream: Uint8Array, maxOutput: number): Uint8Array {
  const inflater = new Inflate();
  const chunks: Uint8Array[] = [];
  let total = 0;
  let overflow = false;
  inflater.onData = (chunk) => {
    total += chunk.length;
    if (total > maxOutput) overflow = true;
    else chunks.push(chunk);
  };
  inflater.onEnd = () => undefined;
  inflater.push(stream, true);
  if (overflow) throw new ZlibError(`zlib stream inflates beyond ${maxOutput} bytes`);
  if (inflater.err || !inflater.ended) throw new ZlibError(`damaged zlib stream (${inflater.msg || "incomplete"})`);
  // pako keeps what follows the stream unread.
  if ((inflater as unknown as { strm: { avail_in: number } }).strm.avail_in > 0)
    throw new ZlibError("zlib stream followed by other bytes");
  return concat(chunks, total);
}

function concat(chunks: Uint8Array[], total: number): Uint8Array {
  if (chunks.length === 1) return chunks[0];
  const out = new Uint8Array(total);
  let p = 0;
  for (const c of chunks) {
    out.set(c, p);
    p += c.length;
  }
  return out;
}

function adler32(data: Uint8Array): number {
  let a = 1;
  let b = 0;
  const kMod = 65521;
  for (let i = 0; i < data.length; ) {
    // 5552 bytes is the most that can be summed before the sums must be reduced.
    const end = Math.min(i + 5552, data.length);
    for (; i < end; ++i) {
      a += data[i];
      b += a;
    }
    a %= kMod;
    b %= kMod;
  }
  return ((b << 16) | a) >>> 0;
}

// A zlib stream of stored blocks.
export function zlibStore(data: Uint8Array): Uint8Array {
  const kBlock = 65535;
  const blocks = Math.max(1, Math.ceil(data.length / kBlock));
  const out = new Uint8Array(2 + blocks * 5 + data.length + 4);
  const view = new DataView(out.buffer);
  out[0] = 0x78; // deflate, 32 KiB window
  out[1] = 0x01; // no dictionary, fastest level; 0x7801 is a multiple of 31
  let p = 2;
  for (let b = 0; b < blocks; ++b) {
    const from = b * kBlock;
    const size = Math.min(kBlock, data.length - from);
    out[p++] = b === blocks - 1 ? 1 : 0; // BFINAL, BTYPE 00
    view.setUint16(p, size, true);
    view.setUint16(p + 2, ~size & 0xffff, true);
    p += 4;
    out.set(data.subarray(from, from + size), p);
    p += size;
  }
  view.setUint32(p, adler32(data));
  return out;
}
