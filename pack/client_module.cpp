#include "pack/client_module.h"

#include "pack/packed_form.h"
#include "pack/remote_wire.h"

namespace konvero {

TRtcClientModule::~TRtcClientModule() {
  if (PendingCalls() == 0 || !Client) return;
  Client->SkipRequests();
  Client->Disconnect();
  WaitForCompletion(std::chrono::seconds(5));
}

TRtcValue& TRtcClientModule::Data() {
  std::lock_guard lock(dataLock_);
  return data_[std::this_thread::get_id()];
}

void TRtcClientModule::Call(TRtcResult& result) {
  TRtcValue data;
  {
    std::lock_guard lock(dataLock_);
    auto it = data_.find(std::this_thread::get_id());
    if (it != data_.end()) {
      data = std::move(it->second);
      data_.erase(it);
    }
  }
  if (!data.isType(ValueKind::Function)) throw ValueError("Data holds no function call");
  Call(result, std::move(data.asFunction()));
}

void TRtcClientModule::Call(TRtcResult& result, TRtcFunctionInfo call) {
  auto pending = std::make_shared<Pending>(Pending{Kind::Call, TRtcValue::FromFunction(std::move(call)), &result});
  {
    std::lock_guard lock(pendingLock_);
    ++pending_;
  }
  Submit(std::move(pending));
}

void TRtcClientModule::Submit(PendingPtr call) {
  // Held while queueing, so that a new session's handshake and login go
  // ahead of every call that was submitted after them.
  std::lock_guard state(stateLock_);
  if (!sessionStarted_ && sessionId_.empty()) {
    sessionStarted_ = true;
    size_t extra = (EncryptionKey > 0 ? 1 : 0) + (AutoLogin ? 1 : 0);
    {
      std::lock_guard lock(pendingLock_);
      pending_ += extra;
    }
    if (EncryptionKey > 0) {
      crypt_ = CryptState::Asking;
      Send(std::make_shared<Pending>(Pending{Kind::Handshake, {}, nullptr}), false);
    }
    if (AutoLogin) Send(std::make_shared<Pending>(Pending{Kind::Login, {}, nullptr}), false);
  }
  Send(std::move(call), false);
}

void TRtcClientModule::CallAndWait(TRtcResult& result, TRtcFunctionInfo call) {
  auto pending = std::make_shared<Pending>(Pending{Kind::Call, TRtcValue::FromFunction(std::move(call)), &result});
  {
    std::lock_guard lock(pendingLock_);
    ++pending_;
  }
  bool direct = false;
  {
    std::lock_guard state(stateLock_);
    bool newSession = !sessionStarted_ && sessionId_.empty();
    if (!newSession || (EncryptionKey <= 0 && !AutoLogin)) {
      // Nothing has to go ahead of this call (see Submit).
      sessionStarted_ = true;
      direct = true;
    }
  }
  if (direct) {
    ClientRequest request = MakeRequest(pending);
    if (!Client->RequestNow(request)) Client->Request(std::move(request));
  } else {
    Submit(pending);
  }
  std::unique_lock lock(pendingLock_);
  allDone_.wait(lock, [&] { return pending->finished; });
}

ClientRequest TRtcClientModule::MakeRequest(const PendingPtr& call) {
  ClientRequest request;
  request.FileName = ModuleFileName;
  request.Host = ModuleHost;
  request.OnBegin = [this, call](ClientRequest& r) { return Begin(call, r); };
  request.OnDone = [this, call](ClientResponse& r) { Done(call, r); };
  request.OnFailed = [this, call](TransportFailure f) { Failed(call, f); };
  return request;
}

void TRtcClientModule::Send(PendingPtr call, bool front) { Client->Request(MakeRequest(call), front); }

bool TRtcClientModule::Begin(const PendingPtr& call, ClientRequest& request) {
  Fire(OnBeginRequest);
  request.Headers.clear();
  request.Content.clear();
  request.Headers.emplace_back("Content-Type", wire::kContentType);
  if (call->kind == Kind::Handshake) {
    std::lock_guard lock(stateLock_);
    ownKey_ = std::make_unique<wire::KeyPair>();
    request.Headers.emplace_back(wire::kKeyHeader, ownKey_->PublicKeyHex());
    return true;
  }
  if (call->kind == Kind::Login && !call->data.isType(ValueKind::Function)) {
    if (OnLogin) OnLogin(*Client, call->data);
    if (!call->data.isType(ValueKind::Function)) {
      Finish(*call);  // nothing to log in with
      return false;
    }
  }
  std::string body = Pack(call->data.asFunction());
  {
    std::lock_guard lock(stateLock_);
    if (crypt_ != CryptState::Refused) {
      if (!sessionId_.empty()) request.Headers.emplace_back(wire::kSessionHeader, sessionId_);
      if (channel_) body = channel_->Seal(body);
      request.Content = std::move(body);
      return true;
    }
  }
  Abort(call);
  return false;
}

void TRtcClientModule::Done(const PendingPtr& call, ClientResponse& response) {
  std::string_view crypt = response.Header(wire::kCryptHeader);
  if (call->kind == Kind::Handshake) {
    bool refused = false, wrongKey = false;
    {
      std::lock_guard lock(stateLock_);
      std::optional<wire::SealedChannel> channel =
          response.StatusCode == 200 && crypt != wire::kCryptNone && ownKey_
              ? wire::SealedChannel::Establish(wire::ChannelSide::Client, *ownKey_,
                                               response.Header(wire::kKeyHeader), SecureKey)
              : std::optional<wire::SealedChannel>{};
      ownKey_.reset();
      if (channel) {
        channel_ = std::make_unique<wire::SealedChannel>(std::move(*channel));
        sessionId_ = std::string(response.Header(wire::kSessionHeader));
        crypt_ = CryptState::Sealed;
      } else {
        refused = ForceEncryption;
        wrongKey = response.StatusCode == 200 && crypt != wire::kCryptNone;
        crypt_ = refused ? CryptState::Refused : CryptState::Plain;
      }
    }
    if (response.StatusCode != 200) {
      if (OnResponseError) OnResponseError(*Client, static_cast<int>(response.StatusCode));
    } else if (crypt == wire::kCryptNone) {
      Fire(OnEncryptNotSupported);
    } else if (wrongKey) {
      Fire(OnEncryptWrongKey);
    }
    return Finish(*call);
  }

  if (response.StatusCode == wire::kStatusUnknownSession) {
    {
      std::lock_guard lock(stateLock_);
      sessionId_.clear();
      channel_.reset();
      sessionStarted_ = false;
      crypt_ = CryptState::Plain;
    }
    if (call->kind == Kind::Login) return Finish(*call);  // the call behind it starts a new session
    if (!call->retriedSession) {
      call->retriedSession = true;
      return Submit(call);
    }
    Fire(OnResponseReject);
    return Abort(call);
  }
  if (crypt == wire::kCryptRequired) {
    Fire(OnEncryptRequired);
    return Abort(call);
  }
  if (crypt == wire::kCryptWrongKey) {
    Fire(OnEncryptWrongKey);
    return Abort(call);
  }
  if (response.StatusCode != 200) {
    if (OnResponseError) OnResponseError(*Client, static_cast<int>(response.StatusCode));
    return Abort(call);
  }
  std::string body = std::move(response.Content);
  bool opened = true;
  {
    std::lock_guard lock(stateLock_);
    std::string_view id = response.Header(wire::kSessionHeader);
    if (AutoSessions && sessionId_.empty() && !id.empty()) sessionId_ = std::string(id);
    if (channel_) {
      auto plain = channel_->Open(body);
      opened = plain.has_value();
      if (opened) body = std::move(*plain);
    }
  }
  if (!opened) {
    Fire(OnEncryptWrongKey);
    return Abort(call);
  }
  TRtcValue result;
  try {
    result = Unpack(body);
  } catch (const std::exception&) {
    Fire(OnResponseReject);
    return Abort(call);
  }
  if (call->kind == Kind::Login) {
    if (OnLoginResult) OnLoginResult(*Client, call->data, result);
  } else if (call->result && call->result->OnReturn) {
    call->result->OnReturn(*Client, call->data, result);
  }
  Finish(*call);
}

void TRtcClientModule::Failed(const PendingPtr& call, TransportFailure failure) {
  bool transport = failure == TransportFailure::ConnectFailed || failure == TransportFailure::ConnectionLost;
  if (failure == TransportFailure::ConnectionLost) Fire(OnConnectLost);
  if (transport && call->reposts < AutoRepost) {
    ++call->reposts;
    return Send(call, true);
  }
  Abort(call);
}

void TRtcClientModule::Abort(const PendingPtr& call) {
  if (call->kind == Kind::Handshake) {
    std::lock_guard lock(stateLock_);
    sessionStarted_ = false;
    crypt_ = ForceEncryption ? CryptState::Refused : CryptState::Plain;
  }
  Fire(OnResponseAbort);
  if (call->kind == Kind::Call && call->result && call->result->RequestAborted) {
    TRtcValue none;
    call->result->RequestAborted(*Client, call->data, none);
  }
  Finish(*call);
}

void TRtcClientModule::Finish(Pending& call) {
  std::lock_guard lock(pendingLock_);
  if (pending_ > 0) --pending_;
  call.finished = true;
  allDone_.notify_all();
}

void TRtcClientModule::Fire(const NotifyEvent& event) {
  if (event && Client) event(*Client);
}

void TRtcClientModule::NewSession() {
  std::lock_guard lock(stateLock_);
  sessionId_.clear();
  channel_.reset();
  ownKey_.reset();
  sessionStarted_ = false;
  crypt_ = CryptState::Plain;
}

bool TRtcClientModule::WaitForCompletion(std::chrono::milliseconds timeout) {
  std::unique_lock lock(pendingLock_);
  return allDone_.wait_for(lock, timeout, [this] { return pending_ == 0; });
}

size_t TRtcClientModule::PendingCalls() const {
  std::lock_guard lock(pendingLock_);
  return pending_;
}

std::string TRtcClientModule::SessionID() const {
  std::lock_guard lock(stateLock_);
  return sessionId_;
}

}  // namespace konvero
