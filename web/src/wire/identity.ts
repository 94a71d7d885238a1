// The presenter's identity as a participant checks it: the fingerprint
// (base32 of the first 20 bytes of BLAKE2b of the Ed25519 public key, 32
// characters), its short code of 16 digits to read aloud, and the "#k=" part
// of a meeting link.
import type { Sodium } from "./sodium";

const kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
export const kFingerprintSize = 32;

// What a participant reads when the presenter reached is not the one its meeting link names (the
// desktop program says the same).
export const kWrongLinkMessage =
  "This is not the presenter of the meeting link: the link may be out of date, or someone may be intercepting the connection. Ask the presenter for the meeting link again.";

export const kIdentityMismatchMessage =
  "The presenter's identity does not match: someone may be intercepting this connection";

function base32(data: Uint8Array): string {
  let out = "";
  let buffer = 0;
  let bits = 0;
  for (const byte of data) {
    buffer = ((buffer << 8) | byte) & 0xffff;
    bits += 8;
    while (bits >= 5) {
      out += kBase32Alphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kBase32Alphabet[(buffer << (5 - bits)) & 31];
  return out;
}

function decodeFingerprint(fingerprint: string): Uint8Array | null {
  if (fingerprint.length !== kFingerprintSize) return null;
  const out = new Uint8Array(20);
  let buffer = 0;
  let bits = 0;
  let n = 0;
  for (const c of fingerprint) {
    const digit = kBase32Alphabet.indexOf(c);
    if (digit < 0) return null;
    buffer = ((buffer << 5) | digit) & 0xffff;
    bits += 5;
    if (bits >= 8) {
      out[n++] = (buffer >> (bits - 8)) & 0xff;
      bits -= 8;
    }
  }
  return out;
}

export function identityFingerprint(sodium: Sodium, publicKey: Uint8Array): string {
  return base32(sodium.crypto_generichash(20, publicKey, null));
}

// The fingerprint in its written form (upper case, no separators), or null
// when `text` is not one: lower case, spaces and dashes are accepted.
export function normalizeFingerprint(text: string): string | null {
  const out = text.replace(/[ -]/g, "").replace(/[a-z]/g, (c) => c.toUpperCase());
  return decodeFingerprint(out) ? out : null;
}

// The largest prime below 10^16.
const kShortCodePrime = 9999999999999937n;

// "1234 5678 9012 3456": the fingerprint's bytes read as one big-endian
// number, modulo kShortCodePrime (so that a change of any one character
// changes the code), in four groups of digits.
export function identityShortCode(fingerprint: string): string | null {
  const bytes = decodeFingerprint(fingerprint);
  if (!bytes) return null;
  let n = 0n;
  for (const b of bytes) n = (n << 8n) | BigInt(b);
  const digits = (n % kShortCodePrime).toString().padStart(16, "0");
  return `${digits.slice(0, 4)} ${digits.slice(4, 8)} ${digits.slice(8, 12)} ${digits.slice(12, 16)}`;
}

export type LinkIdentity =
  | { kind: "none" } // the link names no identity
  | { kind: "expected"; fingerprint: string }
  | { kind: "damaged"; message: string };

// The identity a meeting link's fragment ("#k=FINGERPRINT") names.
export function identityOfFragment(hash: string): LinkIdentity {
  const fragment = hash.startsWith("#") ? hash.slice(1) : hash;
  if (fragment === "") return { kind: "none" };
  if (!fragment.startsWith("k=")) return { kind: "damaged", message: "The link names no presenter identity (#k=...)" };
  const fingerprint = normalizeFingerprint(decodeURIComponent(fragment.slice(2)));
  if (!fingerprint)
    return { kind: "damaged", message: "The link's presenter identity is damaged: check that it was copied whole" };
  return { kind: "expected", fingerprint };
}
