/*
 * Hashes passwords with libsodium's Argon2id and checks them against stored text, preparing the
 * library before each use and turning away text of another form before libsodium parses it.
 */
#include "pack/password_hash.h"

#include <sodium.h>

#include <stdexcept>

#include "pack/file_cipher.h"

namespace konvero::pack {

std::string HashPassword(std::string_view password, const PasswordHashCost& cost) {
  EnsureSodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), cost.ops_limit, cost.mem_limit,
                            crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw std::runtime_error("Cannot hash the password (out of memory)");
  return out;
}

bool VerifyPassword(std::string_view stored_hash, std::string_view password) {
  EnsureSodium();
  // A text this long cannot be such a hash, since crypto_pwhash_STRBYTES counts the terminating
  // null too.
  if (!IsPasswordHash(stored_hash) || stored_hash.size() >= crypto_pwhash_STRBYTES) return false;
  std::string hash(stored_hash);  // needs a terminated string
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

bool IsPasswordHash(std::string_view stored) {
  return stored.starts_with("$argon2id$");
}

}  // namespace konvero::pack
