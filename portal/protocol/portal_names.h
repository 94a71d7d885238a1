// The names the portal client and the gateway both put on the wire: the
// remote functions, the fields of their calls, the rows of a "Put" and the
// notices a "Get" brings. Names are matched without regard to case.
#pragma once

namespace konvero::portal {

// ---- remote functions of the gateway
inline constexpr char kLoginFunction[] = "Login";  // user, pwd, id, then the client's own fields
inline constexpr char kReLoginFunction[] = "ReLogin";
inline constexpr char kLogOutFunction[] = "LogOut";  // user, pwd
inline constexpr char kHostFunction[] = "Host";      // on: start or stop being a host
inline constexpr char kControlFunction[] = "Control";
inline constexpr char kUserGetFunction[] = "User.Get";  // the caller's stored record, without pwd
inline constexpr char kUserSetFunction[] = "User.Set";
inline constexpr char kUserAddFunction[] = "User.Add";
inline constexpr char kUserDelFunction[] = "User.Del";
inline constexpr char kChangePasswordFunction[] = "ChangePwd";  // UserName, OldPassword, NewPassword
inline constexpr char kPutFunction[] = "Put";                   // x: tick, p: data set of put rows
inline constexpr char kGetFunction[] = "Get";  // x: tick; answers sender -> array of messages

// ---- fields of the calls
inline constexpr char kUserField[] = "user";
inline constexpr char kPasswordField[] = "pwd";
inline constexpr char kLoginIdField[] = "id";
inline constexpr char kOnField[] = "on";
inline constexpr char kTickField[] = "x";
inline constexpr char kPutRowsField[] = "p";
// The single field of the old, unsupported form of "Put".
inline constexpr char kOldPutField[] = "put";
// In "Login" the client's own user name; in "ChangePwd" the user whose password changes.
inline constexpr char kUserNameField[] = "UserName";
inline constexpr char kOldPasswordField[] = "OldPassword";
inline constexpr char kNewPasswordField[] = "NewPassword";
// In "Login" the client's own address, "A.B.C.D,", or kNoAddress when it knows none.
inline constexpr char kAddressField[] = "IP";
inline constexpr char kNoAddress[] = "No. IP Address";
// In "Login" and "ReLogin": the compressions of data rows the client can read besides zlib,
// comma-separated ("zstd"). Older clients send no such field and get zlib rows only.
inline constexpr char kDecodesField[] = "Decodes";
inline constexpr char kZstdDecode[] = "zstd";
// The same field as the gateway lists it among a user's login details ("userinfo" of a notice):
// every login field is kept there as "info_" + its name.
inline constexpr char kDecodesInfo[] = "info_Decodes";
// In "Login": the rejoin token the gateway gave this participant's previous login in the same
// meeting (a program that was killed or lost its connection and comes back). A login of the same
// name that carries the token of the login that holds the name ends that login and takes its
// place at once; without it, the name stays refused while that login lasts. The answer of a
// login that was let in carries the token of the new login in the same field. A secret: never
// logged, never shown among a user's login details.
inline constexpr char kRejoinTokenField[] = "RejoinToken";

// ---- rows of a "Put"; each row is one of:
//   {d, to}    data for one user
//   {d, fn}    data for every member of the sender's group fn
//   {s, user}  the sender opens its group s to user
//   {u, user}  the sender closes its group u to user
//   {t, user}  the sender leaves user's group t
//   {uf}       the sender ends its group uf, as owner and as member
inline constexpr char kDataRow[] = "d";
inline constexpr char kToRow[] = "to";
inline constexpr char kGroupRow[] = "fn";
inline constexpr char kSubscribeRow[] = "s";
inline constexpr char kUnsubscribeRow[] = "u";
inline constexpr char kLeaveRow[] = "t";
inline constexpr char kEndGroupRow[] = "uf";
inline constexpr char kRowUser[] = "user";

// ---- notices the gateway queues for a user; each is one of:
//   true / false                         the sender started / stopped hosting for this control
//   {isLogin, on, control, userinfo?}    the same start, with the host's login details
//   {on | off, fn, user, userinfo?}      user joined / left group fn
//   {fullpicture, user}                  the receiver's dropped screen updates: send it a full picture
//   {fullpicture, catchup, user}         the receiver fell behind: send it a catch-up (the screen as
//                                        it is now where it changed since the receiver was last
//                                        brought up to date), or a full picture
inline constexpr char kIsLoginNotice[] = "isLogin";
inline constexpr char kOnNotice[] = "on";
inline constexpr char kOffNotice[] = "off";
inline constexpr char kControlNotice[] = "control";
inline constexpr char kGroupNotice[] = "fn";
inline constexpr char kUserNotice[] = "user";
inline constexpr char kUserInfoNotice[] = "userinfo";
inline constexpr char kFullPictureNotice[] = "fullpicture";
inline constexpr char kCatchUpNotice[] = "catchup";

// ---- a user's stored record
inline constexpr char kRestrictAccessSetting[] = "RestrictAccess";  // only AllowUsers may control
inline constexpr char kAllowUsersSetting[] = "AllowUsers";          // record: user -> true

}  // namespace konvero::portal
