#include "portal/gateway/gateway_component.h"

#include <cctype>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "pack/http_server.h"
#include "pack/local_time.h"
#include "pack/remote_wire.h"
#include "portal/protocol/portal_log.h"

namespace konvero::portal::gateway {

namespace {

// Keeps the caller's session in the connection's Info for the length of a call.
class SessionInInfo {
 public:
  SessionInInfo(pack::ServerConnection& sender, bool keep)
      : sender_(sender), kept_(keep && sender.session()) {
    if (kept_) sender_.Info().Set("Session", sender_.session());
  }
  ~SessionInInfo() { sender_.Info().Clear("Session"); }
  SessionInInfo(const SessionInInfo&) = delete;
  SessionInInfo& operator=(const SessionInInfo&) = delete;

 private:
  pack::ServerConnection& sender_;
  bool kept_;
};

// The headers of every page the gateway serves to a browser (the web viewer's files and the
// status page): fetched again whenever they changed (their names carry no version, their tags
// do), loading nothing but their own origin's files, never framed, never sniffed as another type.
pack::HeaderList BrowserPageHeaders() {
  return {{"Cache-Control", "no-cache"},
          {"Content-Security-Policy", std::string(kWebViewerContentSecurityPolicy)},
          {"X-Content-Type-Options", "nosniff"},
          {"Referrer-Policy", "no-referrer"}};
}

// The Host header as the browser sent it, when it is a plain host name or address with an optional
// port: it goes into the page's link, so nothing else is taken.
bool IsPlainHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' ||
          c == ']'))
      return false;
  return true;
}

}  // namespace

GatewayComponent::GatewayComponent(pack::LogWriter* log, std::string default_info_key,
                                   platform::MainThreadDispatcher* dispatcher)
    : Gateway(log, std::move(default_info_key), dispatcher),
      server_link_(std::make_unique<pack::DualDataServerLink>()),
      rtc_gate_test_provider_(std::make_unique<pack::DataProvider>()),
      server_module_(std::make_unique<pack::ServerModule>()) {
  rtc_gate_test_provider_->on_check_request = [this](pack::ServerConnection& s) {
    if (IsStatusPage(s.request().file_name)) s.Accept();
  };
  rtc_gate_test_provider_->on_data_received = [this](pack::ServerConnection& s) {
    if (s.request().complete) WriteStatusPage(s);
  };
  server_module_->auto_sessions = true;
  server_module_->auto_sessions_live = 40;
  server_module_->encryption_key = 16;
  server_module_->force_encryption = true;
  server_module_->module_file_name = "/$rdgate";
  server_module_->on_session_close = [this](pack::Session& session) { SessionClosed(session); };
  server_module_->function_group = this;
}

GatewayComponent::~GatewayComponent() {
  StopListen();
  server_module_->function_group = nullptr;
  server_module_->SetLink(nullptr);
  rtc_gate_test_provider_->SetLink(nullptr);
  if (web_viewer_) web_viewer_->SetLink(nullptr);
  web_viewer_.reset();
  server_module_.reset();
  rtc_gate_test_provider_.reset();
  server_link_.reset();
}

bool GatewayComponent::Listen() {
  return server_ ? server_->Listen() : false;
}

void GatewayComponent::StopListen() {
  if (server_) server_->StopListen();
}

void GatewayComponent::BindToServer(pack::HttpServer* server) {
  if (server_ && server_->IsListening())
    throw std::runtime_error("The gateway must be disabled to change the GatewayGroupClass");
  server_ = server;
  // A connection whose requests carry a logged-in session (the presenter's
  // own desktop host's first of all) is the server's trusted kind: never
  // closed for room, not held to the limits of its address, and let into the
  // reserve kept for the participants. Its address says nothing of that: a
  // program on the presenter's computer is as much a stranger as any other.
  if (server)
    server->carries_login = [this](const boost::beast::http::fields& headers) {
      auto id = headers.find(pack::wire::kSessionHeader);
      if (id == headers.end()) return false;
      std::shared_ptr<pack::Session> session = server_module_->FindSession(std::string_view(id->value()));
      return session && SessionHoldsLogin(*session);
    };
  server_link_->SetServer(server);
  rtc_gate_test_provider_->SetLink(server_link_.get());
  server_module_->SetLink(server_link_.get());
  server_module_->function_group = this;
}

bool GatewayComponent::ServeWebViewer(std::span<const pack::StaticFile> files) {
  if (server_ && server_->IsListening())
    throw std::runtime_error("The gateway must be disabled to serve the web viewer");
  auto viewer = std::make_unique<pack::StaticFileProvider>(files, BrowserPageHeaders());
  if (!viewer->AddAlias("/", kWebViewerPagePath)) return false;
  if (web_viewer_) web_viewer_->SetLink(nullptr);
  web_viewer_ = std::move(viewer);
  web_viewer_->SetLink(server_link_.get());
  return true;
}

void GatewayComponent::WriteStatusPage(pack::ServerConnection& sender) {
  pack::HeaderList& headers = sender.response().headers;
  for (auto& header : BrowserPageHeaders()) headers.push_back(std::move(header));
  if (std::ifstream file{kStatusPageFile, std::ios::binary}) {
    std::ostringstream text;
    text << file.rdbuf();
    sender.Write(text.str());
    return;
  }
  sender.Write("<HTML><BODY>");
  sender.Write("Portal Gateway is now ready to be used.");
  sender.Write("<BR><BR>");
  // The meeting link as this browser reaches the gateway, when it proves an identity.
  std::string link;
  if (const auto& identity = server_module_->identity; identity && IsPlainHost(sender.request().host))
    link = "http://" + sender.request().host + "/#k=" + identity->Fingerprint();
  if (!link.empty()) sender.Write("Meeting link: <a href=\"" + link + "\">" + link + "</a><BR><BR>");
  if (ServesWebViewer())
    sender.Write("Participants join in a web browser, with nothing to install: they open the meeting link. ");
  sender.Write(
      "With Konvero they press \"Join\" and paste the meeting link, or run konvero join NAME LINK (a window) "
      "or konvero view NAME LINK.");
  sender.Write("</BODY></HTML>");
}

bool GatewayComponent::CallFunction(pack::ServerConnection& sender, pack::FunctionCall& param,
                                    pack::Value& result) {
  const std::string& name = param.FunctionName();
  pack::Session* session = sender.session();
  if (session && pack::SameName(name, "Login")) {
    for (const auto& f : param.Fields())
      if (!pack::SameName(f.name, "pwd"))
        session->SetText(f.name, f.value.IsSimple() ? f.value.AsText() : std::string());
    session->SetText("LoginTime", pack::LocalTimeText("%d/%m/%Y %H:%M:%S"));
  }
  SessionInInfo keep(
      sender, pack::SameName(name, "Put") || pack::SameName(name, "Login") || pack::SameName(name, "Logout"));
  if (portal_log) portal_log->WriteLog(&sender, std::string(), param, nullptr, true);
  bool found = Gateway::CallFunction(sender, param, result);
  if (portal_log) portal_log->WriteLog(&sender, std::string(), param, &result, false);
  return found;
}

void GatewayComponent::SetName(std::string name) {
  provider_name_ = name + "_ServerProvider";
  module_name_ = name + "_ServerModule";
  internal_provider_name_ = name + "_InternalProvider";
  Gateway::SetName(std::move(name));
}

}  // namespace konvero::portal::gateway
