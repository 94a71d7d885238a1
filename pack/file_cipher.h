// The file cipher: enciphers a byte string under a key text.
//
// Body layout: 1 byte version (1), 16 bytes Argon2id salt, 24 bytes nonce,
// then the XSalsa20-Poly1305 secret box (16-byte tag + ciphertext). The key is
// derived from the key text with Argon2id, so a wrong key or any damaged
// byte is detected instead of decoding into garbage.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace konvero::pack {

class CipherError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string Encipher(std::string_view plain, std::string_view key_text);
// Raises CipherError for a wrong key, a damaged body or an unknown layout.
std::string Decipher(std::string_view body, std::string_view key_text);

// Bytes the body adds to the plain text.
size_t CipherOverhead();

// Makes sure libsodium is initialised; raises when it cannot be.
void EnsureSodium();

}  // namespace konvero::pack
