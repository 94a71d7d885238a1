// The presenter's long-term identity: an Ed25519 key pair kept in a file,
// its fingerprint (base32 of the first 20 bytes of BLAKE2b of the public
// key, 32 characters) and a short code of 16 digits to read aloud.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace konvero::pack {

class IdentityKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using IdentityPublicKey = std::array<uint8_t, 32>;
using IdentitySignature = std::array<uint8_t, 64>;

inline constexpr size_t kFingerprintSize = 32;

// The 32-character base32 fingerprint of a public key.
std::string IdentityFingerprint(const IdentityPublicKey& public_key);
// The largest prime below 10^16: the short code's 16 digits are the fingerprint modulo it.
inline constexpr unsigned long long kShortCodePrime = 9999999999999937ULL;
// "1234 5678 9012 3456": the fingerprint's bytes read as one big-endian number, modulo
// kShortCodePrime, in four groups of digits. Any change of one character of the fingerprint
// changes it. nullopt for a malformed fingerprint.
std::optional<std::string> IdentityShortCode(std::string_view fingerprint);
// The fingerprint in its written form (upper case, no separators), or nullopt
// when `text` is not one: lower case, spaces and dashes are accepted.
std::optional<std::string> NormalizeFingerprint(std::string_view text);

bool VerifyIdentitySignature(const IdentityPublicKey& public_key, std::string_view message,
                             const IdentitySignature& signature);

// Receives what the owner of a key file should know (for the log and the console).
using IdentityKeyWarning = std::function<void(const std::string& text)>;

class IdentityKey {
 public:
  // A new random key pair that lives only in memory.
  static IdentityKey Generate();
  // Reads the key file, or creates it (mode 0600, written under a temporary
  // name and linked into place, so that a reader never sees half a key) when
  // there is none. A file that exists but does not hold a valid key throws
  // IdentityKeyError: it is never replaced by a new identity silently.
  static IdentityKey LoadOrCreate(const std::filesystem::path& file, const IdentityKeyWarning& warn = {});
  // Throws IdentityKeyError when the file is missing, not a valid key, or
  // owned by another user (who could read or replace it). A file that group
  // or others may read or write is tightened to mode 0600 and used, and
  // `warn` is told: its owner keeps the identity participants know, and
  // learns that the key may have been copied.
  static IdentityKey Load(const std::filesystem::path& file, const IdentityKeyWarning& warn = {});
  // $XDG_CONFIG_HOME/konvero/identity_key (or ~/.config/konvero/identity_key).
  static std::filesystem::path DefaultFile();

  IdentityKey(IdentityKey&& other) noexcept;
  IdentityKey& operator=(IdentityKey&&) = delete;
  IdentityKey(const IdentityKey&) = delete;
  ~IdentityKey();

  const IdentityPublicKey& PublicKey() const { return public_; }
  std::string Fingerprint() const { return IdentityFingerprint(public_); }
  IdentitySignature Sign(std::string_view message) const;

 private:
  IdentityKey() = default;

  IdentityPublicKey public_{};
  std::array<uint8_t, 64> secret_{};
};

// The folder of the user's Konvero settings: $XDG_CONFIG_HOME/konvero, or
// ~/.config/konvero when XDG_CONFIG_HOME is not set.
std::filesystem::path KonveroConfigFolder();

}  // namespace konvero::pack
