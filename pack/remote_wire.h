// The wire form of remote calls between a client module and a server module.
//
// A call is one HTTP/1.1 request:
//   POST <ModuleFileName> HTTP/1.1
//   Host: <ModuleHost or the server address>
//   Content-Type: application/cbor
//   X-Konvero-Session: <session id>     (once the server has opened a session)
//   <body: the packed FunctionCall, sealed when the session is encrypted>
// and the answer is "200 OK" with the packed result value as body (sealed
// likewise). A function that raises, an unknown function and a body that does
// not unpack are answered "200 OK" with an exception value carrying the text.
// A session opened by the call comes back in X-Konvero-Session.
//
// Session ids are 128 bits from libsodium's random generator, written as 32
// lower-case hex digits. An id the server does not know (expired, closed, or
// presented from another peer address than the one it was opened from) is
// answered "410 Gone" without running the call; the client then starts a new
// session.
//
// Encryption, per session:
//   1. The client sends an empty POST to the module path with
//      X-Konvero-Key: <its X25519 public key, 64 hex digits>. This always opens
//      a fresh session.
//   2. A server without encryption answers X-Konvero-Crypt: none. Otherwise it
//      answers with its own ephemeral public key in X-Konvero-Key, the new
//      session id, its long-term Ed25519 identity key in X-Konvero-Identity
//      (64 hex digits) and in X-Konvero-Signature (128 hex digits) its
//      signature of the transcript: a length-prefixed label
//      "konvero-wire-handshake/2", the client's and the server's ephemeral
//      keys, the length-prefixed session id and the identity key (see
//      wire::HandshakeTranscript). A server without an identity sends neither.
//   3. The client checks the signature, and the identity's fingerprint against
//      the one it expects, before it sends anything sealed; a failed check is
//      treated as keys that do not open.
//   4. Both ends derive one key per direction (libsodium crypto_kx) and mix
//      each with BLAKE2b, keyed by the hash of the secure key, of the key and
//      the hash of the whole transcript: ends with different secure keys, or
//      that saw different handshakes, get different keys.
//   5. Every later body in either direction is an 8-byte little-endian counter
//      followed by the XChaCha20-Poly1305 box of the plain body under the nonce
//      made of that counter. A receiver takes only counters above the last one
//      it accepted, so replays and reorders are refused.
// Refusals are "403 Forbidden" with X-Konvero-Crypt: required (a plain call to
// a server that forces encryption) or X-Konvero-Crypt: wrong-key (a body that
// does not open or repeats a counter).
#pragma once

#include <string_view>

namespace konvero::pack::wire {

inline constexpr std::string_view kSessionHeader = "X-Konvero-Session";
inline constexpr std::string_view kKeyHeader = "X-Konvero-Key";
inline constexpr std::string_view kCryptHeader = "X-Konvero-Crypt";
inline constexpr std::string_view kIdentityHeader = "X-Konvero-Identity";
inline constexpr std::string_view kSignatureHeader = "X-Konvero-Signature";
inline constexpr std::string_view kForwardedForHeader = "X-Forwarded-For";

inline constexpr std::string_view kCryptNone = "none";
inline constexpr std::string_view kCryptRequired = "required";
inline constexpr std::string_view kCryptWrongKey = "wrong-key";
inline constexpr std::string_view kCryptSealed = "sealed";

inline constexpr std::string_view kContentType = "application/cbor";

inline constexpr unsigned kStatusUnknownSession = 410;
inline constexpr unsigned kStatusCryptRefused = 403;

}  // namespace konvero::pack::wire
