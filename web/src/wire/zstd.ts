// zstd frames of data rows and "zip" bands, decoded by fzstd (plain JavaScript, no WebAssembly
// module of its own) after the frame has been checked here: the decoder is only ever given a
// single frame that ends exactly where the bytes end, declares its content size within the
// caller's limit, needs no dictionary, and whose stored and run-length blocks add up to no more
// than that size. fzstd then allocates exactly the declared size (the frame says so and it was
// checked), and a result of any other length is refused, so a frame that lies in its compressed
// blocks still cannot write beyond the limit.
import { decompress } from "fzstd";

export class ZstdError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "ZstdError";
  }
}

const kMagic = [0x28, 0xb5, 0x2f, 0xfd];

export function isZstdFrame(bytes: Uint8Array): boolean {
  return bytes.length >= 4 && kMagic.every((b, i) => bytes[i] === b);
}

function readLE(bytes: Uint8Array, at: number, n: number): number {
  let v = 0;
  for (let i = n - 1; i >= 0; --i) v = v * 256 + bytes[at + i];
  return v;
}

// The content size `frame` declares, once the frame is found sound (see above); throws ZstdError.
export function zstdContentSize(frame: Uint8Array, maxOutput: number): number {
  if (!isZstdFrame(frame)) throw new ZstdError("not a zstd frame");
  if (frame.length < 6) throw new ZstdError("zstd frame cut short");
  const descriptor = frame[4];
  const sizeFlag = descriptor >> 6;
  const singleSegment = (descriptor >> 5) & 1;
  const hasChecksum = (descriptor >> 2) & 1;
  if (descriptor & 0x08) throw new ZstdError("zstd frame with a reserved bit set");
  if (descriptor & 0x03) throw new ZstdError("zstd frame needs a dictionary");
  const sizeBytes = sizeFlag === 0 ? singleSegment : 1 << sizeFlag;
  if (sizeBytes === 0) throw new ZstdError("zstd frame without its content size");
  let at = 5 + (singleSegment ? 0 : 1);
  if (at + sizeBytes > frame.length) throw new ZstdError("zstd frame cut short");
  const size = readLE(frame, at, sizeBytes) + (sizeBytes === 2 ? 256 : 0);
  at += sizeBytes;
  if (size > maxOutput) throw new ZstdError(`zstd frame content of ${size} bytes exceeds the limit of ${maxOutput}`);
  let known = 0; // bytes of stored and run-length blocks
  for (;;) {
    if (at + 3 > frame.length) throw new ZstdError("zstd frame cut short");
    const header = readLE(frame, at, 3);
    at += 3;
    const last = header & 1;
    const type = (header >> 1) & 3;
    const blockSize = header >> 3;
    if (blockSize > 131072) throw new ZstdError("zstd block too large");
    if (type === 3) throw new ZstdError("zstd block of a reserved type");
    if (type !== 2) known += blockSize;
    at += type === 1 ? 1 : blockSize;
    if (at > frame.length) throw new ZstdError("zstd frame cut short");
    if (known > size) throw new ZstdError("zstd blocks larger than the frame's content size");
    if (last) break;
  }
  if (hasChecksum) at += 4;
  if (at !== frame.length) throw new ZstdError(at > frame.length ? "zstd frame cut short" : "zstd frame followed by other bytes");
  return size;
}

// A frame found sound, decoded into new memory of its declared size. fzstd is left to allocate
// that memory itself: handed a buffer, it decodes many times slower.
function decodeChecked(frame: Uint8Array, size: number): Uint8Array {
  if (size === 0) return new Uint8Array(0);
  let out: Uint8Array;
  try {
    out = decompress(frame);
  } catch (e) {
    throw new ZstdError(`damaged zstd frame (${(e as Error).message})`);
  }
  if (out.length !== size) throw new ZstdError("zstd frame content differs from its declared size");
  return out;
}

// Decodes `frame` into `into` (at least zstdContentSize bytes); answers the bytes written.
export function zstdDecodeInto(frame: Uint8Array, into: Uint8Array, size: number): number {
  into.set(decodeChecked(frame, size));
  return size;
}

// One whole frame, decoded into new memory; throws ZstdError.
export function zstdDecode(frame: Uint8Array, maxOutput: number): Uint8Array {
  return decodeChecked(frame, zstdContentSize(frame, maxOutput));
}
