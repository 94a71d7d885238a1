#include "pack/wire_crypto.h"

#include <sodium.h>

#include <cstring>

#include "pack/file_cipher.h"

namespace konvero::wire {
namespace {

using Nonce = std::array<uint8_t, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES>;

Nonce NonceOf(uint64_t counter) {
  Nonce nonce{};
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(counter >> (8 * i));
  return nonce;
}

void PutCounter(uint64_t counter, char* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(counter >> (8 * i));
}

uint64_t GetCounter(std::string_view in) {
  uint64_t counter = 0;
  for (int i = 0; i < 8; ++i) counter |= uint64_t(static_cast<uint8_t>(in[i])) << (8 * i);
  return counter;
}

void MixWithSecureKey(std::array<uint8_t, 32>& key, std::string_view secure_key) {
  std::array<uint8_t, 32> secure_hash{};
  crypto_generichash(secure_hash.data(), secure_hash.size(),
                     reinterpret_cast<const unsigned char*>(secure_key.data()), secure_key.size(), nullptr,
                     0);
  std::array<uint8_t, 32> mixed{};
  crypto_generichash(mixed.data(), mixed.size(), key.data(), key.size(), secure_hash.data(),
                     secure_hash.size());
  key = mixed;
  sodium_memzero(mixed.data(), mixed.size());
  sodium_memzero(secure_hash.data(), secure_hash.size());
}

}  // namespace

KeyPair::KeyPair() {
  EnsureSodium();
  crypto_kx_keypair(public_.data(), secret_.data());
}

KeyPair::~KeyPair() {
  sodium_memzero(secret_.data(), secret_.size());
}

std::string KeyPair::PublicKeyHex() const {
  std::string hex(public_.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), public_.data(), public_.size());
  hex.pop_back();
  return hex;
}

std::optional<SealedChannel> SealedChannel::Establish(ChannelSide side, const KeyPair& own,
                                                      std::string_view peer_public_hex,
                                                      std::string_view secure_key) {
  if (peer_public_hex.size() != kPublicKeyHexSize) return std::nullopt;
  std::array<uint8_t, 32> peer{};
  size_t length = 0;
  if (sodium_hex2bin(peer.data(), peer.size(), peer_public_hex.data(), peer_public_hex.size(), nullptr,
                     &length, nullptr) != 0 ||
      length != peer.size())
    return std::nullopt;
  SealedChannel channel;
  int rc = side == ChannelSide::kClient
               ? crypto_kx_client_session_keys(channel.receive_key_.data(), channel.send_key_.data(),
                                               own.PublicKey().data(), own.SecretKey().data(), peer.data())
               : crypto_kx_server_session_keys(channel.receive_key_.data(), channel.send_key_.data(),
                                               own.PublicKey().data(), own.SecretKey().data(), peer.data());
  if (rc != 0) return std::nullopt;
  MixWithSecureKey(channel.send_key_, secure_key);
  MixWithSecureKey(channel.receive_key_, secure_key);
  return channel;
}

SealedChannel::SealedChannel(SealedChannel&& other) noexcept
    : send_key_(other.send_key_),
      receive_key_(other.receive_key_),
      send_counter_(other.send_counter_),
      last_received_(other.last_received_) {
  sodium_memzero(other.send_key_.data(), other.send_key_.size());
  sodium_memzero(other.receive_key_.data(), other.receive_key_.size());
}

SealedChannel::~SealedChannel() {
  sodium_memzero(send_key_.data(), send_key_.size());
  sodium_memzero(receive_key_.data(), receive_key_.size());
}

std::string SealedChannel::Seal(std::string_view plain) {
  uint64_t counter;
  {
    std::lock_guard lock(counters_lock_);
    counter = ++send_counter_;
  }
  std::string out(8 + plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  PutCounter(counter, out.data());
  Nonce nonce = NonceOf(counter);
  unsigned long long box_length = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data() + 8), &box_length,
                                             reinterpret_cast<const unsigned char*>(plain.data()),
                                             plain.size(), nullptr, 0, nullptr, nonce.data(),
                                             send_key_.data());
  out.resize(8 + box_length);
  return out;
}

std::optional<std::string> SealedChannel::Open(std::string_view sealed) {
  if (sealed.size() < Overhead()) return std::nullopt;
  uint64_t counter = GetCounter(sealed);
  std::string plain(sealed.size() - Overhead(), '\0');
  Nonce nonce = NonceOf(counter);
  unsigned long long plain_length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &plain_length, nullptr,
          reinterpret_cast<const unsigned char*>(sealed.data() + 8), sealed.size() - 8, nullptr, 0,
          nonce.data(), receive_key_.data()) != 0)
    return std::nullopt;
  std::lock_guard lock(counters_lock_);
  if (counter <= last_received_) return std::nullopt;
  last_received_ = counter;
  plain.resize(plain_length);
  return plain;
}

}  // namespace konvero::wire
