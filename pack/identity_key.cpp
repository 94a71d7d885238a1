/*
 * Keeps a presenter's Ed25519 identity in a file and derives from the public key the texts by
 * which people can compare it. LoadOrCreate is the usual way in: it hands an existing file to
 * Load, which checks owner, mode, tag and both keys, and otherwise generates a key and publishes
 * it under its final name in one step. The public key is hashed to a base32 fingerprint, and the
 * short code is computed from that fingerprint, not from the key. File failures are thrown as
 * IdentityKeyError, while malformed fingerprints give nullopt. Secret bytes are wiped from file
 * buffers and key objects after use.
 */
#include "pack/identity_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pack/file_cipher.h"

namespace konvero::pack {
namespace {

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// The file: this tag, then the 32-byte Ed25519 seed, then the public key.
constexpr std::string_view kFileTag = "konvero-identity-ed25519-v1\n";
// The tag has 28 bytes, so a valid file has exactly 92.
constexpr size_t kFileSize = kFileTag.size() + 32 + 32;

// Emits five bits at a time, highest first, without '=' padding. The single byte 0xFF gives 31
// ('7'), then its last three bits are filled up with zeros to 28 ('4'): "74". Bits shifted out at
// the top of the buffer were emitted before, so the overflow is harmless.
std::string Base32(const uint8_t* data, size_t size) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < size; ++i) {
    buffer = (buffer << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      out += kBase32Alphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kBase32Alphabet[(buffer << (5 - bits)) & 31];
  return out;
}

// The reverse of Base32 for a 20-byte digest, whose 160 bits fill 32 digits exactly, with no bits
// left over. Lower case and separators are refused here; NormalizeFingerprint removes them first.
std::optional<std::array<uint8_t, 20>> DecodeFingerprint(std::string_view fingerprint) {
  if (fingerprint.size() != kFingerprintSize) return std::nullopt;
  std::array<uint8_t, 20> out{};
  uint32_t buffer = 0;
  int bits = 0;
  size_t n = 0;
  for (char c : fingerprint) {
    size_t digit = kBase32Alphabet.find(c);
    if (digit == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | static_cast<uint32_t>(digit);
    bits += 5;
    if (bits >= 8) {
      // The cast drops higher bits that went out with earlier bytes. After two digits there are 10
      // bits: the upper 8 become a byte and 2 stay for the next.
      out[n++] = static_cast<uint8_t>(buffer >> (bits - 8));
      bits -= 8;
    }
  }
  return out;
}

// Reads the calling thread's errno, so call it before anything else can change that.
std::string ErrnoText() {
  return std::strerror(errno);
}

// Owns a file descriptor.
class FileHandle {
 public:
  // Accepts the negative result of a failed open; callers test get(), and the destructor then
  // closes nothing.
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// write() may take only part of the data, so the loop goes on from where it stopped. A signal's
// EINTR is retried, and a result of 0 counts as failure rather than looping forever.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The mask removes the file type bits, so a regular file's mode prints as "0644", for example.
std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Refuses a key file of another user; tightens one that group or others may
// read or write to 0600 and says so.
void CheckKeyFileAccess(int fd, const std::filesystem::path& file, const IdentityKeyWarning& warn) {
  // Asks about the open descriptor, not the path, so the answer concerns the very file that Load
  // reads even if the path is replaced meanwhile.
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    throw IdentityKeyError("Cannot read the identity key file " + file.string() + ": " + ErrnoText());
  if (info.st_uid != ::geteuid())
    throw IdentityKeyError(
        "The identity key file " + file.string() + " belongs to another user (uid " +
        std::to_string(info.st_uid) +
        "), who could read or replace this presenter's identity; it is not used. Use a key "
        "file of your own (move this one away to make a new identity)");
  // Mode 0640 leaves 040 here and goes on to be tightened; 0600 or 0400 leaves 0 and is accepted
  // silently.
  if ((info.st_mode & 077) == 0) return;
  const std::string was = ModeText(info.st_mode);
  std::string text;
  if (::fchmod(fd, 0600) == 0)
    text = "The identity key file " + file.string() + " could be read or written by other users (mode " +
           was + "); its mode is now 0600.";
  else
    text = "The identity key file " + file.string() + " can be read or written by other users (mode " + was +
           ") and could not be made private: " + ErrnoText() + ".";
  text +=
      " Anyone who copied it can pose as this presenter: if that may have happened, move it away to make "
      "a new identity.";
  // Without a callback the message is lost, but the mode was changed all the same. Loading
  // continues in either case.
  if (warn) warn(text);
}

}  // namespace

// A variable that is set but empty counts as unset. With neither available, the folder is relative
// to the current directory.
std::filesystem::path KonveroConfigFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return std::filesystem::path(xdg) / "konvero";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : ".") / ".config" / "konvero";
}

std::string IdentityFingerprint(const IdentityPublicKey& public_key) {
  EnsureSodium();
  std::array<uint8_t, 20> digest{};
  crypto_generichash(digest.data(), digest.size(), public_key.data(), public_key.size(), nullptr, 0);
  return Base32(digest.data(), digest.size());
}

// Drops spaces and dashes and raises a-z to upper case; any other character is kept so that
// decoding refuses it. The decoded bytes serve only as the check.
std::optional<std::string> NormalizeFingerprint(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '-') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  if (!DecodeFingerprint(out)) return std::nullopt;
  return out;
}

