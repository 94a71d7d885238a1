// Lower-case hex, as the wire's headers and ids write bytes.

export function toHex(bytes: Uint8Array): string {
  let out = "";
  for (const b of bytes) out += b.toString(16).padStart(2, "0");
  return out;
}

// Exactly `size` bytes from 2 * size hex digits; null otherwise.
export function fromHex(hex: string | null, size: number): Uint8Array | null {
  if (hex === null || hex.length !== 2 * size || !/^[0-9a-fA-F]*$/.test(hex)) return null;
  const out = new Uint8Array(size);
  for (let i = 0; i < size; ++i) out[i] = parseInt(hex.substr(2 * i, 2), 16);
  return out;
}
