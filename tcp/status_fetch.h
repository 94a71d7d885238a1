// The status-bar text: each Start opens the TCP component and fetches the
// status page on a thread; the first chunk of the answer gives the caption,
// delivered on the main thread, and the component is closed again from the
// main loop. Without a network the caption never comes and nothing waits.
//
// A window shows InitialCaption(settings) at first, calls Start each time it
// is shown, sets the label to each caption handed over, and opens
// settings().site_url when the label's link is clicked.
//
// Lives on the main thread (the dispatcher's). Its destructor ends a pending
// connect at once, but waits for a host-name lookup still in progress.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tcp/start_sender.h"
#include "tcp/tcp_component.h"

namespace konvero::platform {
class MainThreadDispatcher;
}  // namespace konvero::platform

namespace konvero::tcp {

struct StatusFetchSettings {
  StatusServer server;
  std::string site_url = "https://konvero.net/";  // opened by a click on the status bar's link
  int seconds_to_connect = 20;
};

class StatusFetch {
 public:
  // Receives the new caption (UTF-8; it may hold link markup).
  using CaptionHandler = std::function<void(const std::string& caption)>;

  StatusFetch(platform::MainThreadDispatcher& dispatcher, StatusFetchSettings settings,
              CaptionHandler on_caption);
  // Closes the component (a pending connect gives up) and waits for the fetch thread.
  ~StatusFetch();
  StatusFetch(const StatusFetch&) = delete;
  StatusFetch& operator=(const StatusFetch&) = delete;

  // Opens the component and starts a fetch; nothing while a fetch is still connecting.
  void Start();
  // True from Start until the component is closed again.
  bool busy() const { return component_.active(); }

  const StatusFetchSettings& settings() const { return settings_; }
  // The caption shown before any fetch: the invitation with a link to the site.
  static std::string InitialCaption(const StatusFetchSettings& settings);

 private:
  void OnReceive();
  // Closes the component later, from the main loop, never inside its own
  // event; a later Start's fetch is left alone.
  void PostClose();

  platform::MainThreadDispatcher& dispatcher_;
  StatusFetchSettings settings_;
  CaptionHandler on_caption_;
  std::shared_ptr<StatusFetch*> self_;  // held weakly by queued work
  TcpComponent component_;
  std::unique_ptr<StartSender> sender_;
  uint64_t generation_ = 0;  // counts the Starts
};

}  // namespace konvero::tcp
