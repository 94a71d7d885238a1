/*
 * Joins a presentation as a viewer that cannot control it, and draws the screen into memory. The
 * portal client reports the presenter's login to HostSeen, which sends the desktop settings and
 * opens the desktop; BindUI then attaches the UI, and Data counts each screen update. Signals,
 * limits, errors and the presenter's departure all lead to Finish, which keeps the first result
 * and quits the loop. Once the loop has stopped, RunView calls Conclude to write the snapshot and
 * get the exit code.
 */
#include "app/ViewMode.h"

#include <QImage>
#include <QPainter>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/ConsoleEvents.h"
#include "app/UpdateTrace.h"
#include "desktop/viewer/rtcDesktopCanvas.h"
#include "desktop/viewer/rtcKeyboardMap.h"
#include "desktop/viewer/rtcX11KeyboardMap.h"
#include "desktop/viewer/rtcpDesktopControl.h"
#include "desktop/viewer/rtcpDesktopControlUI.h"
#include "pack/log_writer.h"
#include "platform/clipboard.h"
#include "platform/screen_source.h"
#include "platform/x11_display.h"
#include "platform/main_thread.h"
#include "portal/client/rtcPortalHttpCli.h"

namespace konvero {
namespace {

using namespace std::chrono_literals;
using namespace desktop;

// The value the presenter's window sets as the viewer's "ZentavoID".
constexpr const char* kZentavoID = "ZentavoQMR";

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Some limits share a low limit, the higher of the pair: 8 and 9 bit give 9, 4 and 6 bit give 6.
// 32 bit has no case of its own and takes the default.
TrdLowColorLimit LowColorLimitFor(TrdColorLimit colors) {
  switch (colors) {
    case rdColor8bit:
    case rdColor9bit: return rd_Color9bit;
    case rdColor16bit:
    case rdColor18bit: return rd_Color18bit;
    case rdColor4bit:
    case rdColor6bit: return rd_Color6bit;
    case rdColor12bit: return rd_Color12bit;
    case rdColor15bit: return rd_Color15bit;
    case rdColor21bit: return rd_Color21bit;
    default: return rd_ColorHigh;
  }
}

// Frames and bytes received, reported once a second.
struct Counters {
  long frames = 0, bytes = 0;
  // The totals at the last report; what has been added since then gives the rates.
  long framesReported = 0, bytesReported = 0;
  double reportedAt = MonotonicSeconds();
};

// The keyboard of the local X display when there is one; without a display, a United States
// keyboard from the table.
std::unique_ptr<KeyboardMap> LocalKeyboardMap() {
  // An empty DISPLAY counts as no display.
  if (const char* display = std::getenv("DISPLAY"); display && *display) {
    try {
      return std::make_unique<X11KeyboardMap>(platform::X11Display::Open(""));
    } catch (const platform::DisplayError&) {
      // fall through to the table
    }
  }
  return std::make_unique<TableKeyboardMap>();
}

// One viewer session: the portal client, the desktop control and its UI, with the session tab's
// login fields and desktop settings. Everything runs on the loop's thread.
class Viewer {
 public:
  // Sets options and callbacks; the connection starts in Start(). An unwritable trace file throws
  // from here, and RunView reports it.
  Viewer(EventLoopDispatcher& loop, LogWriter& log, const ViewOptions& options)
      : loop_(loop), options_(options), keyboard_(LocalKeyboardMap()), client_(&loop, &log),
        control_(clipboard_, *keyboard_) {
    if (!options.trace.empty()) trace_ = std::make_unique<UpdateTrace>(options.trace);
    client_.setMultiThreaded(true);
    client_.setGateAddr(options.address);
    client_.setGatePort(std::to_string(options.port));
    client_.setLoginUserName(options.name);
    client_.setUserNotify(true);
    client_.AutoSyncEvents = true;
    client_.setDataEncrypt(16);
    client_.setDataForceEncrypt(true);
    client_.RetryOtherCalls = 5;
    // The presenter's login sends IsHost; this one sends IsControl and the ID.
    client_.OnCustomLoginData = [](TRtcConnection&, TRtcValue& Data) {
      TRtcFunctionInfo& login = Data.asFunction();
      login.setText("IsControl", "true");
      login.setText("ZentavoID", kZentavoID);
    };
    client_.OnEventNotification =
        TPortalEventNotification(this, [](TRtcConnection*, bool, const std::string&, const std::string&,
                                          TRtcPModule*, const TRtcValue&, bool& callEvent) { callEvent = true; });
    client_.OnError = [this](TAbsPortalClient&, const std::string& m) { ClientFailed(m); };
    client_.OnFatalError = [this](TAbsPortalClient&, const std::string& m) { ClientFailed(m); };
    client_.OnLogIn = [this](TAbsPortalClient&) {
      loggedIn_ = true;
      Say("Waiting for Host Data");
    };
    client_.OnUserLoggedIn = [this](TAbsPortalClient&, const std::string& user) { HostSeen(user); };
    // Other users may log out as well; just the name stored by HostSeen ends the session.
    client_.OnUserLoggedOut = [this](TAbsPortalClient&, const std::string& user) {
      if (user == hostName_) Finish(kViewClosedByPresenter, "Session closed by the Host.");
    };

    control_.OnNewUI = [this](TRtcPDesktopControl&, const std::string& user) { BindUI(user); };
    // Notes whether this packet has screen data or just a cursor. Data() reads the flag
    // afterwards, and the trace takes its arrival time here, before decoding.
    control_.On_DesktopData = [this](TRtcPDesktopControl&, const std::string&, std::string_view screen,
                                     std::string_view cursor) {
      counters_.bytes += static_cast<long>(screen.size() + cursor.size());
      screenArrived_ = !screen.empty();
      if (trace_ && screenArrived_) trace_->Arrived(screen);
    };
    // Runs before the UI forgets its picture, so that a closed session still leaves its last one.
    control_.On_DesktopClose = [this](TRtcPDesktopControl&, const std::string&) {
      if (!options_.snapshot.empty() && ui_.HaveScreen()) lastPicture_ = Compose();
    };
    control_.setClient(&client_);

    ui_.OnOpen = [this](TRtcPDesktopControlUI&) {
      Say("Loading initial screen. Please wait ...");
      RequestHostParams();
    };
    ui_.OnData = [this](TRtcPDesktopControlUI&) { Data(); };
    ui_.OnClose = [this](TRtcPDesktopControlUI&) { Finish(kViewClosedByPresenter, "Session closed by the Host."); };
    ui_.OnError = [this](TRtcPDesktopControlUI&) { Finish(kViewFailed, "Session terminated."); };
  }

