/*
 * Keeps the connections by peer address and owns their threads. Add lists a socket, announces it
 * and starts its listener; a closed connection comes back through ConnectionClosed, and Send
 * starts a sender on a listed socket. Threads are joined and handlers called outside
 * threads_lock_, since a thread being joined may itself need the lock. Ended threads therefore
 * wait in retired_ and senders_ until a later Add, Send or Shutdown collects them.
 */
#include "tcp/thread_manager.h"

#include <algorithm>

#include "tcp/listener_thread.h"
#include "tcp/sender_thread.h"
#include "tcp/socket.h"

namespace konvero::tcp {

ThreadManager::ThreadManager(ByteRing& read_buffer, Handlers handlers)
    : read_buffer_(read_buffer), handlers_(std::move(handlers)) {}

ThreadManager::~ThreadManager() {
  Shutdown();
}

// The lists are emptied under the same lock that sets shut_down_, so afterwards Send finds no id
// and Add refuses. A second call, such as the destructor's, finds nothing left to stop.
void ThreadManager::Shutdown() {
  std::map<std::string, std::unique_ptr<ListenerThread>> listeners;
  std::vector<std::unique_ptr<ListenerThread>> retired;
  std::vector<std::unique_ptr<SenderThread>> senders;
  {
    std::lock_guard lock(threads_lock_);
    shut_down_ = true;
    listeners.swap(listeners_);
    retired.swap(retired_);
    senders.swap(senders_);
  }
  // Outside the lock: a listener that is ending may still call ConnectionClosed.
  senders.clear();
  retired.clear();
  for (auto& [id, listener] : listeners) {
    // Copied before the reset destroys the listener; the socket is shut down only after its thread
    // has ended.
    std::shared_ptr<Socket> socket = listener->socket();
    listener.reset();  // stops and joins the thread
    socket->Shutdown();
  }
}

std::string ThreadManager::Add(std::shared_ptr<Socket> socket) {
  std::string id = PeerId(socket->fd());
  if (id.empty()) return {};
  auto listener = std::make_unique<ListenerThread>(
      socket, read_buffer_, read_event_, id, [this](const std::string& closed) { ConnectionClosed(closed); });
  const ListenerThread* added = listener.get();
  // Declared before the locks: locals are destroyed in reverse, so these threads are joined after
  // the mutex is released.
  std::vector<std::unique_ptr<ListenerThread>> finished_listeners;
  std::vector<std::unique_ptr<SenderThread>> finished_senders;
  {
    std::lock_guard lock(threads_lock_);
    if (shut_down_ || listeners_.count(id) != 0) return {};
    listeners_.emplace(id, std::move(listener));
    TakeFinishedLocked(finished_listeners, finished_senders);
  }
  // Announced before the listener runs, so that its disconnect comes after.
  if (handlers_.on_connect) handlers_.on_connect(id);
  std::lock_guard lock(threads_lock_);
  auto found = listeners_.find(id);
  // The pointer is only compared, to tell this listener from another listed under the same id
  // during the handler. The lock is held through Start so that Shutdown cannot take the listener
  // between check and start.
  if (found == listeners_.end() || found->second.get() != added) return {};  // shut down meanwhile
  found->second->Start();
  return id;
}

void ThreadManager::Remove(const std::string& id) {
  std::unique_ptr<ListenerThread> listener;
  {
    std::lock_guard lock(threads_lock_);
    auto found = listeners_.find(id);
    if (found == listeners_.end()) return;
    listener = std::move(found->second);
    listeners_.erase(found);
  }
  std::shared_ptr<Socket> socket = listener->socket();
  // Joins the listener's thread, so Remove must not be called from it. No disconnect is announced,
  // as ConnectionClosed no longer finds the id.
  listener.reset();
  socket->Shutdown();
}

void ThreadManager::ConnectionClosed(const std::string& id) {
  {
    std::lock_guard lock(threads_lock_);
    auto found = listeners_.find(id);
    if (found == listeners_.end()) return;  // removed or shutting down meanwhile
    // This runs on the listener's own thread: it is joined later, not here.
    found->second->socket()->Shutdown();
    retired_.push_back(std::move(found->second));
    listeners_.erase(found);
  }
  if (handlers_.on_disconnect) handlers_.on_disconnect(id);
}

bool ThreadManager::Send(const std::string& id, std::vector<uint8_t> bytes) {
  std::vector<std::unique_ptr<ListenerThread>> finished_listeners;
  std::vector<std::unique_ptr<SenderThread>> finished_senders;
  {
    std::lock_guard lock(threads_lock_);
    auto found = listeners_.find(id);
    if (found != listeners_.end()) {
      auto sender = std::make_unique<SenderThread>(found->second->socket(), std::move(bytes), id,
                                                   handlers_.on_net_error);
      sender->Start();
      senders_.push_back(std::move(sender));
      TakeFinishedLocked(finished_listeners, finished_senders);
      return true;
    }
  }
  return false;
}

size_t ThreadManager::connection_count() const {
  std::lock_guard lock(threads_lock_);
  return listeners_.size();
}

// The caller holds threads_lock_. Running threads move to the front in their old order: senders A
// ended, B running, C ended become B, A, C; then A and C are moved out and their two empty slots
// erased.
void ThreadManager::TakeFinishedLocked(std::vector<std::unique_ptr<ListenerThread>>& listeners,
                                       std::vector<std::unique_ptr<SenderThread>>& senders) {
  auto ended = [](const auto& thread) { return thread->finished(); };
  auto retired_end =
      std::stable_partition(retired_.begin(), retired_.end(), [&](auto& t) { return !ended(t); });
  std::move(retired_end, retired_.end(), std::back_inserter(listeners));
  retired_.erase(retired_end, retired_.end());
  auto senders_end =
      std::stable_partition(senders_.begin(), senders_.end(), [&](auto& t) { return !ended(t); });
  std::move(senders_end, senders_.end(), std::back_inserter(senders));
  senders_.erase(senders_end, senders_.end());
}

}  // namespace konvero::tcp
