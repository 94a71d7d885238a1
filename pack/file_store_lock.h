// An exclusive lock on FILE.lock, held across one read and rewrite of a small store file, so that
// two programs using the store at once neither lose an entry nor read a file that is being
// replaced.
#pragma once

#include <filesystem>

namespace konvero::pack {

class FileStoreLock {
 public:
  // Creates the store's folder when missing. Throws std::runtime_error when the lock cannot be had.
  explicit FileStoreLock(const std::filesystem::path& store);
  ~FileStoreLock();  // closing releases the lock
  FileStoreLock(const FileStoreLock&) = delete;
  FileStoreLock& operator=(const FileStoreLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace konvero::pack
