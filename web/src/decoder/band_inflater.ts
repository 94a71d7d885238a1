// The inflater of the screen decoder's "zip" bands: pako's zlib inflate, driven by hand so that
// a band inflates straight into the memory its caller names and never beyond it.
//
// One BandInflater keeps one inflate stream for all the bands it is given: the stream is reset,
// not made anew. It has no output buffer of its own: each band inflates into the view it is handed,
// whose length is the band's limit. A stream that would inflate beyond that stops as soon as the
// view is full and is refused, so a tiny stream that claims gigabytes costs at most the limit.
//
// pako checks the zlib header and the Adler-32 trailer itself; a stream cut short, damaged, with
// a wrong check, or followed by other bytes is refused.
//
// A band may also hold a zstd frame (told by its magic): its declared size is checked against the
// view before it is decoded, straight into the view as well.

import { ZStream, Z_FINISH, Z_OK, Z_STREAM_END, zlibInflate, zlibInflateInit2, zlibInflateReset } from "pako";
import { isZstdFrame, zstdContentSize, zstdDecodeInto } from "../wire/zstd";

// zlib streams only (no raw deflate, no gzip), with windows up to 32 KiB.
const kZlibWindowBits = 15;
const kEmpty = new Uint8Array(0);

export class BandInflater {
  private stream = new ZStream();

  constructor() {
    this.start();
  }

  // Inflates one whole zlib stream into `into`, at most `into.length` bytes; answers the number of
  // bytes inflated, or null when the stream is damaged, incomplete, followed by other bytes or
  // inflates beyond `into`. After a null, what `into` holds is unspecified.
  inflate(input: Uint8Array, into: Uint8Array<ArrayBuffer>): number | null {
    if (isZstdFrame(input)) {
      try {
        return zstdDecodeInto(input, into, zstdContentSize(input, into.length));
      } catch {
        return null;
      }
    }
    if (zlibInflateReset(this.stream) !== Z_OK) this.start();
    const s = this.stream;
    try {
      s.input = input;
      s.next_in = 0;
      s.avail_in = input.length;
      s.output = into;
      s.next_out = 0;
      s.avail_out = into.length;
      // With all the input and all the room given at once, anything but the stream's end is a
      // failure: a full output (more to come past the limit), a damaged stream or one cut short.
      if (zlibInflate(s, Z_FINISH) !== Z_STREAM_END) return null;
      if (s.avail_in !== 0) return null;
      return s.next_out;
    } catch {
      // Not a failure pako reports by status: begin again with a stream of its own next time.
      this.start();
      return null;
    } finally {
      // The input and output may be views of memory that is soon detached or reused.
      s.input = kEmpty;
      s.avail_in = 0;
      s.output = kEmpty;
      s.avail_out = 0;
    }
  }

  private start(): void {
    this.stream = new ZStream();
    if (zlibInflateInit2(this.stream, kZlibWindowBits) !== Z_OK) throw new Error("zlib inflate could not start");
  }
}
