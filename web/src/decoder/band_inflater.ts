// The inflater of the screen decoder's "zip" bands: pako's zlib inflate, driven by hand so that
// what a band may inflate to is bounded while it inflates, and so that nothing of band size is
// allocated per band.
//
// One BandInflater keeps one inflate stream and one output buffer for all the bands it is given:
// the stream is reset, not made anew, and the buffer grows only as far as the largest band so far
// inflated to (never ahead to the limit a band is allowed), doubling while a band still has more
// to give. A stream that would inflate beyond its limit stops as soon as the buffer is full at the
// limit and is refused, so a tiny stream that claims gigabytes costs at most the limit.
//
// pako checks the zlib header and the Adler-32 trailer itself; a stream cut short, damaged, with
// a wrong check, or followed by other bytes is refused.

import { ZStream, Z_BUF_ERROR, Z_FINISH, Z_OK, Z_STREAM_END, zlibInflate, zlibInflateInit2, zlibInflateReset } from "pako";

// zlib streams only (no raw deflate, no gzip), with windows up to 32 KiB.
const kZlibWindowBits = 15;
// The first size of the output buffer; it grows by doubling from there.
const kFirstOutputSize = 64 * 1024;
const kEmpty = new Uint8Array(0);

export class BandInflater {
  private stream = new ZStream();
  private output: Uint8Array<ArrayBuffer> = new Uint8Array(0);

  constructor() {
    this.start();
  }

  // Inflates one whole zlib stream to at most `maxOutput` bytes; null when the stream is damaged,
  // incomplete, followed by other bytes or inflates beyond the limit. The answer is a view into
  // the inflater's own buffer: it is valid until the next call (copy it to keep it).
  inflate(input: Uint8Array, maxOutput: number): Uint8Array | null {
    if (!(maxOutput >= 0)) return null;
    if (zlibInflateReset(this.stream) !== Z_OK) this.start();
    const s = this.stream;
    try {
      s.input = input;
      s.next_in = 0;
      s.avail_in = input.length;
      this.ensureOutput(Math.min(maxOutput, kFirstOutputSize));
      s.output = this.output;
      s.next_out = 0;
      s.avail_out = Math.min(this.output.length, maxOutput);
      for (;;) {
        const status = zlibInflate(s, Z_FINISH);
        if (status === Z_STREAM_END) break;
        // Anything but a full output buffer is a damaged stream, or one cut short.
        if (status !== Z_BUF_ERROR || s.avail_out !== 0) return null;
        if (s.next_out >= maxOutput) return null; // more to come past the limit
        this.grow(Math.min(maxOutput, 2 * this.output.length));
      }
      if (s.avail_in !== 0) return null;
      return this.output.subarray(0, s.next_out);
    } catch {
      // Not a failure pako reports by status: begin again with a stream of its own next time.
      this.start();
      return null;
    } finally {
      s.input = kEmpty; // the input may be a view of memory that is soon detached
      s.avail_in = 0;
    }
  }

  private start(): void {
    this.stream = new ZStream();
    if (zlibInflateInit2(this.stream, kZlibWindowBits) !== Z_OK) throw new Error("zlib inflate could not start");
  }

  private ensureOutput(size: number): void {
    if (this.output.length < size) this.output = new Uint8Array(size);
  }

  // Continues into a buffer of `size` bytes that holds what was inflated so far.
  private grow(size: number): void {
    const s = this.stream;
    const bigger = new Uint8Array(size);
    bigger.set(this.output.subarray(0, s.next_out));
    this.output = bigger;
    s.output = bigger;
    s.avail_out = size - s.next_out;
  }
}
