/*
 * Turns a key exchange into two directional keys, then seals and opens numbered messages with
 * them. Establish checks the caller's key pair against the transcript, lets the exchange yield a
 * send and a receive key, and passes both through MixKey, which folds in the transcript hash and
 * the secure key. Seal takes the next counter, writes it in front of the box and derives the nonce
 * from it; Open reads it back and insists that it rises. Both ends must fill the transcript with
 * identical fields, or their keys differ and boxes do not open.
 */
#include "pack/wire_crypto.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "pack/file_cipher.h"

namespace konvero::pack::wire {
namespace {

using Nonce = std::array<uint8_t, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES>;

// The counter takes the first 8 of the 24 nonce bytes, low byte first, and the rest stay zero: 258
// gives 02 01 00 and so on. A nonce must not repeat under one key, so each box needs a new
// counter.
Nonce NonceOf(uint64_t counter) {
  Nonce nonce{};
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(counter >> (8 * i));
  return nonce;
}

void PutCounter(uint64_t counter, char* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(counter >> (8 * i));
}

// Reads 8 bytes unchecked, so the caller tests the length first. The cast to uint8_t stops a byte
// of 0x80 or more from sign-extending over the higher bits.
uint64_t GetCounter(std::string_view in) {
  uint64_t counter = 0;
  for (int i = 0; i < 8; ++i) counter |= uint64_t(static_cast<uint8_t>(in[i])) << (8 * i);
  return counter;
}

// key = BLAKE2b(key || transcript hash), keyed by the hash of the secure key.
void MixKey(std::array<uint8_t, 32>& key, const std::array<uint8_t, 32>& transcript_hash,
            std::string_view secure_key) {
  // Hashing brings a secure key of whatever length to the fixed 32 bytes used as the BLAKE2b key,
  // which may not exceed 64.
  std::array<uint8_t, 32> secure_hash{};
  crypto_generichash(secure_hash.data(), secure_hash.size(),
                     reinterpret_cast<const unsigned char*>(secure_key.data()), secure_key.size(), nullptr,
                     0);
  crypto_generichash_state state;
  crypto_generichash_init(&state, secure_hash.data(), secure_hash.size(), 32);
  crypto_generichash_update(&state, key.data(), key.size());
  crypto_generichash_update(&state, transcript_hash.data(), transcript_hash.size());
  // The old key is already absorbed into the state, so the result can overwrite it in place.
  crypto_generichash_final(&state, key.data(), key.size());
  sodium_memzero(&state, sizeof state);
  sodium_memzero(secure_hash.data(), secure_hash.size());
}

}  // namespace

std::string ToHex(const uint8_t* data, size_t size) {
  // sodium_bin2hex also writes a terminating NUL, hence the extra character that pop_back removes:
  // 32 bytes need 65 characters and return 64.
  std::string hex(size * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), data, size);
  hex.pop_back();
  return hex;
}

template <size_t N>
std::optional<std::array<uint8_t, N>> FromHex(std::string_view hex) {
  if (hex.size() != 2 * N) return std::nullopt;
  std::array<uint8_t, N> out{};
  size_t length = 0;
  if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &length, nullptr) != 0 ||
      length != N)
    return std::nullopt;
  return out;
}
// The template body is visible only here, so a size used by other sources needs a line here and an
// extern declaration in the header.
template std::optional<std::array<uint8_t, 32>> FromHex<32>(std::string_view);
template std::optional<std::array<uint8_t, 64>> FromHex<64>(std::string_view);

std::optional<PublicKeyBytes> ParsePublicKeyHex(std::string_view hex) {
  return FromHex<32>(hex);
}

std::string HandshakeTranscript::Bytes() const {
  // Every field has a fixed size or a length in front, so two different
  // transcripts never give the same bytes.
  std::string out;
  auto put_sized = [&out](std::string_view field) {
    // The length goes high byte first: the default label of 24 characters starts with 00 18.
    uint16_t size = static_cast<uint16_t>(std::min<size_t>(field.size(), 0xFFFF));
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size & 0xFF);
    out.append(field.substr(0, size));
  };
  auto put_fixed = [&out](const auto& bytes) {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  put_sized(label);
  put_fixed(client_ephemeral);
  put_fixed(server_ephemeral);
  put_sized(session_id);
  put_fixed(identity);
  return out;
}

KeyPair::KeyPair() {
  EnsureSodium();
  crypto_kx_keypair(public_.data(), secret_.data());
}

KeyPair::~KeyPair() {
  sodium_memzero(secret_.data(), secret_.size());
}

std::string KeyPair::PublicKeyHex() const {
  return ToHex(public_);
}

std::optional<SealedChannel> SealedChannel::Establish(ChannelSide side, const KeyPair& own,
                                                      const HandshakeTranscript& transcript,
                                                      std::string_view secure_key) {
  const PublicKeyBytes& peer =
      side == ChannelSide::kClient ? transcript.server_ephemeral : transcript.client_ephemeral;
  const PublicKeyBytes& mine =
      side == ChannelSide::kClient ? transcript.client_ephemeral : transcript.server_ephemeral;
  // The pair must be the one named in the transcript; otherwise the keys would come from an
  // exchange that the transcript hash does not describe.
  if (mine != own.PublicKey()) return std::nullopt;
  SealedChannel channel;
  // The client and server calls return the same two keys crosswise, so one side's send key is the
  // other's receive key. Swapping the calls or the outputs breaks that match.
  int rc = side == ChannelSide::kClient
               ? crypto_kx_client_session_keys(channel.receive_key_.data(), channel.send_key_.data(),
                                               own.PublicKey().data(), own.SecretKey().data(), peer.data())
               : crypto_kx_server_session_keys(channel.receive_key_.data(), channel.send_key_.data(),
                                               own.PublicKey().data(), own.SecretKey().data(), peer.data());
  if (rc != 0) return std::nullopt;
  std::string bytes = transcript.Bytes();
  std::array<uint8_t, 32> transcript_hash{};
  crypto_generichash(transcript_hash.data(), transcript_hash.size(),
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr, 0);
  MixKey(channel.send_key_, transcript_hash, secure_key);
  MixKey(channel.receive_key_, transcript_hash, secure_key);
  return channel;
}

// A mutex cannot be moved, so the new channel starts with its own. The counters carry over because
// restarting them would repeat nonces under the same key. The source is read without its lock and
// its keys are wiped, so no other thread may be using it and it must not seal or open afterwards.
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
    // Only the numbering is locked, so parallel calls encrypt side by side. The first counter is
    // 1, which passes the peer's initial last_received_ of 0. The peer accepts only rising
    // counters, so boxes have to arrive in the order they were numbered.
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
  // Anything under 24 bytes cannot hold the counter and the tag; the test also keeps the
  // subtraction below from wrapping. Exactly 24 bytes is an empty body.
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
  // The counter is judged only after the box has opened, so a damaged box with a high number
  // cannot push last_received_ up. Test and update share one lock, so a box opened by two threads
  // at once is accepted once. After 5, a 7 is accepted and a later 6 is refused.
  std::lock_guard lock(counters_lock_);
  if (counter <= last_received_) return std::nullopt;
  last_received_ = counter;
  plain.resize(plain_length);
  return plain;
}

}  // namespace konvero::pack::wire
