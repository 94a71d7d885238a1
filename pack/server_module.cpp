#include "pack/server_module.h"

#include "pack/packed_form.h"
#include "pack/remote_wire.h"

namespace konvero {

void TRtcFunctionGroup::RegisterFunction(std::string_view name, TRtcFunctionHandler handler) {
  functions_[UpperName(name)] = std::move(handler);
}

const TRtcFunctionHandler* TRtcFunctionGroup::FindFunction(std::string_view name) const {
  auto it = functions_.find(UpperName(name));
  return it == functions_.end() ? nullptr : &it->second;
}

bool TRtcFunctionGroup::CallFunction(TRtcServerConnection& Sender, TRtcFunctionInfo& Param,
                                     TRtcValue& Result) {
  const TRtcFunctionHandler* handler = FindFunction(Param.FunctionName());
  if (!handler) return false;
  (*handler)(Sender, Param, Result);
  return true;
}

TRtcServerModule::~TRtcServerModule() { setServer(nullptr); }

bool TRtcServerModule::CheckRequest(TRtcServerConnection& Sender) {
  if (Sender.Request().FileName != ModuleFileName) return false;
  if (!ModuleHost.empty()) {
    std::string_view host = Sender.Request().Host;
    if (size_t colon = host.rfind(':'); colon != std::string_view::npos && host.find(']') == std::string_view::npos)
      host = host.substr(0, colon);
    if (!SameName(host, ModuleHost)) return false;
  }
  Sender.Accept();
  return true;
}

std::string TRtcServerModule::PeerKey(const TRtcServerConnection& Sender) const {
  switch (AutoSessionsLock) {
    case TRtcSessionLockType::sesNoLock:
      return {};
    case TRtcSessionLockType::sesIPLock:
      return Sender.PeerAddr();
    case TRtcSessionLockType::sesFwdLock:
      return Sender.PeerAddr() + '\n' + std::string(Sender.Request().Header(wire::kForwardedForHeader));
  }
  return {};
}

void TRtcServerModule::Refuse(TRtcServerConnection& Sender, unsigned status, std::string_view crypt,
                              std::string body) {
  TRtcResponse& response = Sender.Response();
  response.StatusCode = status;
  response.ContentType = "text/plain";
  if (!crypt.empty()) response.Headers.emplace_back(wire::kCryptHeader, crypt);
  response.Body = std::move(body);
}

TRtcServerModule::SessionPtr TRtcServerModule::FindOrOpenSession(TRtcServerConnection& Sender,
                                                                 bool& refused) {
  refused = false;
  std::string_view id = Sender.Request().Header(wire::kSessionHeader);
  if (!id.empty()) {
    SessionPtr session = sessions_.Enter(id, PeerKey(Sender),
                                         AutoSessionsLock != TRtcSessionLockType::sesNoLock);
    refused = !session;
    return session;
  }
  if (!AutoSessions) return nullptr;
  if (sessions_.Count() >= MaxSessions) {
    refused = true;
    return nullptr;
  }
  SessionPtr session = sessions_.Open(PeerKey(Sender), AutoSessionsLive);
  if (OnSessionOpen) OnSessionOpen(*session);
  return session;
}

void TRtcServerModule::Handshake(TRtcServerConnection& Sender) {
  TRtcResponse& response = Sender.Response();
  response.ContentType = std::string(wire::kContentType);
  if (EncryptionKey <= 0 || !AutoSessions) {
    response.Headers.emplace_back(wire::kCryptHeader, wire::kCryptNone);
    response.Body = Pack(TRtcValue::Null());
    return;
  }
  wire::KeyPair own;
  auto channel = wire::SealedChannel::Establish(wire::ChannelSide::Server, own,
                                                Sender.Request().Header(wire::kKeyHeader), SecureKey);
  if (!channel) return Refuse(Sender, 400, {}, "Bad key");
  if (sessions_.Count() >= MaxSessions) return Refuse(Sender, 503, {}, "Too many sessions");
  SessionPtr session = sessions_.Open(PeerKey(Sender), AutoSessionsLive);
  if (OnSessionOpen) OnSessionOpen(*session);
  {
    std::lock_guard lock(session->recordLock());
    session->setChannel(std::move(*channel));
  }
  response.Headers.emplace_back(wire::kKeyHeader, own.PublicKeyHex());
  response.Headers.emplace_back(wire::kSessionHeader, session->ID());
  response.Body = Pack(TRtcValue::Null());
  EndUse(session);
}

void TRtcServerModule::DataReceived(TRtcServerConnection& Sender) {
  if (OnRequestAccepted) OnRequestAccepted(Sender);
  if (Sender.Request().Method != "POST") {
    Refuse(Sender, 405, {}, "Method Not Allowed");
    Sender.Response().Headers.emplace_back("Allow", "POST");
    return;
  }
  if (!Sender.Request().Header(wire::kKeyHeader).empty()) return Handshake(Sender);

  bool refused = false;
  SessionPtr session = FindOrOpenSession(Sender, refused);
  if (refused) return Refuse(Sender, wire::kStatusUnknownSession, {}, "Unknown session");
  bool encryptionForced = ForceEncryption && EncryptionKey > 0;

  std::unique_lock<std::mutex> recordLock;
  std::string_view content = Sender.Request().Content;
  std::optional<std::string> opened;
  if (session) {
    recordLock = std::unique_lock(session->recordLock());
    if (wire::SealedChannel* channel = session->Channel()) {
      opened = channel->Open(content);
      if (!opened) {
        recordLock.unlock();
        EndUse(session);
        return Refuse(Sender, wire::kStatusCryptRefused, wire::kCryptWrongKey, "Wrong key");
      }
      content = *opened;
    }
  }
  if (encryptionForced && !opened) {
    if (recordLock) recordLock.unlock();
    if (session) EndUse(session);
    return Refuse(Sender, wire::kStatusCryptRefused, wire::kCryptRequired, "Encryption required");
  }

  TRtcFunctionInfo param;
  std::string unreadable;
  try {
    param = UnpackFunction(content);
  } catch (const std::exception& e) {
    unreadable = e.what();
  }
  if (!unreadable.empty()) {
    const TRtcFunctionHandler raiser = [&unreadable](TRtcServerConnection&, TRtcFunctionInfo&, TRtcValue& Result) {
      Result = TRtcValue::Exception("Invalid call: " + unreadable);
    };
    Execute(Sender, session, recordLock, param, &raiser, nullptr);
  } else {
    Execute(Sender, session, recordLock, param, nullptr, nullptr);
  }
  if (OnResponseDone && !Sender.isHeld()) OnResponseDone(Sender);
}

void TRtcServerModule::Execute(TRtcServerConnection& Sender, const SessionPtr& session,
                               std::unique_lock<std::mutex>& recordLock, TRtcFunctionInfo& param,
                               const TRtcFunctionHandler* handler, HeldAnswer* held) {
  TRtcValue result;
  Sender.setSession(session.get());
  try {
    if (handler) {
      (*handler)(Sender, param, result);
    } else if (!FunctionGroup || !FunctionGroup->CallFunction(Sender, param, result)) {
      result = TRtcValue::Exception("Function \"" + param.FunctionName() + "\" not found.");
    }
  } catch (const std::exception& e) {
    result = TRtcValue::Exception(e.what());
  } catch (...) {
    result = TRtcValue::Exception("Unknown error");
  }
  Sender.setSession(nullptr);

  if (auto posted = Sender.takePostedCall()) {
    // The session stays in use while its call is parked.
    HeldAnswer answer = held ? std::move(*held) : Sender.HoldResponse();
    {
      std::lock_guard lock(parkedLock_);
      parked_.emplace(posted.get(), posted);
    }
    if (recordLock) recordLock.unlock();
    posted->Park({this, Sender.shared_from_this(), session, std::move(answer)});
    return;
  }

  TRtcResponse response;
  response.ContentType = std::string(wire::kContentType);
  PackInto(result, response.Body);
  if (session) {
    response.Headers.emplace_back(wire::kSessionHeader, session->ID());
    if (wire::SealedChannel* channel = session->Channel()) {
      response.Body = channel->Seal(response.Body);
      response.Headers.emplace_back(wire::kCryptHeader, wire::kCryptSealed);
    }
  }
  if (recordLock) recordLock.unlock();
  if (held)
    held->answer(std::move(response));
  else
    Sender.Response() = std::move(response);
  if (session) EndUse(session);
}

void TRtcServerModule::Rerun(const std::shared_ptr<TRtcDelayedCall>& call, TRtcDelayedCall::Parking parking) {
  Forget(call.get());
  std::unique_lock<std::mutex> recordLock;
  if (parking.session) recordLock = std::unique_lock(parking.session->recordLock());
  Execute(*parking.connection, parking.session, recordLock, call->params_, &call->handler_,
          &parking.answer);
}

void TRtcServerModule::EndUse(const SessionPtr& session) {
  if (SessionPtr closed = sessions_.Release(session)) NotifyClosed(closed);
}

void TRtcServerModule::NotifyClosed(const SessionPtr& session) {
  if (!OnSessionClose) return;
  std::lock_guard lock(session->recordLock());
  try {
    OnSessionClose(*session);
  } catch (...) {
    // A failing close notification must not stop the sweep.
  }
}

void TRtcServerModule::Sweep() {
  for (const SessionPtr& session : sessions_.TakeExpired(TRtcSession::Clock::now()))
    NotifyClosed(session);
}

void TRtcServerModule::ArmSweep() {
  sweepTimer_->expires_after(std::chrono::milliseconds(std::max(10, SessionSweepIntervalMs)));
  sweepTimer_->async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    Sweep();
    ArmSweep();
  });
}

void TRtcServerModule::ServerStarted(boost::asio::io_context& io) {
  sweepTimer_ = std::make_unique<boost::asio::steady_timer>(io);
  ArmSweep();
}

void TRtcServerModule::ServerStopped() {
  sweepTimer_.reset();
  std::unordered_map<TRtcDelayedCall*, std::shared_ptr<TRtcDelayedCall>> parked;
  {
    std::lock_guard lock(parkedLock_);
    parked.swap(parked_);
  }
  for (auto& [raw, call] : parked) {
    SessionPtr session;
    {
      std::lock_guard lock(call->stateLock_);
      if (call->parking_) session = call->parking_->session;
    }
    call->Abandon();
    if (session) EndUse(session);
  }
}

size_t TRtcServerModule::ParkedCallCount() const {
  std::lock_guard lock(parkedLock_);
  return parked_.size();
}

void TRtcServerModule::Forget(TRtcDelayedCall* call) {
  std::lock_guard lock(parkedLock_);
  parked_.erase(call);
}

}  // namespace konvero
