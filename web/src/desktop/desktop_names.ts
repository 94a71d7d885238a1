// The message set of a desktop session between the host and a viewer.

export const DesktopMessage = {
  desk: "desk", // viewer -> host: a bare "desk" asks for the desktop; host -> viewer: screen data
  hostParams: "hostparams",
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

// The texts a viewer shows.
export const SessionStatus = {
  connecting: "Connecting to Host. Please wait ...",
  waitingForHost: "Waiting for Host Data",
  loading: "Loading initial screen. Please wait ...",
  closedByHost: "Session closed by the Host.",
  terminated: "Session terminated.",
  loggedOut: "Logged out",
  noAccess: "No access to the remote desktop",
} as const;
