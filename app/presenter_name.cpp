/*
 * Brings names from free text, the system's password entry and a participant's user infos into one
 * form: each result passes through CleanPresenterName, so the same character and length rules hold
 * for all three.
 */
#include "app/presenter_name.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "pack/value.h"

namespace konvero::app {

std::string CleanPresenterName(std::string_view text) {
  std::string kept;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length: 0xC3 shifted by 5 is 6, so 2 bytes; 0xE2 shifted by
    // 4 is 0xE, so 3.
    const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
    const std::string_view character = text.substr(i, length);
    i += length;
    if (length == 1 && (lead < 0x20 || lead == 0x7F)) continue;
    // Tested after control characters are skipped, so those do not use up the limit.
    if (characters == kMaxPresenterNameLength) break;
    kept += character;
    ++characters;
  }
  const std::size_t first = kept.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return kept.substr(first, kept.find_last_not_of(' ') - first + 1);
}

std::string OsUserFullName() {
  const long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
  const std::string_view comment = found->pw_gecos ? found->pw_gecos : "";
  // Without a comma, find returns npos and substr keeps the whole comment.
  const std::string full = CleanPresenterName(comment.substr(0, comment.find(',')));
  return full.empty() ? CleanPresenterName(found->pw_name ? found->pw_name : "") : full;
}

std::string PresenterNameFromInfos(const pack::Record& infos, const std::string& host) {
  if (infos.KindOf(host) != pack::ValueKind::kRecord) return {};
  return CleanPresenterName(infos[host].AsRecord().AsText(kRealNameInfo));
}

}  // namespace konvero::app
