/*
 * Decides at each handshake whether the fingerprint a gateway proved is acceptable, and returns an
 * empty string to go on or the reason for refusing. When the meeting link carries a fingerprint,
 * only equality with it counts; for a bare address the known presenters store decides. The outcome
 * is kept in state_ for state() to report. A kChanged refusal can be overruled with AcceptChanged,
 * which only notes the fingerprint: the next Check carries that consent to the store.
 */
#include "app/presenter_identity_check.h"

#include <exception>

#include "pack/client_module.h"

namespace konvero::app {

// address_key_ is computed from the member link_, since the parameter has been moved from by then;
// link_ must stay declared before address_key_.
PresenterIdentityCheck::PresenterIdentityCheck(pack::MeetingLink link,
                                               std::filesystem::path known_presenters_file)
    : link_(std::move(link)),
      address_key_(pack::PresenterAddressKey(link_)),
      known_(std::move(known_presenters_file)) {}

std::string PresenterIdentityCheck::Check(const std::string& fingerprint) {
  return from_link() ? CheckLink(fingerprint) : CheckKnown(fingerprint);
}

std::string PresenterIdentityCheck::CheckLink(const std::string& fingerprint) {
  const bool matches = !fingerprint.empty() && fingerprint == link_.fingerprint;
  std::lock_guard lock(state_lock_);
  state_ = {matches ? Verdict::kLinkMatches : Verdict::kLinkMismatch,
            fingerprint,
            {},
            matches ? std::string() : std::string(pack::kWrongPresenterMessage)};
  return state_.problem;
}

std::string PresenterIdentityCheck::CheckKnown(const std::string& fingerprint) {
  State next{Verdict::kPending, fingerprint, {}, {}};
  if (fingerprint.empty()) {
    next.verdict = Verdict::kNoIdentity;
    next.problem = "The presenter at " + address_key_ +
                   " proves no identity, so nobody can tell it from someone intercepting this connection. "
                   "Ask the presenter for the meeting link (http://...#k=...).";
  } else {
    // The lock is released again before the store is used, so callers of state() do not wait for
    // file access. Consent counts only for the very fingerprint that was accepted.
    bool accept_changed;
    {
      std::lock_guard lock(state_lock_);
      accept_changed = !accepted_.empty() && accepted_ == fingerprint;
    }
    try {
      // Looked up ahead of Check, so that a kChanged result can name the identity held before it.
      const std::optional<std::string> before = known_.Find(address_key_);
      switch (known_.Check(address_key_, fingerprint, accept_changed)) {
        case pack::KnownPresenters::Verdict::kNew:
          next.verdict = Verdict::kFirstMeeting;
          break;
        case pack::KnownPresenters::Verdict::kMatches:
          next.verdict = Verdict::kKnown;
          break;
        case pack::KnownPresenters::Verdict::kReplaced:
          next.verdict = Verdict::kReplaced;
          break;
        case pack::KnownPresenters::Verdict::kChanged:
          next.verdict = Verdict::kChanged;
          next.remembered = before.value_or("");
          next.problem = std::string(pack::kIdentityMismatchMessage);
          break;
      }
    } catch (const std::exception& e) {
      next.verdict = Verdict::kStoreFailed;
      next.problem = e.what();
    }
  }
  std::lock_guard lock(state_lock_);
  // Both connections check each session: the second sees what the first
  // remembered, which must not hide that this was a first meeting.
  const bool said_more = (state_.verdict == Verdict::kFirstMeeting || state_.verdict == Verdict::kReplaced) &&
                         next.verdict == Verdict::kKnown && state_.fingerprint == fingerprint;
  // Example: the first connection stores kFirstMeeting for a fingerprint, the second gets kKnown
  // for the same one, and state_ stays kFirstMeeting.
  if (!said_more) state_ = next;
  return next.problem;
}

bool PresenterIdentityCheck::AcceptChanged() {
  std::lock_guard lock(state_lock_);
  if (from_link() || state_.verdict != Verdict::kChanged || state_.fingerprint.empty()) return false;
  accepted_ = state_.fingerprint;
  return true;
}

PresenterIdentityCheck::State PresenterIdentityCheck::state() const {
  std::lock_guard lock(state_lock_);
  return state_;
}

}  // namespace konvero::app
