// The meeting link a presenter hands out: http://ADDRESS:PORT/#k=FINGERPRINT.
// The fingerprint after "#k=" is the identity a participant then insists on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace konvero::pack {

struct MeetingLink {
  std::string host;  // without brackets for an IPv6 address
  int port = 0;
  std::string fingerprint;  // normalized; empty for a bare address
};

// What a participant reads when the presenter reached is not the one its meeting link names.
inline constexpr std::string_view kWrongPresenterMessage =
    "This is not the presenter of the meeting link: the link may be out of date, or someone may be "
    "intercepting the connection. Ask the presenter for the meeting link again.";

std::string FormatMeetingLink(const std::string& host, int port, const std::string& fingerprint);
// A meeting link, or a bare address (HOST, HOST:PORT, [IPv6]:PORT) that takes
// `default_port` when it names none. nullopt, with `error` set, for a link
// that is not one (bad port, a "#k=" that is not a fingerprint, other scheme).
std::optional<MeetingLink> ParseMeetingLink(std::string_view text, int default_port, std::string& error);
// "HOST:PORT" as the known presenters file keys it.
std::string PresenterAddressKey(const MeetingLink& link);

}  // namespace konvero::pack
