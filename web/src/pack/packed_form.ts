// The packed form of values: CBOR (RFC 8949) with tags of our own for the
// kinds CBOR lacks, written and read byte for byte as the C++ program does.
//
//   40960 large integer (integer)       40963 byte stream (byte string)
//   40961 date-time, ms since epoch     40964 exception value (text string)
//   40962 wide string (UTF-16LE bytes)  40965 data set (array of maps)
//                                       40966 function call ([name, map])
//
// The reader treats its input as hostile: every length is checked against
// what remains, nesting and item counts are capped, and every violation
// throws PackedValueError("Invalid packed value: ...").
import {
  ByteStream,
  DataSet,
  DateTime,
  Float,
  FunctionCall,
  LargeInt,
  PackedException,
  type PackedValue,
  RawText,
  Record,
  WideString,
} from "./value";

export class PackedValueError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "PackedValueError";
  }
}

export interface UnpackLimits {
  maxDepth: number; // nested arrays, maps and tags
  maxItems: number; // values created in total
}

export const defaultUnpackLimits: UnpackLimits = { maxDepth: 64, maxItems: 1 << 22 };

export const CborTag = {
  largeInt: 40960,
  dateTime: 40961,
  wideString: 40962,
  byteStream: 40963,
  exception: 40964,
  dataSet: 40965,
  function: 40966,
} as const;

const enum Major {
  Unsigned = 0,
  Negative = 1,
  Bytes = 2,
  Text = 3,
  Array = 4,
  Map = 5,
  Tag = 6,
  Simple = 7,
}

const kFalse = 0xf4;
const kTrue = 0xf5;
const kNull = 0xf6;
const kHalf = 0xf9;
const kSingle = 0xfa;
const kDouble = 0xfb;

const INT32_MIN = -0x80000000;
const INT32_MAX = 0x7fffffff;
const INT64_MAX = (1n << 63n) - 1n;

const utf8Encoder = new TextEncoder();
const utf8Decoder = new TextDecoder("utf-8", { fatal: true });

// ------------------------------------------------------------------ writer

class Writer {
  private buffer_ = new Uint8Array(256);
  private view_ = new DataView(this.buffer_.buffer);
  private length_ = 0;

  bytes(): Uint8Array {
    return this.buffer_.slice(0, this.length_);
  }

  private reserve(n: number): void {
    if (this.length_ + n <= this.buffer_.length) return;
    let size = this.buffer_.length * 2;
    while (size < this.length_ + n) size *= 2;
    const grown = new Uint8Array(size);
    grown.set(this.buffer_.subarray(0, this.length_));
    this.buffer_ = grown;
    this.view_ = new DataView(grown.buffer);
  }

  byte(b: number): void {
    this.reserve(1);
    this.buffer_[this.length_++] = b;
  }

  raw(bytes: Uint8Array): void {
    this.reserve(bytes.length);
    this.buffer_.set(bytes, this.length_);
    this.length_ += bytes.length;
  }

  // A head in its shortest encoding.
  head(major: Major, n: number | bigint): void {
    const m = major << 5;
    const v = BigInt(n);
    if (v < 24n) return this.byte(m | Number(v));
    this.reserve(9);
    if (v <= 0xffn) {
      this.buffer_[this.length_++] = m | 24;
      this.buffer_[this.length_++] = Number(v);
    } else if (v <= 0xffffn) {
      this.buffer_[this.length_++] = m | 25;
      this.view_.setUint16(this.length_, Number(v));
      this.length_ += 2;
    } else if (v <= 0xffffffffn) {
      this.buffer_[this.length_++] = m | 26;
      this.view_.setUint32(this.length_, Number(v));
      this.length_ += 4;
    } else {
      this.buffer_[this.length_++] = m | 27;
      this.view_.setBigUint64(this.length_, v);
      this.length_ += 8;
    }
  }

  integer(v: number | bigint): void {
    const b = BigInt(v);
    if (b >= 0n) this.head(Major.Unsigned, b);
    else this.head(Major.Negative, -1n - b);
  }

  string(major: Major, bytes: Uint8Array): void {
    this.head(major, bytes.length);
    this.raw(bytes);
  }

  double(d: number): void {
    this.reserve(9);
    this.buffer_[this.length_++] = kDouble;
    this.view_.setFloat64(this.length_, d);
    this.length_ += 8;
  }