  // Takes the chain apart from its far end: the UI from the control, then the control from the
  // client, which stops last. Left to the members' own destruction, ui_ and trace_ would go before
  // client_, while its callbacks still use them.
  ~Viewer() {
    ui_.setActive(false);
    ui_.setModule(nullptr);
    client_.setActive(false);
    control_.setClient(nullptr);
    client_.Stop();
  }
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  void Start() {
    Say("Connecting to Host. Please wait ...");
    client_.setActive(true);
    // Seconds become whole milliseconds, so 2 gives 2000. The timer is not cancelled by a login;
    // it finds loggedIn_ set and does nothing.
    loop_.PostAfter(std::chrono::milliseconds(static_cast<long>(options_.connectTimeout * 1000)), [this] {
      if (!loggedIn_)
        Finish(kViewFailed, "cannot reach the presenter at " + options_.address + ":" + std::to_string(options_.port));
    });
    // This limit runs from Start(), not from the first picture, and counts as success.
    if (options_.seconds)
      loop_.PostAfter(std::chrono::milliseconds(static_cast<long>(*options_.seconds * 1000)),
                      [this] { Finish(0, {}); });
    if (options_.stats) ScheduleStats();
  }

  // Ends the session with this exit code; the first call wins.
  void Finish(int code, const std::string& message) {
    // One shutdown may raise several callbacks, such as the presenter's logout and the UI's close;
    // the later ones must not replace the code and message.
    if (finished_) return;
    finished_ = true;
    exitCode_ = code;
    message_ = message;
    loop_.Quit();
  }

