/*
 * Takes a blocking flock on a file beside the store, named like it with .lock added, and leaves
 * that file in place on release.
 */
#include "pack/file_store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace konvero::pack {

FileStoreLock::FileStoreLock(const std::filesystem::path& store) {
  std::error_code ec;
  if (store.has_parent_path()) std::filesystem::create_directories(store.parent_path(), ec);
  std::filesystem::path lock_file = store;
  lock_file += ".lock";
  // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and holding the
  // lock on.
  fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::runtime_error("Cannot lock " + store.string());
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      throw std::runtime_error("Cannot lock " + store.string());
    }
  }
}

FileStoreLock::~FileStoreLock() {
  ::close(fd_);
}

}  // namespace konvero::pack
