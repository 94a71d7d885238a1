// What a participant reads about the meeting, in the same words in the window and in
// `konvero view` (the browser page says the same): one text per cause, and one vocabulary
// (presenter, participant, meeting).
#pragma once

#include <string>

namespace konvero::app::meeting_text {

inline constexpr const char* kConnecting = "Connecting to the presenter. Please wait ...";
inline constexpr const char* kWaitingForPresenter = "Waiting for the presenter's screen ...";
// The presenter ended the meeting (or its program ended).
inline constexpr const char* kEnded = "The meeting has ended.";
// The presenter took this participant out of the meeting.
inline constexpr const char* kRemoved = "The presenter removed you from the meeting.";

// "Alice's screen", or "the presenter's screen" when the presenter sent no name.
inline std::string ScreenOf(const std::string& presenter_name) {
  return presenter_name.empty() ? std::string("the presenter's screen") : presenter_name + "'s screen";
}
inline std::string Loading(const std::string& presenter_name) {
  return "Loading " + ScreenOf(presenter_name) + ". Please wait ...";
}
inline std::string Showing(const std::string& presenter_name) {
  return "Showing " + ScreenOf(presenter_name);
}

}  // namespace konvero::app::meeting_text