  // Writes the snapshot (when asked for) and reports; returns the exit code.
  int Conclude() {
    // A loop that stopped without Finish counts as a success without a message.
    if (!finished_) Finish(0, {});
    if (!message_.empty()) std::fprintf(stderr, "konvero view: %s\n", message_.c_str());
    if (!options_.snapshot.empty()) {
      // A screen that is still there is newer than the picture kept at closing, so it replaces
      // that one.
      if (ui_.HaveScreen()) lastPicture_ = Compose();
      if (lastPicture_.isNull()) {
        std::fprintf(stderr, "konvero view: no picture received, %s not written\n", options_.snapshot.c_str());
        // A missing snapshot turns success into a failure, but an earlier nonzero code is kept
        // because it tells the first cause.
        return exitCode_ ? exitCode_ : kViewFailed;
      }
      if (!lastPicture_.save(QString::fromStdString(options_.snapshot), "PNG")) {
        std::fprintf(stderr, "konvero view: cannot write %s\n", options_.snapshot.c_str());
        return exitCode_ ? exitCode_ : kViewFailed;
      }
      Say("Snapshot written to " + options_.snapshot + " (" + std::to_string(lastPicture_.width()) + "x" +
          std::to_string(lastPicture_.height()) + ", " + std::to_string(counters_.frames) + " updates)");
    }
    if (options_.stats) ReportStats(true);
    std::fflush(stdout);
    return exitCode_;
  }

 private:
  // Serves both OnError and OnFatalError, so the first error of either kind ends the session
  // without another try.
  void ClientFailed(const std::string& message) {
    client_.Disconnect();
    Finish(kViewFailed, message);
  }

  // Groups the settings between ChgDesktop_Begin and ChgDesktop_End and sends them before Open, so
  // that the host is told what to send before the desktop is opened.
  void HostSeen(const std::string& user) {
    hostName_ = user;
    control_.Send_HideDesktop(user);
    const TrdColorLimit colors = rdColor16bit;
    control_.ChgDesktop_Begin();
    control_.ChgDesktop_ColorLimit(colors, user);
    // With the fixed 16 bit limit above this gives rd_Color18bit.
    control_.ChgDesktop_ColorLowLimit(LowColorLimitFor(colors), user);
    control_.ChgDesktop_FrameRate(rdFramesMax, user);
    control_.ChgDesktop_SendScreenInBlocks(rdBlocks3, user);
    control_.ChgDesktop_SendScreenRefineBlocks(rdBlocks1, user);
    control_.ChgDesktop_SendScreenSizeLimit(rdBlockAnySize, user);
    control_.ChgDesktop_SendScreenRefineDelay(1, user);
    control_.ChgDesktop_CaptureLayeredWindows(true, user);
    control_.ChgDesktop_End(user);
    control_.Open(user);
  }

  void BindUI(const std::string& user) {
    // The first user to open a UI keeps it; later calls find the module set and change nothing.
    if (ui_.Module()) return;
    ui_.setUserName(user);
    ui_.setModule(&control_);
    ui_.setMapKeys(false);
    ui_.setSmoothScale(true);
    ui_.setControlMode(rtcpNoControl);
  }

  // Called when the UI opens and again after the first picture. Without a module or a user name
  // there is nobody to ask, and it does nothing.
  void RequestHostParams() {
    const std::string host = ui_.UserName();
    if (ui_.Module() && !host.empty()) client_.SendToUser(nullptr, host, TRtcFunctionInfo("gethostparams"));
  }

