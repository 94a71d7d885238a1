// The fixtures under test/fixtures, made by the C++ code (test/tools/make_fixtures.sh).
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const folder = join(dirname(fileURLToPath(import.meta.url)), "../test/fixtures");

export function fixture<T>(name: string): T {
  return JSON.parse(readFileSync(join(folder, name), "utf8")) as T;
}

export function hex(text: string): Uint8Array {
  return Uint8Array.from(Buffer.from(text, "hex"));
}

export function toHexString(bytes: Uint8Array): string {
  return Buffer.from(bytes).toString("hex");
}

// A file of the codec's golden vectors (tests/codec/golden in the repository).
export function codecGolden(name: string): Uint8Array {
  const root = process.env.KONVERO_SOURCE_DIR ?? join(dirname(fileURLToPath(import.meta.url)), "../..");
  return new Uint8Array(readFileSync(join(root, "tests/codec/golden", name)));
}
