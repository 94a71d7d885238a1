// The values every remote call, message and payload carries, as the C++
// program's value classes define them. Kinds that JavaScript has natively map
// to themselves; the others are small classes, so that a value read from the
// packed form writes back to the very same bytes.
//
//   null                 Null
//   boolean              Boolean
//   number               Integer (32-bit) when whole and in range, else Float
//   Float                Float whose value is whole (read back as Float)
//   LargeInt             64-bit integer
//   DateTime             milliseconds since 1970-01-01 00:00 UTC
//   Uint8Array           String: 8-bit bytes
//   WideString           16-bit code units (a JavaScript string holds them as they are)
//   string               Text (Unicode)
//   RawText              Text whose bytes are not UTF-8, kept byte for byte
//   ByteStream           raw bytes of a stream writer
//   PackedException      an exception value carrying a message
//   Record               named fields, names compared without regard to ASCII case
//   PackedValue[]        Array
//   DataSet              rows of records
//   FunctionCall         a function name and its named parameters

export class Float {
  constructor(readonly value: number) {}
}

export class LargeInt {
  constructor(readonly value: bigint) {}
}

export class DateTime {
  constructor(readonly millis: bigint) {}
}

export class WideString {
  constructor(readonly text: string) {}
}

export class RawText {
  constructor(readonly bytes: Uint8Array) {}
}

export class ByteStream {
  constructor(readonly bytes: Uint8Array) {}
}

export class PackedException {
  constructor(readonly message: string) {}
}

export type PackedValue =
  | null
  | boolean
  | number
  | string
  | Uint8Array
  | Float
  | LargeInt
  | DateTime
  | WideString
  | RawText
  | ByteStream
  | PackedException
  | Record
  | PackedValue[]
  | DataSet
  | FunctionCall;

// ASCII upper-casing of a field name: the key of case-insensitive lookups.
export function upperName(name: string): string {
  return name.replace(/[a-z]+/g, (s) => s.toUpperCase());
}

export function sameName(a: string, b: string): boolean {
  return a.length === b.length && upperName(a) === upperName(b);
}

export interface NamedField {
  readonly name: string; // as first added
  value: PackedValue;
}

export class Record {
  private readonly fields_: NamedField[] = [];
  private readonly index_ = new Map<string, number>();

  get count(): number {
    return this.fields_.length;
  }

  fields(): readonly NamedField[] {
    return this.fields_;
  }

  has(name: string): boolean {
    return this.index_.has(upperName(name));
  }

  // The field's value; null when it does not exist.
  get(name: string): PackedValue {
    const at = this.index_.get(upperName(name));
    return at === undefined ? null : this.fields_[at].value;
  }

  // Replaces (or adds at the end) a field's value; the field keeps its first position.
  set(name: string, value: PackedValue): this {
    const key = upperName(name);
    const at = this.index_.get(key);
    if (at !== undefined) {
      this.fields_[at].value = value;
    } else {
      this.index_.set(key, this.fields_.length);
      this.fields_.push({ name, value });
    }
    return this;
  }

  // Adds a new field at the end; false (and nothing changed) when the name exists.
  add(name: string, value: PackedValue): boolean {
    if (this.has(name)) return false;
    this.set(name, value);
    return true;
  }

  remove(name: string): boolean {
    const key = upperName(name);
    const at = this.index_.get(key);
    if (at === undefined) return false;
    this.fields_.splice(at, 1);
    this.index_.clear();
    this.fields_.forEach((f, i) => this.index_.set(upperName(f.name), i));
    return true;
  }

  // Reads with the defaults of a missing field or one of another kind.
  text(name: string): string {
    return textOf(this.get(name));
  }

  integer(name: string): number {
    const v = this.get(name);
    return typeof v === "number" && Number.isInteger(v) ? v : 0;
  }

  boolean(name: string): boolean {
    return this.get(name) === true;
  }

  // The bytes of a String field; empty for a missing one or one of another kind.
  bytes(name: string): Uint8Array {
    const v = this.get(name);
    return v instanceof Uint8Array ? v : new Uint8Array(0);
  }
}

export class FunctionCall extends Record {
  constructor(readonly functionName: string) {
    super();
  }
}

export class DataSet {
  constructor(readonly rows: Record[] = []) {}
}

const utf8Decoder = new TextDecoder("utf-8", { fatal: true });
const latin1Decoder = new TextDecoder("latin1");

// A value read as text: Text as it is, a String's bytes as UTF-8 (as the C++
// reader converts them), numbers in decimal; "" otherwise.
export function textOf(v: PackedValue): string {
  if (typeof v === "string") return v;
  if (v instanceof Uint8Array) {
    try {
      return utf8Decoder.decode(v);
    } catch {
      return latin1Decoder.decode(v);
    }
  }
  if (typeof v === "number") return String(v);
  if (v instanceof LargeInt) return v.value.toString();
  if (v instanceof WideString) return v.text;
  if (v instanceof PackedException) return v.message;
  return "";
}