  value(v: PackedValue): void {
    if (v === null) return this.byte(kNull);
    if (typeof v === "boolean") return this.byte(v ? kTrue : kFalse);
    if (typeof v === "number") {
      if (Number.isInteger(v) && v >= INT32_MIN && v <= INT32_MAX && !Object.is(v, -0)) return this.integer(v);
      return this.double(v);
    }
    if (typeof v === "string") return this.string(Major.Text, utf8Encoder.encode(v));
    if (v instanceof Uint8Array) return this.string(Major.Bytes, v);
    if (Array.isArray(v)) {
      this.head(Major.Array, v.length);
      for (const item of v) this.value(item);
      return;
    }
    if (v instanceof FunctionCall) return this.functionCall(v);
    if (v instanceof Record) return this.record(v);
    if (v instanceof Float) return this.double(v.value);
    if (v instanceof LargeInt) {
      this.head(Major.Tag, CborTag.largeInt);
      return this.integer(v.value);
    }
    if (v instanceof DateTime) {
      this.head(Major.Tag, CborTag.dateTime);
      return this.integer(v.millis);
    }
    if (v instanceof WideString) {
      this.head(Major.Tag, CborTag.wideString);
      const units = new Uint8Array(v.text.length * 2);
      for (let i = 0; i < v.text.length; ++i) {
        const c = v.text.charCodeAt(i);
        units[2 * i] = c & 0xff;
        units[2 * i + 1] = c >> 8;
      }
      return this.string(Major.Bytes, units);
    }
    if (v instanceof RawText) return this.string(Major.Text, v.bytes);
    if (v instanceof ByteStream) {
      this.head(Major.Tag, CborTag.byteStream);
      return this.string(Major.Bytes, v.bytes);
    }
    if (v instanceof PackedException) {
      this.head(Major.Tag, CborTag.exception);
      return this.string(Major.Text, utf8Encoder.encode(v.message));
    }
    if (v instanceof DataSet) {
      this.head(Major.Tag, CborTag.dataSet);
      this.head(Major.Array, v.rows.length);
      for (const row of v.rows) this.record(row);
      return;
    }
    throw new TypeError("Not a packable value");
  }

  record(r: Record): void {
    this.head(Major.Map, r.count);
    for (const f of r.fields()) {
      this.string(Major.Text, utf8Encoder.encode(f.name));
      this.value(f.value);
    }
  }

  functionCall(f: FunctionCall): void {
    this.head(Major.Tag, CborTag.function);
    this.head(Major.Array, 2);
    this.string(Major.Text, utf8Encoder.encode(f.functionName));
    this.record(f);
  }
}

export function pack(value: PackedValue): Uint8Array {
  const w = new Writer();
  w.value(value);
  return w.bytes();
}

// ------------------------------------------------------------------ reader

class Reader {
  private readonly view_: DataView;
  private pos_ = 0;
  private items_ = 0;

  constructor(
    private readonly in_: Uint8Array,
    private readonly limits_: UnpackLimits,
  ) {
    this.view_ = new DataView(in_.buffer, in_.byteOffset, in_.byteLength);
  }

  fail(what: string, at?: number): never {
    throw new PackedValueError(`Invalid packed value: ${what}${at === undefined ? "" : ` at offset ${at}`}`);
  }

  expectEnd(): void {
    if (this.pos_ !== this.in_.length) this.fail(`${this.in_.length - this.pos_} trailing bytes`, this.pos_);
  }

  private remaining(): number {
    return this.in_.length - this.pos_;
  }

  private next(): number {
    if (this.pos_ >= this.in_.length) this.fail("truncated", this.pos_);
    return this.in_[this.pos_++];
  }

  private bigEndian(bytes: 1 | 2 | 4 | 8, at: number): number | bigint {
    if (this.remaining() < bytes) this.fail("truncated", at);
    const p = this.pos_;
    this.pos_ += bytes;
    switch (bytes) {
      case 1:
        return this.view_.getUint8(p);
      case 2:
        return this.view_.getUint16(p);
      case 4:
        return this.view_.getUint32(p);
      case 8: {
        const v = this.view_.getBigUint64(p);
        return v <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(v) : v;
      }
    }
  }

