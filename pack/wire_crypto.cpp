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

void MixWithSecureKey(std::array<uint8_t, 32>& key, std::string_view secureKey) {
  std::array<uint8_t, 32> secureHash{};
  crypto_generichash(secureHash.data(), secureHash.size(),
                     reinterpret_cast<const unsigned char*>(secureKey.data()), secureKey.size(),
                     nullptr, 0);
  std::array<uint8_t, 32> mixed{};
  crypto_generichash(mixed.data(), mixed.size(), key.data(), key.size(), secureHash.data(),
                     secureHash.size());
  key = mixed;
  sodium_memzero(mixed.data(), mixed.size());
  sodium_memzero(secureHash.data(), secureHash.size());
}

}  // namespace

KeyPair::KeyPair() {
  EnsureSodium();
  crypto_kx_keypair(public_.data(), secret_.data());
}

KeyPair::~KeyPair() { sodium_memzero(secret_.data(), secret_.size()); }

std::string KeyPair::PublicKeyHex() const {
  std::string hex(public_.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), public_.data(), public_.size());
  hex.pop_back();
  return hex;
}

std::optional<SealedChannel> SealedChannel::Establish(ChannelSide side, const KeyPair& own,
                                                      std::string_view peerPublicHex,
                                                      std::string_view secureKey) {
  if (peerPublicHex.size() != kPublicKeyHexSize) return std::nullopt;
  std::array<uint8_t, 32> peer{};
  size_t length = 0;
  if (sodium_hex2bin(peer.data(), peer.size(), peerPublicHex.data(), peerPublicHex.size(),
                     nullptr, &length, nullptr) != 0 ||
      length != peer.size())
    return std::nullopt;
  SealedChannel channel;
  int rc = side == ChannelSide::Client
               ? crypto_kx_client_session_keys(channel.receiveKey_.data(), channel.sendKey_.data(),
                                               own.publicKey().data(), own.secretKey().data(),
                                               peer.data())
               : crypto_kx_server_session_keys(channel.receiveKey_.data(), channel.sendKey_.data(),
                                               own.publicKey().data(), own.secretKey().data(),
                                               peer.data());
  if (rc != 0) return std::nullopt;
  MixWithSecureKey(channel.sendKey_, secureKey);
  MixWithSecureKey(channel.receiveKey_, secureKey);
  return channel;
}

SealedChannel::SealedChannel(SealedChannel&& other) noexcept
    : sendKey_(other.sendKey_),
      receiveKey_(other.receiveKey_),
      sendCounter_(other.sendCounter_),
      lastReceived_(other.lastReceived_) {
  sodium_memzero(other.sendKey_.data(), other.sendKey_.size());
  sodium_memzero(other.receiveKey_.data(), other.receiveKey_.size());
}

SealedChannel::~SealedChannel() {
  sodium_memzero(sendKey_.data(), sendKey_.size());
  sodium_memzero(receiveKey_.data(), receiveKey_.size());
}

std::string SealedChannel::Seal(std::string_view plain) {
  uint64_t counter;
  {
    std::lock_guard lock(countersLock_);
    counter = ++sendCounter_;
  }
  std::string out(8 + plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  PutCounter(counter, out.data());
  Nonce nonce = NonceOf(counter);
  unsigned long long boxLength = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(out.data() + 8), &boxLength,
      reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nullptr, 0, nullptr,
      nonce.data(), sendKey_.data());
  out.resize(8 + boxLength);
  return out;
}

std::optional<std::string> SealedChannel::Open(std::string_view sealed) {
  if (sealed.size() < Overhead()) return std::nullopt;
  uint64_t counter = GetCounter(sealed);
  std::string plain(sealed.size() - Overhead(), '\0');
  Nonce nonce = NonceOf(counter);
  unsigned long long plainLength = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &plainLength, nullptr,
          reinterpret_cast<const unsigned char*>(sealed.data() + 8), sealed.size() - 8, nullptr, 0,
          nonce.data(), receiveKey_.data()) != 0)
    return std::nullopt;
  std::lock_guard lock(countersLock_);
  if (counter <= lastReceived_) return std::nullopt;
  lastReceived_ = counter;
  plain.resize(plainLength);
  return plain;
}

}  // namespace konvero::wire
