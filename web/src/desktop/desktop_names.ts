// The message set of a desktop session between the host and a viewer.

export const DesktopMessage = {
  desk: "desk", // viewer -> host: a bare "desk" asks for the desktop; host -> viewer: screen data
  hostParams: "hostparams",
  // host -> viewer, just before the host takes it out of its group: the presenter removed it.
  removed: "removed",
  getHostParams: "gethostparams",
  changeDesk: "chgdesk",
  key: "key",
} as const;

// The host's groups: admitted and waiting for the first picture, then viewing.
export const DesktopGroup = {
  waiting: "idesk",
  viewing: "desk",
} as const;

export const DeskParam = {
  init: "init",
  next: "next",
  cursor: "cur",
  special: "s",
} as const;

// Settings sent as their ordinals.
export const ColorLimit16bit = 1;
export const LowColorLimit18bit = 5; // the first pass's low colour that goes with 16-bit colour
export const FrameRateMax = 0;
export const ScreenBlocks1 = 0;
export const ScreenBlocks3 = 2;
export const ScreenLimitAnySize = 0;

export const kSpecialHideDesktop = "HDESK";

// The texts a viewer shows, in the desktop program's words.
export const SessionStatus = {
  connecting: "Connecting to the presenter. Please wait ...",
  waitingForHost: "Waiting for the presenter's screen ...",
  loading: "Loading the presenter's screen. Please wait ...",
  meetingEnded: "The meeting has ended.",
  removed: "The presenter removed you from the meeting.",
  wrongPresenter: "Could not join the meeting.",
  terminated: "Session terminated.",
  loggedOut: "Logged out",
  noAccess: "No access to the remote desktop",
} as const;
