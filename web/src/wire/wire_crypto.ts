// The sealed channel of an encrypted session, the client's side: an X25519
// key exchange mixed with the secure key and the hash of the whole handshake
// transcript, then XChaCha20-Poly1305 boxes numbered per direction. Every
// sealed body is an 8-byte little-endian counter followed by the box made
// under the nonce that starts with that counter.
import type { Sodium } from "./sodium";

export const kHandshakeLabel = "konvero-wire-handshake/2";
const kOverhead = 8 + 16;

export interface HandshakeTranscript {
  label: string;
  clientEphemeral: Uint8Array; // 32 bytes
  serverEphemeral: Uint8Array; // 32 bytes
  sessionId: string;
  identity: Uint8Array; // 32 bytes, all zero when the gateway has none
}

// Every field has a fixed size or a 16-bit big-endian length in front.
export function transcriptBytes(t: HandshakeTranscript): Uint8Array {
  const encoder = new TextEncoder();
  const label = encoder.encode(t.label).subarray(0, 0xffff);
  const session = encoder.encode(t.sessionId).subarray(0, 0xffff);
  const out = new Uint8Array(2 + label.length + 32 + 32 + 2 + session.length + 32);
  let p = 0;
  const putSized = (field: Uint8Array) => {
    out[p++] = field.length >> 8;
    out[p++] = field.length & 0xff;
    out.set(field, p);
    p += field.length;
  };
  const putFixed = (field: Uint8Array) => {
    out.set(field, p);
    p += 32;
  };
  putSized(label);
  putFixed(t.clientEphemeral);
  putFixed(t.serverEphemeral);
  putSized(session);
  putFixed(t.identity);
  return out;
}

export interface KeyPair {
  publicKey: Uint8Array;
  privateKey: Uint8Array;
}

function nonceOf(sodium: Sodium, counter: bigint): Uint8Array {
  const nonce = new Uint8Array(sodium.crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  new DataView(nonce.buffer).setBigUint64(0, counter, true);
  return nonce;
}

export class SealedChannel {
  private sendCounter_ = 0n;
  private lastReceived_ = 0n;

  private constructor(
    private readonly sodium_: Sodium,
    private readonly sendKey_: Uint8Array,
    private readonly receiveKey_: Uint8Array,
  ) {}

  // The client's channel; null when the server's key is a weak point or the
  // transcript does not hold the client's own key.
  static establishClient(sodium: Sodium, own: KeyPair, transcript: HandshakeTranscript, secureKey: string): SealedChannel | null {
    if (!sodium.memcmp(own.publicKey, transcript.clientEphemeral)) return null;
    let keys: { sharedRx: Uint8Array; sharedTx: Uint8Array };
    try {
      keys = sodium.crypto_kx_client_session_keys(own.publicKey, own.privateKey, transcript.serverEphemeral);
    } catch {
      return null;
    }
    const transcriptHash = sodium.crypto_generichash(32, transcriptBytes(transcript), null);
    const secureHash = sodium.crypto_generichash(32, new TextEncoder().encode(secureKey), null);
    // key = BLAKE2b(key || transcript hash), keyed by the hash of the secure key.
    const mix = (key: Uint8Array) => {
      const state = sodium.crypto_generichash_init(secureHash, 32);
      sodium.crypto_generichash_update(state, key);
      sodium.crypto_generichash_update(state, transcriptHash);
      return sodium.crypto_generichash_final(state, 32);
    };
    return new SealedChannel(sodium, mix(keys.sharedTx), mix(keys.sharedRx));
  }

  static readonly overhead = kOverhead;

  // The counter followed by the box of `plain` under the next send counter.
  seal(plain: Uint8Array): Uint8Array {
    const counter = ++this.sendCounter_;
    const nonce = nonceOf(this.sodium_, counter);
    const box = this.sodium_.crypto_aead_xchacha20poly1305_ietf_encrypt(plain, null, null, nonce, this.sendKey_);
    const out = new Uint8Array(8 + box.length);
    new DataView(out.buffer).setBigUint64(0, counter, true);
    out.set(box, 8);
    return out;
  }

  // The plain body; null when the box does not open (other key, damage) or
  // its counter is not above the last accepted one.
  open(sealed: Uint8Array): Uint8Array | null {
    if (sealed.length < kOverhead) return null;
    const counter = new DataView(sealed.buffer, sealed.byteOffset, 8).getBigUint64(0, true);
    let plain: Uint8Array;
    try {
      plain = this.sodium_.crypto_aead_xchacha20poly1305_ietf_decrypt(null, sealed.subarray(8), null, nonceOf(this.sodium_, counter), this.receiveKey_);
    } catch {
      return null;
    }
    if (counter <= this.lastReceived_) return null;
    this.lastReceived_ = counter;
    return plain;
  }
}
