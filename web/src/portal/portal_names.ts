// The names the portal client and the gateway put on the wire.

export const kGatewayPath = "/$rdgate";
export const kPortalVersion = "3.70";

export const PortalName = {
  // remote functions
  login: "Login",
  reLogin: "ReLogin",
  logout: "Logout",
  host: "Host",
  control: "Control",
  put: "Put",
  get: "Get",
  // fields of the calls
  user: "user",
  password: "pwd",
  loginId: "id",
  // In "Login": the rejoin token of this participant's last login in the meeting; the answer of
  // a login that was let in carries the new login's token in the same field. A secret.
  rejoinToken: "RejoinToken",
  on: "on",
  tick: "x",
  putRows: "p",
  userName: "UserName",
  // the row compressions read besides zlib, comma-separated
  decodes: "Decodes",
  zstdDecode: "zstd",
  // rows of a "Put"
  dataRow: "d",
  toRow: "to",
  groupRow: "fn",
  subscribeRow: "s",
  unsubscribeRow: "u",
  leaveRow: "t",
  endGroupRow: "uf",
  rowUser: "user",
  // notices a "Get" brings
  isLoginNotice: "isLogin",
  onNotice: "on",
  offNotice: "off",
  groupNotice: "fn",
  userNotice: "user",
  userInfoNotice: "userinfo",
} as const;