  void Data() {
    if (!screenArrived_) return;  // a pointer move
    // Used up here, so that one packet counts as one frame at most.
    screenArrived_ = false;
    // Pairs with the Arrived call made for this packet in On_DesktopData.
    if (trace_) trace_->Applied();
    if (++counters_.frames == 1) {
      Say("Showing " + hostName_ + "'s screen (" + std::to_string(ui_.ScreenWidth()) + "x" +
          std::to_string(ui_.ScreenHeight()) + ")");
      RequestHostParams();
    }
    // The limit includes the current frame: with a limit of 1 the session ends at the first
    // picture.
    if (options_.frames && counters_.frames >= *options_.frames) Finish(0, {});
  }

  // The picture with the remote pointer, 1:1.
  QImage Compose() {
    // Callers check HaveScreen() first, as the picture takes its size from the screen.
    QImage picture(ui_.ScreenWidth(), ui_.ScreenHeight(), QImage::Format_RGB32);
    {
      // The inner block ends the painter before the picture is returned; a QImage should not be
      // copied or handed on while it is being painted.
      QPainter painter(&picture);
      TRtcPainterCanvas canvas(painter);
      ui_.DrawScreen(canvas, picture.width(), picture.height(), nullptr, true);
    }
    return picture;
  }

  void ScheduleStats() {
    // Each run books the next, and the chain ends once finished_ is set. The period is slightly
    // over a second, which is why ReportStats measures the real span.
    loop_.PostAfter(1s, [this] {
      if (finished_) return;
      ReportStats(false);
      ScheduleStats();
    });
  }

  void ReportStats(bool total) {
    Counters& c = counters_;
    const double now = MonotonicSeconds();
    // The floor of 1 ms avoids a division by zero when two reports come close together. With 30
    // frames and 512000 bytes in 2 s the line shows 15.0/s and 250.0 KB/s.
    const double span = std::max(now - c.reportedAt, 1e-3);
    char line[160];
    // The counts run from the start of the session, the rates from the previous report, in the
    // total line too.
    std::snprintf(line, sizeof line, "%s: frames %ld (%.1f/s), bytes %ld (%.1f KB/s)", total ? "total" : "stats",
                  c.frames, static_cast<double>(c.frames - c.framesReported) / span, c.bytes,
                  static_cast<double>(c.bytes - c.bytesReported) / span / 1024.0);
    Say(line);
    c.framesReported = c.frames;
    c.bytesReported = c.bytes;
    c.reportedAt = now;
  }

  EventLoopDispatcher& loop_;
  // A reference, so the caller's options must outlive the viewer.
  const ViewOptions& options_;
  // This and keyboard_ stand before control_, which is built from both; members are initialized in
  // the order of declaration.
  platform::MemoryClipboard clipboard_;
  std::unique_ptr<KeyboardMap> keyboard_;
  TRtcHttpPortalClient client_;
  TRtcPDesktopControl control_;
  TRtcPDesktopControlUI ui_;
  std::unique_ptr<UpdateTrace> trace_;
  QImage lastPicture_;  // the snapshot, once composed
  Counters counters_;
  std::string hostName_;
  bool loggedIn_ = false, screenArrived_ = false, finished_ = false;
  int exitCode_ = 0;
  std::string message_;
};

}  // namespace

int RunView(const ViewOptions& options) {
  EventLoopDispatcher loop;
  Viewer* viewer = nullptr;
  // Before any thread starts, so that every thread leaves the signals to it.
  ConsoleEvents console(loop, [&](int) {
    // A signal is a normal end with code 0.
    if (viewer) viewer->Finish(0, {});
    loop.Quit();
  });
  LogWriter log(options.logDir.empty() ? LogWriter::DefaultFolder() : std::filesystem::path(options.logDir));
  try {
    Viewer session(loop, log, options);
    viewer = &session;
    session.Start();
    loop.Run();
    // Cleared while the session still exists, so that the signal handler cannot reach a destroyed
    // viewer.
    viewer = nullptr;
    // The exit code is worked out before the session is destroyed, since the snapshot may need its
    // UI.
    return session.Conclude();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "konvero view: %s\n", e.what());
    return kViewFailed;
  }
}

}  // namespace konvero
