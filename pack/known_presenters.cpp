/*
 * Keeps a text file that maps an address and port to a fingerprint, and decides from it whether a
 * presenter is new, unchanged or different. Check and Find take the mutex, then the FileStoreLock,
 * and hold both until they return, so that reading, deciding and writing form one step. Read and
 * Write lock nothing themselves and rely on that.
 */
#include "pack/known_presenters.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "pack/file_store_lock.h"
#include "pack/identity_key.h"

namespace konvero::pack {

KnownPresenters::KnownPresenters(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path KnownPresenters::DefaultFile() {
  return KonveroConfigFolder() / "known_presenters";
}

std::map<std::string, std::string> KnownPresenters::Read() const {
  std::map<std::string, std::string> entries;
  std::ifstream in(file_);
  if (!in) {
    // A missing file is an empty list. One that exists but cannot be opened throws: taken as
    // empty, it would make known presenters look new.
    std::error_code ec;
    if (std::filesystem::exists(file_, ec)) throw std::runtime_error("Cannot read " + file_.string());
    return entries;
  }
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string address, fingerprint;
    // Skipped lines are not kept in the map, so they disappear from the file at the next Write.
    if (!(fields >> address >> fingerprint) || address.front() == '#') continue;
    auto normal = NormalizeFingerprint(fingerprint);
    if (normal) entries[address] = *normal;  // a damaged line is skipped, never trusted
  }
  return entries;
}

void KnownPresenters::Write(const std::map<std::string, std::string>& entries) const {
  std::error_code ec;
  if (file_.has_parent_path()) std::filesystem::create_directories(file_.parent_path(), ec);
  // Written beside the target, so that the rename replaces the old list in one step; the process
  // id keeps two programs' temporary files apart.
  std::filesystem::path temporary = file_;
  temporary += ".new-" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::trunc);
    for (const auto& [address, fingerprint] : entries) out << address << ' ' << fingerprint << '\n';
    out.flush();
    if (!out) throw std::runtime_error("Cannot write " + temporary.string());
  }
  std::filesystem::rename(temporary, file_, ec);
  if (ec) {
    std::filesystem::remove(temporary, ec);
    throw std::runtime_error("Cannot write " + file_.string());
  }
}

std::optional<std::string> KnownPresenters::Find(const std::string& address_port) const {
  std::lock_guard lock(file_lock_);
  FileStoreLock store_lock(file_);
  auto entries = Read();
  auto it = entries.find(address_port);
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

KnownPresenters::Verdict KnownPresenters::Check(const std::string& address_port,
                                                const std::string& fingerprint, bool accept_changed) {
  std::lock_guard lock(file_lock_);
  FileStoreLock store_lock(file_);
  auto entries = Read();
  auto it = entries.find(address_port);
  // An exact comparison: Read yields normalized fingerprints, so the caller must pass a normalized
  // one too.
  if (it != entries.end() && it->second == fingerprint) return Verdict::kMatches;
  if (it != entries.end() && !accept_changed) return Verdict::kChanged;
  Verdict verdict = it == entries.end() ? Verdict::kNew : Verdict::kReplaced;
  entries[address_port] = fingerprint;
  Write(entries);
  return verdict;
}

}  // namespace konvero::pack
