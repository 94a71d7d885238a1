// The presenters a participant has met: one identity fingerprint per address
// and port, remembered on first use and checked on every later connection.
// The file holds one "ADDRESS:PORT FINGERPRINT" line per presenter.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace konvero::pack {

class KnownPresenters {
 public:
  enum class Verdict {
    kNew,       // not met before; now remembered
    kMatches,   // met before with this identity
    kChanged,   // met before with another identity; refused, not remembered
    kReplaced,  // met before with another identity; replaced on request
  };

  explicit KnownPresenters(std::filesystem::path file);
  // $XDG_CONFIG_HOME/konvero/known_presenters.
  static std::filesystem::path DefaultFile();

  // Checks `fingerprint` for "ADDRESS:PORT"; stores it when new (or when
  // changed and `accept_changed`). Throws std::runtime_error when the file
  // cannot be read or written.
  Verdict Check(const std::string& address_port, const std::string& fingerprint, bool accept_changed);
  std::optional<std::string> Find(const std::string& address_port) const;

 private:
  std::map<std::string, std::string> Read() const;
  void Write(const std::map<std::string, std::string>& entries) const;

  std::filesystem::path file_;
  mutable std::mutex file_lock_;  // guards reading and rewriting file_ within this program; a lock
                                  // file beside it does so between programs
};

}  // namespace konvero::pack
