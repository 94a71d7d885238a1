// The packed form against the bytes the C++ code writes for the same values
// (test/fixtures/packed_values.json), and against hostile input.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { pack, PackedValueError, unpack } from "../src/pack/packed_form";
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
} from "../src/pack/value";
import { fixture, hex, toHexString } from "./support/fixtures";

const golden = new Map(fixture<{ name: string; hex: string }[]>("packed_values.json").map((v) => [v.name, v.hex]));

function bytes(...b: number[]): Uint8Array {
  return Uint8Array.from(b);
}

describe("packed form", () => {
  it("reads every C++ sample and writes it back byte for byte", () => {
    assert.ok(golden.size > 40);
    for (const [name, h] of golden) assert.equal(toHexString(pack(unpack(hex(h)))), h, name);
  });

  it("reads each kind as its own kind", () => {
    const read = (name: string) => unpack(hex(golden.get(name)!));
    const cases: [string, (v: PackedValue) => boolean][] = [
      ["int -25", (v) => v === -25],
      ["int -2147483648", (v) => v === -2147483648],
      ["large 5", (v) => v instanceof LargeInt && v.value === 5n],
      ["large -9223372036854775808", (v) => v instanceof LargeInt && v.value === -(1n << 63n)],
      ["float whole", (v) => v instanceof Float && v.value === 2],
      ["float nan", (v) => v instanceof Float && Number.isNaN(v.value)],
      ["datetime", (v) => v instanceof DateTime && v.millis === 1765800000123n],
      ["binary string", (v) => v instanceof Uint8Array && v.length === 10 && v[2] === 0xff],
      ["text", (v) => v === "Grüße, 世界 😀"],
      ["text not utf8", (v) => v instanceof RawText && toHexString(v.bytes) === "fffe"],
      ["wide unpaired surrogate", (v) => v instanceof WideString && v.text === "\ud800x"],
      ["stream", (v) => v instanceof ByteStream && v.bytes.length === 6],
      ["exception", (v) => v instanceof PackedException && v.message === "Logged out"],
      ["data set", (v) => v instanceof DataSet && v.rows.length === 2 && v.rows[1].integer("FMT") === 8],
      ["empty function", (v) => v instanceof FunctionCall && v.functionName === "Logout" && v.count === 0],
    ];
    for (const [name, check] of cases) assert.ok(check(read(name)), name);
  });

  it("writes values made here as the C++ code writes them", () => {
    const record = new Record()
      .set("Name", "ann")
      .set("count", 2)
      .set("ok", true)
      .set("AllowUsers", new Record().set("bob", true))
      .set("nothing", null);
    const nested = new FunctionCall("Put").set("t", 7).set("rows", [
      new Record().set("to", "bob").set("d", new FunctionCall("desk").set("next", new Uint8Array(1000).fill(0x7f))),
    ]);
    const cases: [string, PackedValue][] = [
      ["record", record],
      ["function call nested", nested],
      ["large 0", new LargeInt(0n)],
      ["float whole", new Float(2)],
      ["float", 3.25],
      ["wide", new WideString("wide ünïcødé 😀")],
      ["array", [1, "two", null, [false]]],
      ["empty data set", new DataSet()],
    ];
    for (const [name, value] of cases) assert.equal(toHexString(pack(value)), golden.get(name), name);
  });

  it("keeps field names in their first spelling and finds them in any case", () => {
    const r = unpack(hex(golden.get("record")!)) as Record;
    assert.equal(r.text("NAME"), "ann");
    assert.equal(r.get("allowusers") instanceof Record, true);
    r.set("NAME", "bob");
    assert.deepEqual(
      r.fields().map((f) => f.name),
      ["Name", "count", "ok", "AllowUsers", "nothing"],
    );
  });

  it("rejects hostile input with a clear error", () => {
    const deep = new Uint8Array(101).fill(0x81);
    deep[100] = 0;
    const cases: [string, Uint8Array, string][] = [
      ["empty", bytes(), "truncated at offset 0"],
      ["string longer than input", bytes(0x45, 0x61, 0x62), "length 5 exceeds the 2 bytes that remain"],
      ["length field cut", bytes(0x5a, 0, 0), "truncated"],
      ["64-bit length", bytes(0x5b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff), "exceeds"],
      ["huge array count", bytes(0x9b, 0, 0, 0, 1, 0, 0, 0, 0, 0xf6), "count 4294967296 exceeds"],
      ["huge map count", bytes(0xba, 0x7f, 0xff, 0xff, 0xff), "exceeds the remaining bytes"],
      ["indefinite", bytes(0x5f, 0x41, 0x61, 0xff), "indefinite lengths are not supported"],
      ["reserved", bytes(0x1c), "reserved additional information 28"],
      ["deep nesting", deep, "nesting deeper than 64"],
      ["map key not text", bytes(0xa1, 0x01, 0x01), "field name is not text"],
      ["duplicate field", bytes(0xa2, 0x61, 0x61, 0x01, 0x61, 0x41, 0x02), 'duplicate field "A"'],
      ["trailing bytes", bytes(0x01, 0x02), "1 trailing bytes"],
      ["negative out of range", bytes(0x3b, 0x80, 0, 0, 0, 0, 0, 0, 0), "integer out of range"],
      ["unknown tag", bytes(0xc1, 0x00), "unknown tag 1"],
      ["undefined", bytes(0xf7), "unsupported simple value 23"],
      ["wide odd", bytes(0xd9, 0xa0, 0x02, 0x41, 0x41), "wide string of odd byte length"],
      ["large int of text", bytes(0xd9, 0xa0, 0x00, 0x61, 0x78), "needs an integer"],
      ["function not a pair", bytes(0xd9, 0xa0, 0x06, 0x81, 0x61, 0x66), "function call is not [name, parameters]"],
      ["function params not map", bytes(0xd9, 0xa0, 0x06, 0x82, 0x61, 0x66, 0x01), "expected a record"],
      ["data set row not map", bytes(0xd9, 0xa0, 0x05, 0x81, 0x01), "expected a record"],
    ];
    for (const [name, input, message] of cases) {
      assert.throws(
        () => unpack(input),
        (e: unknown) => e instanceof PackedValueError && e.message.startsWith("Invalid packed value: ") && e.message.includes(message),
        name,
      );
    }
    const manyItems = new Uint8Array(201).fill(0xf6);
    manyItems[0] = 0x98;
    manyItems[1] = 199;
    assert.throws(() => unpack(manyItems, { maxDepth: 64, maxItems: 100 }), PackedValueError);
    assert.equal((unpack(manyItems) as PackedValue[]).length, 199);
  });

  it("rejects every truncation of a valid value", () => {
    for (const [name, h] of golden) {
      const whole = hex(h);
      if (whole.length > 2000) continue;
      for (let cut = 0; cut < whole.length; ++cut)
        assert.throws(() => unpack(whole.subarray(0, cut)), PackedValueError, `${name} cut at ${cut}`);
    }
  });
});
