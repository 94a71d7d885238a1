// The sealed channel of an encrypted session: an X25519 key exchange mixed
// with the secure key and the hash of the whole handshake transcript, then
// XChaCha20-Poly1305 boxes numbered per direction. The layout on the wire is
// described in remote_wire.h.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace konvero::pack::wire {

inline constexpr size_t kPublicKeyHexSize = 64;

using PublicKeyBytes = std::array<uint8_t, 32>;

// 64 hex digits into 32 bytes; nullopt otherwise.
std::optional<PublicKeyBytes> ParsePublicKeyHex(std::string_view hex);
std::string ToHex(const uint8_t* data, size_t size);
template <size_t N>
std::string ToHex(const std::array<uint8_t, N>& bytes) {
  return ToHex(bytes.data(), N);
}
// Exactly N bytes from 2N hex digits; nullopt otherwise.
template <size_t N>
std::optional<std::array<uint8_t, N>> FromHex(std::string_view hex);
extern template std::optional<std::array<uint8_t, 32>> FromHex<32>(std::string_view);
extern template std::optional<std::array<uint8_t, 64>> FromHex<64>(std::string_view);

// What both ends have seen of one handshake. The gateway signs Bytes() with
// its identity key, and both ends mix its hash into the session keys, so a
// byte changed anywhere (label, either ephemeral key, session id, identity)
// gives keys that do not open.
struct HandshakeTranscript {
  static constexpr std::string_view kLabel = "konvero-wire-handshake/2";

  std::string label{kLabel};
  PublicKeyBytes client_ephemeral{};
  PublicKeyBytes server_ephemeral{};
  std::string session_id;
  std::array<uint8_t, 32> identity{};  // all zero when the gateway has none

  std::string Bytes() const;
};

// A fresh X25519 key pair; the secret half is wiped on destruction.
class KeyPair {
 public:
  KeyPair();
  ~KeyPair();
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  std::string PublicKeyHex() const;
  const std::array<uint8_t, 32>& PublicKey() const { return public_; }
  const std::array<uint8_t, 32>& SecretKey() const { return secret_; }

 private:
  std::array<uint8_t, 32> public_{};
  std::array<uint8_t, 32> secret_{};
};

enum class ChannelSide { kClient, kServer };

class SealedChannel {
 public:
  // nullopt when the peer's key is a weak point. The peer's key is taken
  // from the transcript.
  static std::optional<SealedChannel> Establish(ChannelSide side, const KeyPair& own,
                                                const HandshakeTranscript& transcript,
                                                std::string_view secure_key);
  SealedChannel(SealedChannel&& other) noexcept;
  SealedChannel& operator=(SealedChannel&&) = delete;
  SealedChannel(const SealedChannel&) = delete;
  ~SealedChannel();

  // Counter followed by the box of `plain` under the next send counter.
  std::string Seal(std::string_view plain);
  // The plain body; nullopt when the box does not open (other key, damage)
  // or its counter is not above the last accepted one.
  std::optional<std::string> Open(std::string_view sealed);

  static constexpr size_t Overhead() { return 8 + 16; }

 private:
  SealedChannel() = default;

  std::array<uint8_t, 32> send_key_{};
  std::array<uint8_t, 32> receive_key_{};
  std::mutex counters_lock_;  // guards send_counter_, last_received_
  uint64_t send_counter_ = 0;
  uint64_t last_received_ = 0;
};

}  // namespace konvero::pack::wire
