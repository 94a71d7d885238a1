/*
 * Seals text with libsodium's secret box under a key derived from the key text. Encipher fills one
 * buffer with version, random salt, random nonce and box; Decipher checks length and version,
 * derives the same key from the stored salt and opens the box. Failures of either reach the caller
 * as CipherError.
 */
#include "pack/file_cipher.h"

#include <sodium.h>

#include <array>

namespace konvero::pack {

namespace {

constexpr unsigned char kVersion = 1;
constexpr size_t kSaltSize = crypto_pwhash_SALTBYTES;
constexpr size_t kNonceSize = crypto_secretbox_NONCEBYTES;
constexpr size_t kHeaderSize = 1 + kSaltSize + kNonceSize;

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// Wipes the derived key when it goes out of scope.
struct KeyGuard {
  Key key{};
  ~KeyGuard() { sodium_memzero(key.data(), key.size()); }
};

void DeriveKey(std::string_view key_text, const unsigned char* salt, Key& key) {
  // The two cost limits are not stored in the body, so changing them makes bodies written before
  // undecipherable.
  if (crypto_pwhash(key.data(), key.size(), key_text.data(), key_text.size(), salt,
                    crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE,
                    crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw CipherError("Cannot derive the cipher key (out of memory)");
}

const unsigned char* U(const char* p) {
  return reinterpret_cast<const unsigned char*>(p);
}
unsigned char* U(char* p) {
  return reinterpret_cast<unsigned char*>(p);
}

}  // namespace

void EnsureSodium() {
  if (sodium_init() < 0) throw CipherError("Cannot initialise libsodium");
}

size_t CipherOverhead() {
  // 41 header bytes and a 16-byte tag make 57, so 100 bytes of text give a body of 157.
  return kHeaderSize + crypto_secretbox_MACBYTES;
}

std::string Encipher(std::string_view plain, std::string_view key_text) {
  EnsureSodium();
  std::string body(kHeaderSize + crypto_secretbox_MACBYTES + plain.size(), '\0');
  body[0] = static_cast<char>(kVersion);
  unsigned char* salt = U(body.data() + 1);
  unsigned char* nonce = salt + kSaltSize;
  // Fresh for each body, so the same text under the same key text enciphers differently each time.
  randombytes_buf(salt, kSaltSize);
  randombytes_buf(nonce, kNonceSize);
  KeyGuard k;
  DeriveKey(key_text, salt, k.key);
  crypto_secretbox_easy(U(body.data() + kHeaderSize), U(plain.data()), plain.size(), nonce, k.key.data());
  return body;
}

std::string Decipher(std::string_view body, std::string_view key_text) {
  EnsureSodium();
  // Must come before body[0] is read and before the subtraction below, which would wrap round for
  // a shorter body. Exactly 57 bytes pass and give an empty text.
  if (body.size() < kHeaderSize + crypto_secretbox_MACBYTES)
    throw CipherError("Cannot decipher: body too short");
  if (static_cast<unsigned char>(body[0]) != kVersion)
    throw CipherError("Cannot decipher: unknown cipher version " +
                      std::to_string(static_cast<unsigned char>(body[0])));
  const unsigned char* salt = U(body.data() + 1);
  const unsigned char* nonce = salt + kSaltSize;
  KeyGuard k;
  DeriveKey(key_text, salt, k.key);
  std::string plain(body.size() - kHeaderSize - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(U(plain.data()), U(body.data() + kHeaderSize), body.size() - kHeaderSize,
                                 nonce, k.key.data()) != 0)
    throw CipherError("Cannot decipher: wrong key or damaged data");
  return plain;
}

}  // namespace konvero::pack
