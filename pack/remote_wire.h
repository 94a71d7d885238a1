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
//      answers with its own public key in X-Konvero-Key and the new session id.
//   3. Both ends derive one key per direction (libsodium crypto_kx) and mix
//      each with BLAKE2b keyed by the hash of the secure key, so that ends with
//      different secure keys get different keys.
//   4. Every later body in either direction is an 8-byte little-endian counter
//      followed by the XChaCha20-Poly1305 box of the plain body under the nonce
//      made of that counter. A receiver takes only counters above the last one
//      it accepted, so replays and reorders are refused.
// Refusals are "403 Forbidden" with X-Konvero-Crypt: required (a plain call to
// a server that forces encryption) or X-Konvero-Crypt: wrong-key (a body that
// does not open or repeats a counter).
#pragma once

#include <string_view>

namespace konvero::wire {

inline constexpr std::string_view kSessionHeader = "X-Konvero-Session";
inline constexpr std::string_view kKeyHeader = "X-Konvero-Key";
inline constexpr std::string_view kCryptHeader = "X-Konvero-Crypt";
inline constexpr std::string_view kForwardedForHeader = "X-Forwarded-For";

inline constexpr std::string_view kCryptNone = "none";
inline constexpr std::string_view kCryptRequired = "required";
inline constexpr std::string_view kCryptWrongKey = "wrong-key";
inline constexpr std::string_view kCryptSealed = "sealed";

inline constexpr std::string_view kContentType = "application/cbor";

inline constexpr unsigned kStatusUnknownSession = 410;
inline constexpr unsigned kStatusCryptRefused = 403;

}  // namespace konvero::wire
