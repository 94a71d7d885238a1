// The sealed channel of an encrypted session: an X25519 key exchange mixed
// with the secure key, then XChaCha20-Poly1305 boxes numbered per direction.
// The layout on the wire is described in remote_wire.h.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace konvero::wire {

inline constexpr size_t kPublicKeyHexSize = 64;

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
  // nullopt when the peer's key is not 64 hex digits or is a weak point.
  static std::optional<SealedChannel> Establish(ChannelSide side, const KeyPair& own,
                                                std::string_view peer_public_hex,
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

}  // namespace konvero::wire
