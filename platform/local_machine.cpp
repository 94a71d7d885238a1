/*
 * Asks the system for the machine's IPv4 addresses, its host name and the name of the user running
 * the process. Failures come back as empty results, not as exceptions.
 */
#include "platform/local_machine.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace konvero::platform {
namespace {

constexpr std::size_t kNameLimit = 256;

}  // namespace

std::vector<std::string> ListLocalAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  // Frees the whole list on every way out; the loop only borrows its nodes.
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
  std::vector<std::string> result;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so this is tested before the family.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (!inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) continue;
    if (std::find(result.begin(), result.end(), text) == result.end()) result.emplace_back(text);
  }
  return result;
}

std::string ProcessUserName() {
  // getpwuid_r: the plain getpwuid shares one static buffer between threads.
  long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 4096, '\0');
  passwd entry{};
  passwd* found = nullptr;
  int error = 0;
  // ERANGE means the buffer was too small. From 4096 bytes it doubles up to eight times, to 1 MiB,
  // where a last try is made.
  while ((error = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  std::string name;
  // A user without an entry gives error 0 with `found` null, so both are tested.
  if (error == 0 && found != nullptr && found->pw_name != nullptr) {
    name = found->pw_name;
  } else if (const char* user = std::getenv("USER")) {
    name = user;
  }
  return name.substr(0, kNameLimit);
}

std::string ComputerName() {
  // The extra zero byte keeps a name that fills the whole limit terminated.
  char host[kNameLimit + 1] = {};
  if (gethostname(host, kNameLimit) != 0) return {};
  return host;
}

}  // namespace konvero::platform