  // The count or length of a head; a number when it is exact as one.
  private argument(info: number, at: number): number | bigint {
    if (info < 24) return info;
    switch (info) {
      case 24:
        return this.bigEndian(1, at);
      case 25:
        return this.bigEndian(2, at);
      case 26:
        return this.bigEndian(4, at);
      case 27:
        return this.bigEndian(8, at);
      case 31:
        return this.fail("indefinite lengths are not supported", at);
      default:
        return this.fail(`reserved additional information ${info}`, at);
    }
  }

  private take(n: number | bigint, at: number): Uint8Array {
    if (typeof n === "bigint" || n > this.remaining())
      this.fail(`length ${n} exceeds the ${this.remaining()} bytes that remain`, at);
    const s = this.in_.subarray(this.pos_, this.pos_ + (n as number));
    this.pos_ += n as number;
    return s;
  }

  // A claimed element count can not exceed what the remaining bytes could hold.
  private countFor(n: number | bigint, minBytesEach: number, at: number): number {
    if (typeof n === "bigint" || n > Math.floor(this.remaining() / minBytesEach))
      this.fail(`count ${n} exceeds the remaining bytes`, at);
    return n as number;
  }

  private enter(depth: number, at: number): void {
    if (depth >= this.limits_.maxDepth) this.fail(`nesting deeper than ${this.limits_.maxDepth}`, at);
  }

  private countItem(): void {
    if (++this.items_ > this.limits_.maxItems) this.fail(`more than ${this.limits_.maxItems} items`);
  }

  readValue(depth: number): PackedValue {
    this.countItem();
    const at = this.pos_;
    const initial = this.next();
    const major = initial >> 5;
    const info = initial & 0x1f;
    if (major === Major.Simple) return this.simple(info, at);
    const n = this.argument(info, at);
    switch (major) {
      case Major.Unsigned: {
        if (typeof n === "number" && n <= INT32_MAX) return n;
        const big = BigInt(n);
        if (big > INT64_MAX) this.fail("integer out of range", at);
        return new LargeInt(big);
      }
      case Major.Negative: {
        const big = BigInt(n);
        if (big > INT64_MAX) this.fail("integer out of range", at);
        const v = -1n - big;
        if (v >= BigInt(INT32_MIN)) return Number(v);
        return new LargeInt(v);
      }
      case Major.Bytes:
        return this.take(n, at).slice();
      case Major.Text:
        return this.text(this.take(n, at));
      case Major.Array: {
        this.enter(depth, at);
        const count = this.countFor(n, 1, at);
        const out: PackedValue[] = [];
        for (let i = 0; i < count; ++i) out.push(this.readValue(depth + 1));
        return out;
      }
      case Major.Map: {
        this.enter(depth, at);
        const r = new Record();
        this.fieldsInto(r, n, depth + 1, at);
        return r;
      }
      default:
        return this.tagged(n, depth, at);
    }
  }

  private text(bytes: Uint8Array): string | RawText {
    try {
      return utf8Decoder.decode(bytes);
    } catch {
      return new RawText(bytes.slice());
    }
  }

  private fieldName(): string {
    const at = this.pos_;
    const initial = this.next();
    if (initial >> 5 !== Major.Text) this.fail("field name is not text", at);
    const bytes = this.take(this.argument(initial & 0x1f, at), at);
    const name = this.text(bytes);
    // A name that is not UTF-8 is read as its bytes, one character each.
    return typeof name === "string" ? name : String.fromCharCode(...bytes);
  }

  private fieldsInto(r: Record, n: number | bigint, depth: number, at: number): void {
    const count = this.countFor(n, 2, at);
    for (let i = 0; i < count; ++i) {
      const keyAt = this.pos_;
      const name = this.fieldName();
      if (!r.add(name, this.readValue(depth))) this.fail(`duplicate field "${name}"`, keyAt);
    }
  }

  private mapHead(): { n: number | bigint; at: number } {
    const at = this.pos_;
    const initial = this.next();
    if (initial >> 5 !== Major.Map) this.fail("expected a record", at);
    return { n: this.argument(initial & 0x1f, at), at };
  }

