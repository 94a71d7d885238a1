/*
 * Carries out the component's public calls on one Session, which holds the buffers, the
 * connections and the harvester from Open to Close. Received data goes through read_buffer to the
 * harvester, which fills out_buffer, and Read takes one item from there; Send hands its bytes
 * straight to the manager. Each call copies the session pointer under session_lock_ and works on
 * that copy, so Close may run meanwhile. Connection events from worker threads are posted to the
 * dispatcher with a weak handle to the component.
 */
#include "tcp/tcp_component.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "platform/main_thread.h"
#include "tcp/byte_ring.h"
#include "tcp/connection_record.h"
#include "tcp/data_harvester.h"
#include "tcp/string_fifo.h"
#include "tcp/thread_manager.h"
#include "tcp/wake_event.h"

namespace konvero::tcp {

namespace {

constexpr char kNotOpenText[] = "The TCP component is not open";
constexpr char kNoSuchConnectionText[] = "There is no such connection";
constexpr char kTimedOutText[] = "The connection attempt timed out: the peer did not answer";

}  // namespace

// What Open creates and Close stops. Connect and Send hold it while they work,
// so it may outlive Close by the length of a call; after Shutdown it takes no
// new connections.
class TcpComponent::Session {
 public:
  // Leaves manager and harvester null. Open fills both before it publishes the session, so
  // Shutdown and set_use_synchronize use them without a test.
  Session(size_t buffer_size, SocketOptions options, std::chrono::milliseconds connect_timeout)
      : read_buffer(buffer_size),
        out_buffer(buffer_size),
        options(options),
        connect_timeout(connect_timeout) {}

  // The cancel event comes first so that a pending connect gives up early. The manager goes last,
  // and its Add then refuses a connect that succeeded just before.
  void Shutdown() {
    cancel.Set();
    harvester->Stop();
    manager->Shutdown();
  }

  ByteRing read_buffer;
  StringFifo out_buffer;
  const SocketOptions options;
  const std::chrono::milliseconds connect_timeout;
  WakeEvent cancel;  // set by Shutdown: a pending connect gives up
  // Declared after the buffers and before harvester: members are destroyed in reverse, so the
  // harvester goes before the read event it was given, and both go before the ring they refer to.
  std::unique_ptr<ThreadManager> manager;
  std::unique_ptr<DataHarvester> harvester;
};

TcpComponent::TcpComponent(platform::MainThreadDispatcher& dispatcher)
    : dispatcher_(dispatcher), self_(std::make_shared<TcpComponent*>(this)) {}

TcpComponent::~TcpComponent() {
  // Threads are stopped while self_ is still held. Work still queued after the reset finds its
  // weak handle expired and does nothing.
  Close();
  self_.reset();
}

void TcpComponent::set_buffer_size(size_t size) {
  // The minimum, 512, is itself a power of two, so the result stays one: 100 is raised to 512 and
  // 5000 becomes 8192. An open session keeps the size it was built with.
  buffer_size_ = std::max(ByteRing::NearestSize(size), kMinimumBufferSize);
}

void TcpComponent::set_use_synchronize(bool use_synchronize) {
  use_synchronize_ = use_synchronize;
  if (auto session = CurrentSession()) session->harvester->set_use_sync(use_synchronize);
}

bool TcpComponent::active() const {
  return CurrentSession() != nullptr;
}

std::shared_ptr<TcpComponent::Session> TcpComponent::CurrentSession() const {
  std::lock_guard lock(session_lock_);
  return session_;
}

void TcpComponent::Open() {
  if (active()) return;
  SocketOptions options{ip_version_, broadcast_enabled_, nagle_algorithm_ == NagleOption::kDisabled};
  auto session = std::make_shared<Session>(buffer_size_, options, std::chrono::seconds(seconds_to_connect_));

  std::weak_ptr<TcpComponent*> self = self_;
  platform::MainThreadDispatcher& dispatcher = dispatcher_;
  // Runs `work` on the main thread later, if the component still exists then.
  auto queue = [self, &dispatcher](std::function<void(TcpComponent&)> work) {
    try {
      dispatcher.Post([self, work = std::move(work)] {
        if (auto component = self.lock()) work(**component);
      });
    } catch (...) {
      // A dispatcher that cannot queue drops the notice.
    }
  };
  ThreadManager::Handlers handlers;
  handlers.on_connect = [queue](const std::string& id) {
    queue([id](TcpComponent& component) {
      if (component.on_client_connect_) component.on_client_connect_(id);
    });
  };
  handlers.on_disconnect = [queue](const std::string& id) {
    queue([id](TcpComponent& component) {
      if (component.on_client_disconnect_) component.on_client_disconnect_(id);
    });
  };
  handlers.on_net_error = [queue](const std::string&, int error) {
    queue([error](TcpComponent& component) { component.ReportLateError(error); });
  };
  session->manager = std::make_unique<ThreadManager>(session->read_buffer, std::move(handlers));
  session->harvester = std::make_unique<DataHarvester>(session->read_buffer, session->out_buffer,
                                                       session->manager->read_event(), dispatcher_, [self] {
                                                         if (auto component = self.lock()) {
                                                           TcpComponent& sender = **component;
                                                           if (sender.on_receive_) sender.on_receive_(sender);
                                                         }
                                                       });
  session->harvester->set_use_sync(use_synchronize_);
  session->harvester->Start();
  {
    std::lock_guard lock(session_lock_);
    // Published last: until now Connect finds no session, so no connection can exist before the
    // harvester has started.
    session_ = std::move(session);
  }
  std::this_thread::yield();
}

void TcpComponent::Close() {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(session_lock_);
    // Moving leaves session_ null, so a second Close does nothing and new calls report kNotOpen.
    // Shutdown then runs without session_lock_, which keeps those calls from waiting for threads
    // to stop.
    session = std::move(session_);
  }
  if (session) session->Shutdown();
  std::this_thread::yield();
}