std::optional<std::string> IdentityShortCode(std::string_view fingerprint) {
  auto bytes = DecodeFingerprint(fingerprint);
  if (!bytes) return std::nullopt;
  // The 160-bit number modulo a prime: two fingerprints that differ in one character differ by
  // d * 32^k (0 < |d| < 32), which the prime does not divide, so their codes differ. The leading
  // digits alone would not see a change in the last characters.
  unsigned __int128 remainder = 0;
  // Reduces byte by byte, so the remainder stays below the prime: bytes 1 and 2 give 1, then 1 *
  // 256 + 2 = 258, each taken modulo the prime.
  for (uint8_t byte : *bytes) remainder = ((remainder << 8) | byte) % kShortCodePrime;
  char digits[17];
  // Leading zeros are kept so that four groups of four always exist: a remainder of 42 reads "0000
  // 0000 0000 0042".
  std::snprintf(digits, sizeof digits, "%016llu", static_cast<unsigned long long>(remainder));
  const std::string d(digits, 16);
  return d.substr(0, 4) + ' ' + d.substr(4, 4) + ' ' + d.substr(8, 4) + ' ' + d.substr(12, 4);
}

bool VerifyIdentitySignature(const IdentityPublicKey& public_key, std::string_view message,
                             const IdentitySignature& signature) {
  EnsureSodium();
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), public_key.data()) == 0;
}

IdentityKey IdentityKey::Generate() {
  EnsureSodium();
  IdentityKey key;
  crypto_sign_keypair(key.public_.data(), key.secret_.data());
  return key;
}

// Moving an array copies it, so the source's secret is wiped to leave one holder. The moved-from
// key must not sign any more.
IdentityKey::IdentityKey(IdentityKey&& other) noexcept : public_(other.public_), secret_(other.secret_) {
  sodium_memzero(other.secret_.data(), other.secret_.size());
}

IdentityKey::~IdentityKey() {
  sodium_memzero(secret_.data(), secret_.size());
}

IdentitySignature IdentityKey::Sign(std::string_view message) const {
  IdentitySignature signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret_.data());
  return signature;
}

std::filesystem::path IdentityKey::DefaultFile() {
  return KonveroConfigFolder() / "identity_key";
}

IdentityKey IdentityKey::Load(const std::filesystem::path& file, const IdentityKeyWarning& warn) {
  EnsureSodium();
  FileHandle fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    throw IdentityKeyError("Cannot read the identity key file " + file.string() + ": " + ErrnoText());
  CheckKeyFileAccess(fd.get(), file, warn);
  // One byte more than a valid file, so that a longer file is noticed by its size instead of being
  // read as if it ended there.
  std::array<uint8_t, kFileSize + 1> content{};
  size_t size = 0;
  while (size < content.size()) {
    ssize_t n = ::read(fd.get(), content.data() + size, content.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw IdentityKeyError("Cannot read the identity key file " + file.string() + ": " + ErrnoText());
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  IdentityKey key;
  bool valid = size == kFileSize && std::memcmp(content.data(), kFileTag.data(), kFileTag.size()) == 0;
  if (valid) {
    const uint8_t* seed = content.data() + kFileTag.size();
    crypto_sign_seed_keypair(key.public_.data(), key.secret_.data(), seed);
    // The public key is derived from the seed and must equal the stored copy, which reveals damage
    // to either half.
    valid = std::memcmp(key.public_.data(), seed + 32, 32) == 0;
  }
  sodium_memzero(content.data(), content.size());
  if (!valid)
    throw IdentityKeyError("The identity key file " + file.string() +
                           " is damaged or not a Konvero identity key; move it away to make a new identity "
                           "(participants will then see a changed identity)");
  return key;
}

IdentityKey IdentityKey::LoadOrCreate(const std::filesystem::path& file, const IdentityKeyWarning& warn) {
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) return Load(file, warn);
  // A bare file name has no parent, and there is no folder to create for it.
  if (file.has_parent_path()) {
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec)
      throw IdentityKeyError("Cannot create the folder " + file.parent_path().string() + ": " + ec.message());
  }
  IdentityKey key = Generate();
  std::array<uint8_t, kFileSize> content{};
  std::memcpy(content.data(), kFileTag.data(), kFileTag.size());
  // libsodium's secret key is the seed followed by the public key; only the seed is stored, and
  // Load rebuilds the rest from it.
  crypto_sign_ed25519_sk_to_seed(content.data() + kFileTag.size(), key.secret_.data());
  std::memcpy(content.data() + kFileTag.size() + 32, key.public_.data(), 32);

  std::filesystem::path temporary = file;
  // The unlink below clears a leftover of the same name, on which O_EXCL would fail.
  temporary += ".new-" + std::to_string(::getpid());
  ::unlink(temporary.c_str());
  bool written = false;
  {
    // The inner block closes the file before it is linked. fchmod sets exactly 0600 whatever the
    // umask took away, and fsync comes before the link so that the final name is not given to
    // unwritten content.
    FileHandle fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    written = fd.get() >= 0 && ::fchmod(fd.get(), 0600) == 0 &&
              WriteAll(fd.get(), content.data(), content.size()) && ::fsync(fd.get()) == 0;
  }
  sodium_memzero(content.data(), content.size());
  std::string reason = ErrnoText();
  if (!written) {
    ::unlink(temporary.c_str());
    throw IdentityKeyError("Cannot write the identity key file " + temporary.string() + ": " + reason);
  }
  // link() refuses to replace: when another process made the key meanwhile,
  // its key wins and is the one loaded.
  int linked = ::link(temporary.c_str(), file.c_str());
  // Saved because the unlink may overwrite errno. After a successful link that unlink removes only
  // the temporary name; the content stays under the final one.
  int link_errno = errno;
  ::unlink(temporary.c_str());
  if (linked != 0) {
    // The key generated here is discarded, and the other process's file passes the same checks as
    // any existing one.
    if (link_errno == EEXIST) return Load(file, warn);
    throw IdentityKeyError("Cannot create the identity key file " + file.string() + ": " +
                           std::strerror(link_errno));
  }
  return key;
}

}  // namespace konvero::pack