  private functionCall(depth: number, at: number): FunctionCall {
    if (this.next() !== ((Major.Array << 5) | 2)) this.fail("function call is not [name, parameters]", at);
    const nameAt = this.pos_;
    const nameHead = this.next();
    if (nameHead >> 5 !== Major.Text) this.fail("function name is not text", nameAt);
    const name = this.text(this.take(this.argument(nameHead & 0x1f, nameAt), nameAt));
    const f = new FunctionCall(typeof name === "string" ? name : "");
    const map = this.mapHead();
    this.enter(depth, map.at);
    this.fieldsInto(f, map.n, depth + 1, map.at);
    return f;
  }

  private simple(info: number, at: number): PackedValue {
    switch ((Major.Simple << 5) | info) {
      case kFalse:
        return false;
      case kTrue:
        return true;
      case kNull:
        return null;
      case kHalf:
        return new Float(halfToDouble(this.bigEndian(2, at) as number));
      case kSingle: {
        this.bigEndian(4, at);
        return new Float(this.view_.getFloat32(this.pos_ - 4));
      }
      case kDouble: {
        this.bigEndian(8, at);
        return new Float(this.view_.getFloat64(this.pos_ - 8));
      }
      default:
        return this.fail(`unsupported simple value ${info}`, at);
    }
  }

  private stringOf(major: Major, at: number): Uint8Array {
    const initial = this.next();
    if (initial >> 5 !== major) this.fail(major === Major.Bytes ? "expected a byte string" : "expected a text string", at);
    return this.take(this.argument(initial & 0x1f, at), at);
  }

  private tagged(tag: number | bigint, depth: number, at: number): PackedValue {
    this.enter(depth, at);
    const innerAt = this.pos_;
    switch (tag) {
      case CborTag.largeInt:
      case CborTag.dateTime: {
        const inner = this.readValue(depth + 1);
        let v: bigint;
        if (typeof inner === "number") v = BigInt(inner);
        else if (inner instanceof LargeInt) v = inner.value;
        else return this.fail(`tag ${tag} needs an integer`, innerAt);
        return tag === CborTag.largeInt ? new LargeInt(v) : new DateTime(v);
      }
      case CborTag.wideString: {
        const b = this.stringOf(Major.Bytes, innerAt);
        if (b.length % 2) this.fail("wide string of odd byte length", innerAt);
        let text = "";
        for (let i = 0; i < b.length; i += 2) text += String.fromCharCode(b[i] | (b[i + 1] << 8));
        return new WideString(text);
      }
      case CborTag.byteStream:
        return new ByteStream(this.stringOf(Major.Bytes, innerAt).slice());
      case CborTag.exception: {
        const message = this.text(this.stringOf(Major.Text, innerAt));
        return new PackedException(typeof message === "string" ? message : new TextDecoder().decode(message.bytes));
      }
      case CborTag.dataSet: {
        const initial = this.next();
        if (initial >> 5 !== Major.Array) this.fail("data set is not an array of rows", innerAt);
        const rows = this.countFor(this.argument(initial & 0x1f, innerAt), 1, innerAt);
        const d = new DataSet();
        for (let i = 0; i < rows; ++i) {
          this.countItem();
          const map = this.mapHead();
          this.enter(depth + 1, map.at);
          const row = new Record();
          this.fieldsInto(row, map.n, depth + 2, map.at);
          d.rows.push(row);
        }
        return d;
      }
      case CborTag.function:
        return this.functionCall(depth + 1, innerAt);
      default:
        return this.fail(`unknown tag ${tag}`, at);
    }
  }
}

function halfToDouble(h: number): number {
  const exp = (h >> 10) & 0x1f;
  const mant = h & 0x3ff;
  const v = exp === 0 ? mant * 2 ** -24 : exp !== 31 ? (mant + 1024) * 2 ** (exp - 25) : mant === 0 ? Infinity : NaN;
  return h & 0x8000 ? -v : v;
}

// Reads one whole value; trailing bytes are an error.
export function unpack(bytes: Uint8Array, limits: UnpackLimits = defaultUnpackLimits): PackedValue {
  const r = new Reader(bytes, limits);
  const v = r.readValue(0);
  r.expectEnd();
  return v;
}

// Reads a packed function call.
export function unpackFunction(bytes: Uint8Array, limits: UnpackLimits = defaultUnpackLimits): FunctionCall {
  const v = unpack(bytes, limits);
  if (!(v instanceof FunctionCall)) throw new PackedValueError("Invalid packed value: expected a function call");
  return v;
}