std::string TcpComponent::Connect(const std::string& remote_ip, const std::string& remote_port,
                                  const std::string& local_ip) {
  std::shared_ptr<Session> session = CurrentSession();
  if (!session) {
    ReportError(kNotOpen);
    return {};
  }
  ConnectResult result = ConnectSocket(remote_ip, remote_port, local_ip, session->options,
                                       session->connect_timeout, session->cancel);
  if (!result.socket) {
    ReportError(result.error);
    return {};
  }
  std::string id = session->manager->Add(std::move(result.socket));
  if (id.empty()) ReportError(kNotOpen);  // closed while connecting
  return id;
}

void TcpComponent::Send(const std::string& id, std::span<const uint8_t> bytes) {
  std::shared_ptr<Session> session = CurrentSession();
  if (!session) return ReportError(kNotOpen);
  if (id.empty()) return ReportError(kNoSuchConnection);
  // The bytes are copied because the sender thread may need them after the caller's span is gone.
  // True means only that the send was started; a later failure arrives through on_net_error and
  // ReportLateError.
  if (!session->manager->Send(id, std::vector<uint8_t>(bytes.begin(), bytes.end())))
    ReportError(kNoSuchConnection);
}

std::vector<uint8_t> TcpComponent::Read() {
  std::shared_ptr<Session> session = CurrentSession();
  if (!session) {
    ReportError(kNotOpen);
    return {};
  }
  std::optional<std::u16string> item = session->out_buffer.Read();
  if (!item) return {};
  return OutputItemBytes(*item);
}

std::string TcpComponent::ErrorMessage(int code) {
  switch (code) {
    case kNotOpen:
      return kNotOpenText;
    case kNoSuchConnection:
      return kNoSuchConnectionText;
    case kConnectTimedOut:
      return kTimedOutText;
    default:
      return std::system_category().message(code);
  }
}

// Runs on the thread of the failing call, so Connect and Send may call on_error off the main
// thread. Without a handler the exception leaves through that same call.
void TcpComponent::ReportError(int code) {
  if (on_error_) {
    on_error_(*this, code);
    return;
  }
  throw TcpError(code, ErrorMessage(code));
}

void TcpComponent::ReportLateError(int code) {
  // Raised on the main loop, an exception would have nobody to catch it.
  if (on_error_) on_error_(*this, code);
}

}  // namespace konvero::tcp
