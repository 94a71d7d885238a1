// The rejoin tokens a participant's program keeps: per meeting (the presenter's address and port)
// and participant name, the token the presenter's gateway gave its last login there. A program
// that was killed and is started again under the same name gives it back, and the gateway lets it
// take the place of the login it had instead of refusing the name while that login lasts.
//
// The file holds one "MEETING NAME TOKEN" line per entry (the name upper-cased, in hex), the
// newest last, at most kMaxEntries of them; it is readable by its owner only. A token is a secret
// that opens one login of one meeting, and is worth nothing once that login has ended.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace konvero::pack {

class RejoinTokens {
 public:
  static constexpr std::size_t kMaxEntries = 32;

  explicit RejoinTokens(std::filesystem::path file);
  // $XDG_STATE_HOME/konvero/rejoin_tokens (else under ~/.local/state).
  static std::filesystem::path DefaultFile();

  // The token kept for `name` in `meeting`; "" when there is none (or the file cannot be read).
  std::string Find(const std::string& meeting, const std::string& name) const;
  // Keeps `token` for `name` in `meeting`, as the newest entry; an empty token forgets the entry.
  // False when the file could not be written (a lost token costs only the wait for the old login
  // to lapse).
  bool Keep(const std::string& meeting, const std::string& name, const std::string& token);

 private:
  struct Entry {
    std::string meeting, name, token;  // name: upper-cased, in hex
  };
  std::vector<Entry> Read() const;
  void Write(const std::vector<Entry>& entries) const;

  std::filesystem::path file_;
};

}  // namespace konvero::pack
