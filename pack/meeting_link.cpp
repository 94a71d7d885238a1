/*
 * Builds meeting links and takes them apart again. The parser works from the outside in: it strips
 * spaces, scheme, fragment and path from `rest` in that order, then splits what is left into host
 * and port. The first failure sets `error` and returns nullopt. Formatting and the known
 * presenters key share one bracket rule, so a host is held without brackets and gets them only in
 * text.
 */
#include "pack/meeting_link.h"

#include <charconv>

#include "pack/identity_key.h"

namespace konvero::pack {
namespace {

// A colon marks an IPv6 address, whose own colons would run into the one before the port: "::1"
// with port 8080 becomes "[::1]:8080".
bool NeedsBrackets(const std::string& host) {
  return host.find(':') != std::string::npos;
}

}  // namespace

std::string FormatMeetingLink(const std::string& host, int port, const std::string& fingerprint) {
  std::string address = NeedsBrackets(host) ? "[" + host + "]" : host;
  return "http://" + address + ":" + std::to_string(port) + "/#k=" + fingerprint;
}

std::string PresenterAddressKey(const MeetingLink& link) {
  std::string address = NeedsBrackets(link.host) ? "[" + link.host + "]" : link.host;
  return address + ":" + std::to_string(link.port);
}

std::optional<MeetingLink> ParseMeetingLink(std::string_view text, int default_port, std::string& error) {
  MeetingLink link;
  link.port = default_port;
  std::string_view rest = text;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  bool is_link = false;
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    if (rest.substr(0, scheme) != "http" && rest.substr(0, scheme) != "HTTP") {
      error = "Only http:// meeting links are understood";
      return std::nullopt;
    }
    rest.remove_prefix(scheme + 3);
    is_link = true;
  }
  std::string_view fragment;
  // Cut off before the search for '/', so that a slash inside the fragment is not taken for a
  // path.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    if (!is_link) {
      error = "Not an address: " + std::string(text);
      return std::nullopt;
    }
    // The path of a link is ignored; a bare address with a slash was refused above.
    rest = rest.substr(0, slash);
  }
  std::string_view port_text;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      error = "Unclosed [ in the address";
      return std::nullopt;
    }
    link.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        error = "Not an address: " + std::string(text);
        return std::nullopt;
      }
      port_text = after.substr(1);
    }
  } else if (size_t colon = rest.find(':'); colon != std::string_view::npos && rest.rfind(':') == colon) {
    // Reached only with exactly one colon: "host:8080" gives "host" and "8080".
    link.host = std::string(rest.substr(0, colon));
    port_text = rest.substr(colon + 1);
  } else {
    link.host = std::string(rest);  // a bare IPv6 address has several colons and no port
  }
  if (link.host.empty()) {
    error = "No address in " + std::string(text);
    return std::nullopt;
  }
  // The second condition catches a colon with nothing after it: "host:" goes on to fail as an
  // empty port. A bare "fe80::" also ends in a colon, but there the host equals `rest`, so the
  // default port stays.
  if (!port_text.empty() || (link.host != std::string(rest) && rest.back() == ':')) {
    int port = 0;
    // The whole text must be consumed: "80x" stops at the x and is refused.
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 || port > 65535) {
      error = "Not a port: \"" + std::string(port_text) + "\"";
      return std::nullopt;
    }
    link.port = port;
  }
  if (!fragment.empty()) {
    if (fragment.substr(0, 2) != "k=") {
      error = "The link names no presenter identity (#k=...)";
      return std::nullopt;
    }
    auto fingerprint = NormalizeFingerprint(fragment.substr(2));
    if (!fingerprint) {
      error = "The link's presenter identity is damaged: check that it was copied whole";
      return std::nullopt;
    }
    link.fingerprint = *fingerprint;
  }
  return link;
}

}  // namespace konvero::pack
