/*
 * Sends remote function calls through an HttpClient and brings each answer back to its CallResult.
 * Submit queues a handshake and a login ahead of a session's first call where they are wanted, and
 * Begin packs and seals a request when its turn comes. Done or Failed takes the outcome, and
 * Finish ends the call, at once or after another send. state_lock_ covers the session and
 * pending_lock_ the open calls; events run with neither held, so that they may issue calls.
 */
#include "pack/client_module.h"

#include "pack/identity_key.h"
#include "pack/packed_form.h"
#include "pack/remote_wire.h"

namespace konvero::pack {

// The callbacks of queued requests hold a plain pointer to this module, so open calls are brought
// to an end first. The wait lasts until the count reaches zero, or five seconds at most.
ClientModule::~ClientModule() {
  if (PendingCalls() == 0 || !client) return;
  client->SkipRequests();
  client->Disconnect();
  WaitForCompletion(std::chrono::seconds(5));
}

// The map keeps its nodes in place, so the returned reference stays good while other threads add
// their entries, until this thread's Call(result) removes it.
Value& ClientModule::Data() {
  std::lock_guard lock(data_lock_);
  return data_[std::this_thread::get_id()];
}

void ClientModule::Call(CallResult& result) {
  Value data;
  {
    std::lock_guard lock(data_lock_);
    auto it = data_.find(std::this_thread::get_id());
    if (it != data_.end()) {
      data = std::move(it->second);
      data_.erase(it);
    }
  }
  if (!data.IsType(ValueKind::kFunction)) throw ValueError("Data holds no function call");
  Call(result, std::move(data.AsFunction()));
}

void ClientModule::Call(CallResult& result, FunctionCall call) {
  auto pending =
      std::make_shared<Pending>(Pending{Kind::kCall, Value::FromFunction(std::move(call)), &result});
  {
    std::lock_guard lock(pending_lock_);
    ++pending_;
  }
  Submit(std::move(pending));
}

void ClientModule::Submit(PendingPtr call) {
  // Held while queueing, so that a new session's handshake and login go
  // ahead of every call that was submitted after them.
  std::lock_guard state(state_lock_);
  // A call on its second try keeps its old epoch, so a NewSession in between still makes it stale.
  if (!call->retried_session) call->session_epoch = session_epoch_;
  if (!session_started_ && session_id_.empty()) {
    session_started_ = true;
    // The handshake and the login end in Finish like a call, so they are counted too: with
    // encryption_key 1 and auto_login on, a first call brings pending_ from 0 to 3.
    size_t extra = (WantsHandshake() ? 1 : 0) + (auto_login ? 1 : 0);
    {
      std::lock_guard lock(pending_lock_);
      pending_ += extra;
    }
    auto step = [this](Kind kind) {
      auto pending = std::make_shared<Pending>(Pending{kind, {}, nullptr});
      pending->session_epoch = session_epoch_;
      Send(std::move(pending), false);
    };
    if (WantsHandshake()) {
      crypt_ = CryptState::kAsking;
      step(Kind::kHandshake);
    }
    if (auto_login) step(Kind::kLogin);
  }
  Send(std::move(call), false);
}

void ClientModule::CallAndWait(CallResult& result, FunctionCall call) {
  auto pending =
      std::make_shared<Pending>(Pending{Kind::kCall, Value::FromFunction(std::move(call)), &result});
  {
    std::lock_guard lock(pending_lock_);
    ++pending_;
  }
  bool direct = false;
  {
    std::lock_guard state(state_lock_);
    pending->session_epoch = session_epoch_;
    bool new_session = !session_started_ && session_id_.empty();
    if (!new_session || (!WantsHandshake() && !auto_login)) {
      // Nothing has to go ahead of this call (see Submit).
      session_started_ = true;
      direct = true;
    }
  }
  // Runs without state_lock_: RequestNow may run Begin and Done on this thread, and both take that
  // lock, which is not recursive.
  if (direct) {
    ClientRequest request = MakeRequest(pending);
    if (!client->RequestNow(request)) client->Request(std::move(request));
  } else {
    Submit(pending);
  }
  std::unique_lock lock(pending_lock_);
  // Waits for this call's own flag and not for pending_ to reach zero, so calls of other threads
  // don't hold it up.
  all_done_.wait(lock, [&] { return pending->finished; });
}

ClientRequest ClientModule::MakeRequest(const PendingPtr& call) {
  ClientRequest request;
  request.file_name = module_file_name;
  request.host = module_host;
  request.on_begin = [this, call](ClientRequest& r) { return Begin(call, r); };
  request.on_done = [this, call](ClientResponse& r) { Done(call, r); };
  request.on_failed = [this, call](TransportFailure f) { Failed(call, f); };
  return request;
}

void ClientModule::Send(PendingPtr call, bool front) {
  client->Request(MakeRequest(call), front);
}

// Fills the request when its turn comes, with the session as it is then. False means nothing is
// sent; each such path has finished the call already, or its waiter would hang.
bool ClientModule::Begin(const PendingPtr& call, ClientRequest& request) {
  bool stale;
  {
    std::lock_guard lock(state_lock_);
    stale = call->session_epoch != session_epoch_;
  }
  if (stale) {
    DropStale(call);
    return false;
  }
  Fire(on_begin_request);
  request.headers.clear();
  request.content.clear();
  request.headers.emplace_back("Content-Type", wire::kContentType);
  if (call->kind == Kind::kHandshake) {
    std::lock_guard lock(state_lock_);
    own_key_ = std::make_unique<wire::KeyPair>();
    request.headers.emplace_back(wire::kKeyHeader, own_key_->PublicKeyHex());
    return true;
  }
  if (call->kind == Kind::kLogin && !call->data.IsType(ValueKind::kFunction)) {
    if (on_login) on_login(*client, call->data);
    if (!call->data.IsType(ValueKind::kFunction)) {
      Finish(*call);  // nothing to log in with
      return false;
    }
  }
  std::string body = Pack(call->data.AsFunction());
  {
    // The state is checked and the body sealed under one lock, so a refusal can't slip in between.
    // Abort runs after the lock is released, because its events may submit another call.
    std::lock_guard lock(state_lock_);
    if (crypt_ != CryptState::kRefused) {
      if (!session_id_.empty()) request.headers.emplace_back(wire::kSessionHeader, session_id_);
      if (channel_) body = channel_->Seal(body);
      request.content = std::move(body);
      return true;
    }
  }
  Abort(call);
  return false;
}

void ClientModule::Done(const PendingPtr& call, ClientResponse& response) {
  std::string_view crypt = response.Header(wire::kCryptHeader);
  if (call->kind == Kind::kHandshake) return HandshakeDone(call, response);

  if (response.status_code == wire::kStatusUnknownSession) {
    {
      std::lock_guard lock(state_lock_);
      session_id_.clear();
      channel_.reset();
      session_started_ = false;
      crypt_ = CryptState::kPlain;
    }
    if (call->kind == Kind::kLogin) return Finish(*call);  // the call behind it starts a new session
    if (!call->retried_session) {
      // Marked so that a second unknown-session answer gives up instead of looping. The call is
      // still counted in pending_, and Submit doesn't count it again.
      call->retried_session = true;
      return Submit(call);
    }
    Fire(on_response_reject);
    return Abort(call);
  }
  if (crypt == wire::kCryptRequired) {
    Fire(on_encrypt_required);
    return Abort(call);
  }
  if (crypt == wire::kCryptWrongKey) {
    Fire(on_encrypt_wrong_key);
    return Abort(call);
  }
  if (response.status_code != 200) {
    if (on_response_error) on_response_error(*client, static_cast<int>(response.status_code));
    return Abort(call);
  }
  std::string body = std::move(response.content);
  bool opened = true;
  {
    std::lock_guard lock(state_lock_);
    std::string_view id = response.Header(wire::kSessionHeader);
    // Only the first ID is taken; one set by the handshake stays, since the channel was
    // established over it.
    if (auto_sessions && session_id_.empty() && !id.empty()) session_id_ = std::string(id);
    if (channel_) {
      auto plain = channel_->Open(body);
      opened = plain.has_value();
      if (opened) body = std::move(*plain);
    }
  }
  if (!opened) {
    Fire(on_encrypt_wrong_key);
    return Abort(call);
  }
  Value result;
  try {
    result = Unpack(body);
  } catch (const std::exception&) {
    Fire(on_response_reject);
    return Abort(call);
  }
  if (call->kind == Kind::kLogin) {
    if (on_login_result) on_login_result(*client, call->data, result);
  } else if (call->result && call->result->on_return) {
    call->result->on_return(*client, call->data, result);
  }
  // Comes last, because CallAndWait returns once the call is finished, and the events must have
  // run by then.
  Finish(*call);
}

// An empty return accepts. When expected_identity is set, on_check_identity isn't asked, and an
// expected value that can't be normalized counts as a mismatch. An identity that wasn't proven
// arrives as an empty string.
std::string ClientModule::CheckIdentity(const std::string& proven) {
  if (!expected_identity.empty()) {
    auto expected = NormalizeFingerprint(expected_identity);
    return expected && *expected == proven ? std::string() : std::string(kIdentityMismatchMessage);
  }
  if (on_check_identity) return on_check_identity(proven);
  return {};
}

// Ends in a sealed channel, plain calls or refusal. The identity signature is checked first, then
// the identity itself, and only then is the channel established, so a gateway that fails either
// check leaves no channel behind.
void ClientModule::HandshakeDone(const PendingPtr& call, ClientResponse& response) {
  std::string_view crypt = response.Header(wire::kCryptHeader);
  std::unique_ptr<wire::KeyPair> own;
  {
    std::lock_guard lock(state_lock_);
    own = std::move(own_key_);
  }
  bool offered = response.status_code == 200 && crypt != wire::kCryptNone;
  bool authenticate = Authenticates();
  std::string session_id(response.Header(wire::kSessionHeader));
  std::unique_ptr<wire::SealedChannel> channel;
  std::string proven, problem;
  if (offered && own) {
    std::optional<wire::PublicKeyBytes> server_key =
        wire::ParsePublicKeyHex(response.Header(wire::kKeyHeader));
    wire::HandshakeTranscript transcript;
    transcript.client_ephemeral = own->PublicKey();
    if (server_key) transcript.server_ephemeral = *server_key;
    transcript.session_id = session_id;
    std::string_view identity_hex = response.Header(wire::kIdentityHeader);
    if (!identity_hex.empty()) {
      // The signature covers the identity too: checked with it in place.
      auto identity = wire::FromHex<32>(identity_hex);
      auto signature = wire::FromHex<64>(response.Header(wire::kSignatureHeader));
      if (identity) transcript.identity = *identity;
      if (identity && signature && VerifyIdentitySignature(*identity, transcript.Bytes(), *signature))
        proven = IdentityFingerprint(*identity);
      else
        problem = kIdentityMismatchMessage;
    }
    // Asked before anything sealed is sent: nothing of this session has
    // gone out yet but the ephemeral key.
    if (problem.empty() && authenticate) problem = CheckIdentity(proven);
    if (problem.empty() && server_key) {
      if (auto established =
              wire::SealedChannel::Establish(wire::ChannelSide::kClient, *own, transcript, secure_key))
        channel = std::make_unique<wire::SealedChannel>(std::move(*established));
    }
  }
  bool refused = false, wrong_key = false;
  {
    std::lock_guard lock(state_lock_);
    if (channel) {
      channel_ = std::move(channel);
      session_id_ = session_id;
      presenter_identity_ = proven;
      identity_problem_.clear();
      crypt_ = CryptState::kSealed;
    } else {
      // Without a channel, calls go out plain only when neither force_encryption nor an identity
      // check is set. After a refusal session_started_ stays true, so later calls are aborted in
      // Begin, with no new handshake, until NewSession.
      refused = force_encryption || authenticate;
      wrong_key = offered;
      identity_problem_ = problem;
      crypt_ = refused ? CryptState::kRefused : CryptState::kPlain;
    }
  }
  if (response.status_code != 200) {
    if (on_response_error) on_response_error(*client, static_cast<int>(response.status_code));
  } else if (crypt == wire::kCryptNone) {
    Fire(on_encrypt_not_supported);
  } else if (wrong_key) {
    Fire(on_encrypt_wrong_key);
  }
  Finish(*call);
}

void ClientModule::Failed(const PendingPtr& call, TransportFailure failure) {
  bool transport =
      failure == TransportFailure::kConnectFailed || failure == TransportFailure::kConnectionLost;
  if (failure == TransportFailure::kConnectionLost) Fire(on_connect_lost);
  // Only transport failures are sent again. With auto_repost at 2 there are two extra sends, as
  // the test fails once reposts is 2.
  if (transport && call->reposts < auto_repost) {
    ++call->reposts;
    Fire(on_repost);
    // Goes to the front of the queue, so a handshake or login stays ahead of the calls that need
    // it.
    return Send(call, true);
  }
  Abort(call);
}

void ClientModule::Abort(const PendingPtr& call) {
  if (call->kind == Kind::kHandshake) {
    std::lock_guard lock(state_lock_);
    // A handshake that is given up leaves the session unstarted, so the next submitted call tries
    // again. Calls already queued behind it are aborted or go plain, by the state set here.
    session_started_ = false;
    crypt_ = force_encryption || Authenticates() ? CryptState::kRefused : CryptState::kPlain;
  }
  Fire(on_response_abort);
  if (call->kind == Kind::kCall && call->result && call->result->request_aborted) {
    Value none;
    call->result->request_aborted(*client, call->data, none);
  }
  Finish(*call);
}

void ClientModule::DropStale(const PendingPtr& call) {
  if (call->kind == Kind::kCall && call->result && call->result->request_aborted) {
    Value none;
    call->result->request_aborted(*client, call->data, none);
  }
  Finish(*call);
}

void ClientModule::Finish(Pending& call) {
  std::lock_guard lock(pending_lock_);
  if (pending_ > 0) --pending_;
  call.finished = true;
  // Notified under the lock, so a waiting destructor can't go on and destroy all_done_ while
  // notify_all still runs.
  all_done_.notify_all();
}

void ClientModule::Fire(const NotifyEvent& event) {
  if (event && client) event(*client);
}

// Raising the epoch is what turns queued calls stale in Begin. pending_ isn't touched, because
// they stay counted until DropStale finishes them.
void ClientModule::NewSession() {
  std::lock_guard lock(state_lock_);
  ++session_epoch_;
  session_id_.clear();
  channel_.reset();
  own_key_.reset();
  session_started_ = false;
  crypt_ = CryptState::kPlain;
}

bool ClientModule::WaitForCompletion(std::chrono::milliseconds timeout) {
  std::unique_lock lock(pending_lock_);
  return all_done_.wait_for(lock, timeout, [this] { return pending_ == 0; });
}

size_t ClientModule::PendingCalls() const {
  std::lock_guard lock(pending_lock_);
  return pending_;
}

std::string ClientModule::PresenterIdentity() const {
  std::lock_guard lock(state_lock_);
  return presenter_identity_;
}

std::string ClientModule::IdentityProblem() const {
  std::lock_guard lock(state_lock_);
  return identity_problem_;
}

std::string ClientModule::SessionID() const {
  std::lock_guard lock(state_lock_);
  return session_id_;
}

}  // namespace konvero::pack
