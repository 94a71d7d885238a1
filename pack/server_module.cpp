/*
 * Answers remote calls that arrive as HTTP requests, with sessions, optional encryption and
 * answers that may come later. CheckRequest claims a request by path and host; DataReceived then
 * runs the key handshake, or finds a session, opens the sealed body, unpacks the call and hands it
 * to Execute. Execute runs the handler and either parks the delayed call it posted or delivers the
 * packed result; a parked call returns to Execute through Rerun. A session taken for a request
 * must be given back with EndUse, and a timer sweeps out expired ones.
 */
#include "pack/server_module.h"

#include <malloc.h>

#include "pack/packed_form.h"
#include "pack/remote_wire.h"

namespace konvero::pack {

namespace {

// Sessions expiring in one sweep past which their memory is given back to
// the system: a flood of handshakes, not the ordinary comings and goings.
constexpr size_t kManyExpired = 256;

// Gives the free memory of the heap back to the system (the allocator keeps
// it otherwise, and a flood's records would stay in the process's size).
void ReturnFreeMemory() {
  malloc_trim(0);
}

}  // namespace

void FunctionGroup::RegisterFunction(std::string_view name, FunctionHandler handler) {
  // Registering a name again, in whatever case, replaces the earlier handler.
  functions_[UpperName(name)] = std::move(handler);
}

const FunctionHandler* FunctionGroup::FindFunction(std::string_view name) const {
  auto it = functions_.find(UpperName(name));
  return it == functions_.end() ? nullptr : &it->second;
}

// False means only that no handler has this name, which Execute turns into its own error; what a
// handler throws passes through.
bool FunctionGroup::CallFunction(ServerConnection& sender, FunctionCall& param, Value& result) {
  const FunctionHandler* handler = FindFunction(param.FunctionName());
  if (!handler) return false;
  (*handler)(sender, param, result);
  return true;
}

ServerModule::~ServerModule() {
  SetServer(nullptr);
}

bool ServerModule::CheckRequest(ServerConnection& sender) {
  if (sender.request().file_name != module_file_name) return false;
  if (!module_host.empty()) {
    std::string_view host = sender.request().host;
    // Cuts off the port, so "example.org:8080" is compared as "example.org". A host with a
    // bracket, an IPv6 literal, is left whole, because its last colon need not start a port.
    if (size_t colon = host.rfind(':');
        colon != std::string_view::npos && host.find(']') == std::string_view::npos)
      host = host.substr(0, colon);
    if (!SameName(host, module_host)) return false;
  }
  sender.Accept();
  return true;
}

// The store gets this text both when a session is opened and when it is entered, so both must
// build it the same way. The newline keeps the address and the forwarded header from running
// together.
std::string ServerModule::PeerKey(const ServerConnection& sender) const {
  switch (auto_sessions_lock) {
    case SessionLockType::kNoLock:
      return {};
    case SessionLockType::kIPLock:
      return sender.PeerAddr();
    case SessionLockType::kFwdLock:
      return sender.PeerAddr() + '\n' + std::string(sender.request().Header(wire::kForwardedForHeader));
  }
  return {};
}

void ServerModule::Refuse(ServerConnection& sender, unsigned status, std::string_view crypt,
                          std::string body) {
  // Headers already in the response stay, so callers can add their own, such as Allow or
  // Retry-After.
  Response& response = sender.response();
  response.status_code = status;
  response.content_type = "text/plain";
  if (!crypt.empty()) response.headers.emplace_back(wire::kCryptHeader, crypt);
  response.body = std::move(body);
}

// A returned session is in use, and the caller must end that use. Null with `refused` unset lets
// the caller go on without a session; null with it set means the call must not run.
ServerModule::SessionPtr ServerModule::FindOrOpenSession(ServerConnection& sender, bool& refused) {
  refused = false;
  std::string_view id = sender.request().Header(wire::kSessionHeader);
  if (!id.empty()) {
    SessionPtr session = sessions_.Enter(id, PeerKey(sender), auto_sessions_lock != SessionLockType::kNoLock);
    // A request that names a session is never given a new one instead.
    refused = !session;
    return session;
  }
  // Where the channel must be sealed, only the handshake opens sessions: a
  // plain call without one is refused and leaves nothing behind.
  if (!auto_sessions || (force_encryption && encryption_key > 0)) return nullptr;
  // The count is tested first, so a full store takes nothing from the address's allowance.
  if (sessions_.Count() >= max_sessions || !MayOpenSession(sender)) {
    refused = true;
    return nullptr;
  }
  SessionPtr session = sessions_.Open(PeerKey(sender), auto_sessions_live);
  if (on_session_open) on_session_open(*session);
  return session;
}

bool ServerModule::MayOpenSession(const ServerConnection& sender) {
  // By the connection's own address: a forwarded-for header is the client's word.
  return new_sessions_.Take(sender.PeerAddr(), new_sessions_per_second, new_sessions_burst);
}

// The checks come before Open, so a bad key, a full store or an address over its rate leaves no
// session behind.
void ServerModule::Handshake(ServerConnection& sender) {
  Response& response = sender.response();
  response.content_type = std::string(wire::kContentType);
  if (encryption_key <= 0 || !auto_sessions) {
    response.headers.emplace_back(wire::kCryptHeader, wire::kCryptNone);
    response.body = Pack(Value::Null());
    return;
  }
  std::optional<wire::PublicKeyBytes> peer =
      wire::ParsePublicKeyHex(sender.request().Header(wire::kKeyHeader));
  if (!peer) return Refuse(sender, 400, {}, "Bad key");
  if (sessions_.Count() >= max_sessions) return Refuse(sender, 503, {}, "Too many sessions");
  if (!MayOpenSession(sender)) {
    Refuse(sender, 503, {}, "Too many new sessions from this address");
    sender.response().headers.emplace_back("Retry-After", "1");
    sender.response().hold_for = std::chrono::seconds(1);
    return;
  }
  wire::KeyPair own;
  // Zero or a negative handshake_session_live falls back to the ordinary lifetime.
  SessionPtr session = sessions_.Open(
      PeerKey(sender), handshake_session_live > 0 ? handshake_session_live : auto_sessions_live);
  if (on_session_open) on_session_open(*session);
  // The session id is part of the transcript, which is why the session is opened first. The
  // transcript must be complete before Establish, as the signature below covers the same bytes.
  wire::HandshakeTranscript transcript;
  transcript.client_ephemeral = *peer;
  transcript.server_ephemeral = own.PublicKey();
  transcript.session_id = session->ID();
  if (identity) transcript.identity = identity->PublicKey();
  auto channel = wire::SealedChannel::Establish(wire::ChannelSide::kServer, own, transcript, secure_key);
  // The session exists by now, so it has to be closed and released here, or it would stay in use.
  if (!channel) {
    session->Close();
    EndUse(session);
    return Refuse(sender, 400, {}, "Bad key");
  }
  {
    std::lock_guard lock(session->RecordLock());
    session->SetChannel(std::move(*channel));
  }
  response.headers.emplace_back(wire::kKeyHeader, own.PublicKeyHex());
  response.headers.emplace_back(wire::kSessionHeader, session->ID());
  if (identity) {
    response.headers.emplace_back(wire::kIdentityHeader, wire::ToHex(identity->PublicKey()));
    response.headers.emplace_back(wire::kSignatureHeader, wire::ToHex(identity->Sign(transcript.Bytes())));
  }
  response.body = Pack(Value::Null());
  EndUse(session);
}

void ServerModule::DataReceived(ServerConnection& sender) {
  if (on_request_accepted) on_request_accepted(sender);
  if (sender.request().method != "POST") {
    Refuse(sender, 405, {}, "Method Not Allowed");
    sender.response().headers.emplace_back("Allow", "POST");
    return;
  }
  if (!sender.request().Header(wire::kKeyHeader).empty()) return Handshake(sender);

  bool refused = false;
  SessionPtr session = FindOrOpenSession(sender, refused);
  if (refused) return Refuse(sender, wire::kStatusUnknownSession, {}, "Unknown session");
  bool encryption_forced = force_encryption && encryption_key > 0;

  // Held through the handler and the sealing of the answer, so calls of one session run one at a
  // time. Declared after `session`, so it unlocks before that reference to the mutex's owner goes.
  std::unique_lock<std::mutex> record_lock;
  std::string_view content = sender.request().content;
  std::optional<std::string> opened;
  if (session) {
    record_lock = std::unique_lock(session->RecordLock());
    if (wire::SealedChannel* channel = session->Channel()) {
      opened = channel->Open(content);
      if (!opened) {
        // Unlocked before EndUse, which may lock the same mutex to report the session closed.
        record_lock.unlock();
        EndUse(session);
        return Refuse(sender, wire::kStatusCryptRefused, wire::kCryptWrongKey, "Wrong key");
      }
      // The view now points into `opened`, which must outlive the unpacking below.
      content = *opened;
    }
  }
  // Tests whether a body was opened, not whether it has text: a session without a channel is
  // refused, while a sealed empty body passes on to the unpacking.
  if (encryption_forced && !opened) {
    if (record_lock) record_lock.unlock();
    if (session) EndUse(session);
    return Refuse(sender, wire::kStatusCryptRefused, wire::kCryptRequired, "Encryption required");
  }

  FunctionCall param;
  std::string unreadable;
  try {
    param = UnpackFunction(content);
  } catch (const std::exception& e) {
    unreadable = e.what();
  }
  if (!unreadable.empty()) {
    // Takes the function's place, so that the error goes through Execute and is sealed and
    // labelled with the session like any result.
    const FunctionHandler raiser = [&unreadable](ServerConnection&, FunctionCall&, Value& result) {
      result = Value::Exception("Invalid call: " + unreadable);
    };
    Execute(sender, session, record_lock, param, &raiser, nullptr);
  } else {
    Execute(sender, session, record_lock, param, nullptr, nullptr);
  }
  if (on_response_done && !sender.IsHeld()) on_response_done(sender);
}

// Runs one call and delivers its outcome. A null `handler` means the function is looked up by
// name; a null `held` means the answer goes into the sender's response. With a session, the caller
// passes its record lock held, and Execute unlocks it and either ends the session's use or leaves
// that to the parked call.
void ServerModule::Execute(ServerConnection& sender, const SessionPtr& session,
                           std::unique_lock<std::mutex>& record_lock, FunctionCall& param,
                           const FunctionHandler* handler, HeldAnswer* held) {
  Value result;
  sender.SetSession(session.get());
  try {
    if (handler) {
      (*handler)(sender, param, result);
    } else if (!function_group || !function_group->CallFunction(sender, param, result)) {
      result = Value::Exception("Function \"" + param.FunctionName() + "\" not found.");
    }
  } catch (const std::exception& e) {
    result = Value::Exception(e.what());
  } catch (...) {
    result = Value::Exception("Unknown error");
  }
  // Reached after a throw as well, since both catches swallow it, so the raw pointer does not
  // outlast the call.
  sender.SetSession(nullptr);

  if (auto posted = sender.TakePostedCall()) {
    // The session stays in use while its call is parked.
    HeldAnswer answer = held ? std::move(*held) : sender.HoldResponse();
    {
      // Listed before Park, because Rerun begins by removing the call; listing it afterwards could
      // leave a finished call behind.
      std::lock_guard lock(parked_lock_);
      parked_.emplace(posted.get(), posted);
    }
    // Rerun takes this lock itself, perhaps on another thread, so it must be free before the call
    // is parked.
    if (record_lock) record_lock.unlock();
    posted->Park({this, sender.shared_from_this(), session, std::move(answer)});
    return;
  }

  Response response;
  response.content_type = std::string(wire::kContentType);
  PackInto(result, response.body);
  if (session) {
    response.headers.emplace_back(wire::kSessionHeader, session->ID());
    if (wire::SealedChannel* channel = session->Channel()) {
      // Sealed under the record lock, so that answers of one session take their counters in turn.
      response.body = channel->Seal(response.body);
      response.headers.emplace_back(wire::kCryptHeader, wire::kCryptSealed);
    }
  }
  if (record_lock) record_lock.unlock();
  // Should the connection die before the client calls again (its answer
  // stuck, the client asleep or out of reach), the session hears of it.
  if (session) sender.SetAnsweredSession(session, lost_peer_keep_alive);
  if (held)
    held->answer(std::move(response));
  else
    sender.response() = std::move(response);
  // The peer may have been lost before this session was noted above, when MarkPeerLost could not
  // tell it. A negative setting leaves the lifetime alone.
  if (session && sender.PeerLost() && lost_peer_keep_alive >= 0)
    session->ShortenAfterLostPeer(lost_peer_keep_alive, sender.PeerLostReason());
  if (session) EndUse(session);
}

void ServerModule::Rerun(const std::shared_ptr<DelayedCall>& call, DelayedCall::Parking parking) {
  // Off the list first, so that ServerStopped no longer finds it. The caller's reference keeps the
  // call alive.
  Forget(call.get());
  std::unique_lock<std::mutex> record_lock;
  if (parking.session) record_lock = std::unique_lock(parking.session->RecordLock());
  Execute(*parking.connection, parking.session, record_lock, call->params_, &call->handler_, &parking.answer);
}

// Call without holding the record lock: if this release ends the session, NotifyClosed locks it,
// and a std::mutex cannot be locked twice by one thread.
void ServerModule::EndUse(const SessionPtr& session) {
  if (SessionPtr closed = sessions_.Release(session)) NotifyClosed(closed);
}

void ServerModule::NotifyClosed(const SessionPtr& session) {
  if (!on_session_close) return;
  std::lock_guard lock(session->RecordLock());
  try {
    on_session_close(*session);
  } catch (...) {
    // A failing close notification must not stop the sweep.
  }
}

void ServerModule::Sweep() {
  const auto now = Session::Clock::now();
  std::vector<SessionPtr> expired = sessions_.TakeExpired(now);
  for (const SessionPtr& session : expired) NotifyClosed(session);
  new_sessions_.ForgetFull(new_sessions_per_second, new_sessions_burst, now);
  // After a flood of handshakes, give the memory of their records back.
  if (expired.size() >= kManyExpired) {
    // These references would keep the session records alive, so they go before the heap is
    // trimmed.
    expired.clear();
    sessions_.Compact();
    ReturnFreeMemory();
  }
}

void ServerModule::ArmSweep() {
  // Anything below 10 ms is raised to 10, so a setting of 0 does not make the timer spin.
  sweep_timer_->expires_after(std::chrono::milliseconds(std::max(10, session_sweep_interval_ms)));
  sweep_timer_->async_wait([this](boost::system::error_code ec) {
    // The wait was cancelled, as when ServerStopped destroys the timer; the module may be gone, so
    // nothing of it is touched.
    if (ec) return;
    Sweep();
    // Armed again only after the sweep, so a slow one delays the next instead of overlapping it.
    ArmSweep();
  });
}

void ServerModule::ServerStarted(boost::asio::io_context& io) {
  sweep_timer_ = std::make_unique<boost::asio::steady_timer>(io);
  ArmSweep();
}

void ServerModule::ServerStopped() {
  sweep_timer_.reset();
  std::unordered_map<DelayedCall*, std::shared_ptr<DelayedCall>> parked;
  {
    std::lock_guard lock(parked_lock_);
    // Swapped out so that the loop below runs without parked_lock_, which Forget also takes.
    parked.swap(parked_);
  }
  for (auto& [raw, call] : parked) {
    SessionPtr session;
    {
      std::lock_guard lock(call->state_lock_);
      // Copied before Abandon, so that the session's use can still be ended after it.
      if (call->parking_) session = call->parking_->session;
    }
    call->Abandon();
    if (session) EndUse(session);
  }
}

std::shared_ptr<Session> ServerModule::FindSession(const Request& request) const {
  return FindSession(request.Header(wire::kSessionHeader));
}

std::shared_ptr<Session> ServerModule::FindSession(std::string_view id) const {
  // Looks up by id alone: no peer key is passed, unlike when a call enters its session.
  return id.empty() ? nullptr : sessions_.Find(id);
}

size_t ServerModule::ParkedCallCount() const {
  std::lock_guard lock(parked_lock_);
  return parked_.size();
}

void ServerModule::Forget(DelayedCall* call) {
  std::lock_guard lock(parked_lock_);
  // Erasing a call that is no longer listed does nothing, as when ServerStopped has already
  // emptied the list.
  parked_.erase(call);
}

}  // namespace konvero::pack
