// How a participant's session decides on the identity the presenter's gateway
// proves in each handshake. A meeting link names the identity, and nothing
// else is accepted. A bare address trusts the identity it meets first,
// remembers it for that address and port, and refuses another one afterwards
// unless the participant chose to accept exactly that one.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "pack/known_presenters.h"
#include "pack/meeting_link.h"

namespace konvero::app {

class PresenterIdentityCheck {
 public:
  enum class Verdict {
    kPending,       // no handshake checked yet
    kLinkMatches,   // the meeting link's identity, proven
    kLinkMismatch,  // not the meeting link's identity: refused
    kFirstMeeting,  // an address met for the first time: its identity is now remembered
    kKnown,         // the identity remembered for this address
    kReplaced,      // another identity than the remembered one, accepted on request
    kChanged,       // another identity than the remembered one: refused
    kNoIdentity,    // a gateway that proves no identity, at a bare address: refused
    kStoreFailed,   // the known presenters file cannot be read or written: refused
  };
  struct State {
    Verdict verdict = Verdict::kPending;
    std::string fingerprint;  // the one the gateway proved (empty when it proved none)
    std::string remembered;   // kChanged: the one remembered for this address
    std::string problem;      // why it was refused
  };

  PresenterIdentityCheck(pack::MeetingLink link, std::filesystem::path known_presenters_file);

  const pack::MeetingLink& link() const { return link_; }
  bool from_link() const { return !link_.fingerprint.empty(); }
  // "ADDRESS:PORT", as the known presenters file keys it.
  const std::string& address_key() const { return address_key_; }

  // Runs on a connection's thread for every handshake: empty to go on, or
  // why the gateway is refused.
  std::string Check(const std::string& fingerprint);
  // After a refused change at a bare address: the next handshake that proves
  // that same identity replaces the remembered one. False when there is no
  // such refusal to overrule (a meeting link's mismatch never is).
  bool AcceptChanged();
  State state() const;

 private:
  std::string CheckLink(const std::string& fingerprint);
  std::string CheckKnown(const std::string& fingerprint);

  const pack::MeetingLink link_;
  const std::string address_key_;
  pack::KnownPresenters known_;
  mutable std::mutex state_lock_;  // guards state_ and accepted_: both connections check
  State state_;
  std::string accepted_;  // the changed identity the participant chose to join anyway
};

}  // namespace konvero::app
