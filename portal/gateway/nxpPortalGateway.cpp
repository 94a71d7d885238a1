/*
 * Joins the function group, a server module and a status page provider to one HTTP server, and
 * wraps each remote call with session data and portal log entries. The constructor sets up the
 * parts and their handlers, BindToServer connects them to a server, and only then can Listen
 * succeed. The handlers hold a plain pointer to the gateway, so the destructor takes the parts off
 * before they are freed.
 */
#include "portal/gateway/nxpPortalGateway.h"

#include <ctime>
#include <fstream>
#include <sstream>

#include "pack/http_server.h"
#include "pack/local_time.h"
#include "portal/gateway/nxPortalBaseLog.h"

namespace konvero {

namespace {


// Keeps the caller's session in the connection's Info for the length of a call.
class SessionInInfo {
 public:
  // Without a session nothing is set, even when the call asks to keep one.
  SessionInInfo(TRtcServerConnection& sender, bool keep) : sender_(sender), kept_(keep && sender.Session()) {
    if (kept_) sender_.Info().Set("Session", sender_.Session());
  }
  // Runs on an exception too, so the session pointer does not stay in Info after the call.
  ~SessionInInfo() { sender_.Info().Clear("Session"); }
  SessionInInfo(const SessionInInfo&) = delete;
  SessionInInfo& operator=(const SessionInInfo&) = delete;

 private:
  TRtcServerConnection& sender_;
  bool kept_;
};

}  // namespace

TnxBasePortalGateway::TnxBasePortalGateway(LogWriter* log, std::string defaultInfoKey,
                                           MainThreadDispatcher* dispatcher)
    : TRtcPGateFunctionGroup(log, std::move(defaultInfoKey), dispatcher),
      fServerLink(std::make_unique<TRtcDualDataServerLink>()),
      fRtcGateTestProvider(std::make_unique<TRtcDataProvider>()),
      fServerModule(std::make_unique<TRtcServerModule>()) {
  fRtcGateTestProvider->OnCheckRequest = [this](TRtcServerConnection& s) {
    if (IsStatusPage(s.Request().FileName)) s.Accept();
  };
  fRtcGateTestProvider->OnDataReceived = [this](TRtcServerConnection& s) {
    // The test keeps the page from being written for a request that is only partly received.
    if (s.Request().Complete) WriteStatusPage(s);
  };
  fServerModule->AutoSessions = true;
  fServerModule->AutoSessionsLive = 40;
  fServerModule->EncryptionKey = 16;
  fServerModule->ForceEncryption = true;
  fServerModule->ModuleFileName = "/$rdgate";
  // smOnSessionClose() hands out this same event, so a handler assigned there takes the place of
  // this call.
  fServerModule->OnSessionClose = [this](TRtcSession& session) { SessionClosed(session); };
  fServerModule->FunctionGroup = this;
}

TnxBasePortalGateway::~TnxBasePortalGateway() {
  StopListen();
  // Order matters: the module first loses its way back to this object, then both parts leave the
  // link, and the link is freed last because they refer to it.
  fServerModule->FunctionGroup = nullptr;
  fServerModule->setLink(nullptr);
  fRtcGateTestProvider->setLink(nullptr);
  fServerModule.reset();
  fRtcGateTestProvider.reset();
  fServerLink.reset();
}

bool TnxBasePortalGateway::Listen() { return fServer ? fServer->Listen() : false; }

void TnxBasePortalGateway::StopListen() {
  if (fServer) fServer->StopListen();
}

void TnxBasePortalGateway::BindToServer(TRtcHttpServer* server) {
  // Moving the parts while the server listens is refused. Null is a valid argument and leaves the
  // gateway unbound, so Listen returns false.
  if (fServer && fServer->isListening())
    throw std::runtime_error("The gateway must be disabled to change the GatewayGroupClass");
  fServer = server;
  fServerLink->setServer(server);
  fRtcGateTestProvider->setLink(fServerLink.get());
  fServerModule->setLink(fServerLink.get());
  fServerModule->FunctionGroup = this;
}

void TnxBasePortalGateway::WriteStatusPage(TRtcServerConnection& Sender) {
  // Opened anew for each request, so a changed page shows without a restart.
  if (std::ifstream file{kStatusPageFile, std::ios::binary}) {
    std::ostringstream text;
    text << file.rdbuf();
    Sender.Write(text.str());
    return;
  }
  Sender.Write("<HTML><BODY>");
  Sender.Write("Portal Gateway is now ready to be used.");
  Sender.Write("<BR><BR>");
  Sender.Write("Participants join with Konvero: press \"Join Session\" and type this computer's address.");
  Sender.Write("</BODY></HTML>");
}

bool TnxBasePortalGateway::CallFunction(TRtcServerConnection& Sender, TRtcFunctionInfo& Param, TRtcValue& Result) {
  const std::string& name = Param.FunctionName();
  TRtcSession* session = Sender.Session();
  if (session && SameName(name, "Login")) {
    // The password is left out of the session, and a field that is not a simple value is stored as
    // empty text. This happens before the first log entry, which can then already name the user.
    for (const auto& f : Param.fields())
      if (!SameName(f.name, "pwd")) session->setText(f.name, f.value.isSimple() ? f.value.asText() : std::string());
    session->setText("LoginTime", LocalTimeText("%d/%m/%Y %H:%M:%S"));
  }
  // Must stay in scope until the second log entry is written, as that entry may draw on the
  // session too.
  SessionInInfo keep(Sender, SameName(name, "Put") || SameName(name, "Login") || SameName(name, "Logout"));
  if (PortalLog) PortalLog->WriteLog(&Sender, std::string(), Param, nullptr, true);
  // The qualified name runs the base version; a plain call would come back here. If it raises, no
  // "after" entry is written.
  bool found = TRtcPGateFunctionGroup::CallFunction(Sender, Param, Result);
  if (PortalLog) PortalLog->WriteLog(&Sender, std::string(), Param, &Result, false);
  return found;
}

void TnxBasePortalGateway::setName(std::string name) {
  // The part names are built first because the last line moves `name` away. "Gate" gives
  // "Gate_ServerModule".
  providerName_ = name + "_ServerProvider";
  moduleName_ = name + "_ServerModule";
  internalProviderName_ = name + "_InternalProvider";
  TRtcPGateFunctionGroup::setName(std::move(name));
}

}  // namespace konvero
