/*
 * Keeps a small text file of tokens, looked up by meeting and name. Find and Keep both take the
 * file lock and read the whole file; Keep then replaces one entry and writes everything back
 * through a temporary file. Both turn the name into the same upper-cased hex key, so lookups
 * ignore case and a name with spaces still fills one field. Failures end as an empty token or
 * false.
 */
#include "pack/rejoin_tokens.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "pack/file_store_lock.h"
#include "pack/log_writer.h"
#include "pack/value.h"

namespace konvero::pack {

namespace {

std::string Hex(std::string_view bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Unsigned matters: 0xe9 prints as "e9", while a negative char would widen to "ffffffe9" and be
  // cut to "ff".
  for (unsigned char c : bytes) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", c);
    hex += pair;
  }
  return hex;
}

bool IsHex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// A meeting key is an address and port: printable, without spaces.
bool IsMeetingKey(std::string_view meeting) {
  return !meeting.empty() && std::all_of(meeting.begin(), meeting.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
}

}  // namespace

RejoinTokens::RejoinTokens(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path RejoinTokens::DefaultFile() {
  return LogWriter::DefaultFolder().parent_path() / "rejoin_tokens";
}

std::vector<RejoinTokens::Entry> RejoinTokens::Read() const {
  std::vector<Entry> entries;
  std::ifstream in(file_);
  std::string line;
  while (in && std::getline(in, line)) {
    std::istringstream fields(line);
    Entry e;
    // A damaged line is skipped.
    if (!(fields >> e.meeting >> e.name >> e.token) || !IsMeetingKey(e.meeting) || !IsHex(e.name) ||
        !IsHex(e.token))
      continue;
    entries.push_back(std::move(e));
  }
  return entries;
}

void RejoinTokens::Write(const std::vector<Entry>& entries) const {
  std::string text;
  for (const Entry& e : entries) text += e.meeting + ' ' + e.name + ' ' + e.token + '\n';
  std::filesystem::path temporary = file_;
  // Same folder as the target, so the rename can replace it in one step; the process id keeps two
  // programs off each other's temporary file.
  temporary += ".new-" + std::to_string(::getpid());
  // Readable by its owner only, from the start.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("Cannot write " + temporary.string());
  size_t written = 0;
  while (written < text.size()) {
    // A write may take only part of the text, so the loop goes on from where it stopped. Giving up
    // leaves `written` short, which the check below treats as failure.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // Synced before the rename, so that the final name does not come to stand for content that never
  // reached the disk.
  const bool ok = written == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  std::error_code ec;
  if (ok) std::filesystem::rename(temporary, file_, ec);
  if (!ok || ec) {
    std::filesystem::remove(temporary, ec);
    throw std::runtime_error("Cannot write " + file_.string());
  }
}

std::string RejoinTokens::Find(const std::string& meeting, const std::string& name) const {
  try {
    FileStoreLock lock(file_);
    const std::string key = Hex(UpperName(name));
    for (const Entry& e : Read())
      if (e.meeting == meeting && e.name == key) return e.token;
  } catch (const std::exception&) {
    // No token: the login waits for the old one to lapse, as without this store.
  }
  return {};
}

bool RejoinTokens::Keep(const std::string& meeting, const std::string& name, const std::string& token) {
  // A space or line break inside a field would split the line wrongly when read back.
  if (!IsMeetingKey(meeting) || (!token.empty() && !IsHex(token))) return false;
  try {
    FileStoreLock lock(file_);
    const std::string key = Hex(UpperName(name));
    std::vector<Entry> entries = Read();
    // Removing first leaves one entry per key and moves a renewed one to the end; with an empty
    // token the removal is all that happens.
    std::erase_if(entries, [&](const Entry& e) { return e.meeting == meeting && e.name == key; });
    if (!token.empty()) entries.push_back({meeting, key, token});
    // Drops from the front, the oldest: of 33 entries the first goes.
    if (entries.size() > kMaxEntries) entries.erase(entries.begin(), entries.end() - kMaxEntries);
    Write(entries);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace konvero::pack
