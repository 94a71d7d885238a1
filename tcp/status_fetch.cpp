#include "tcp/status_fetch.h"

#include <string_view>

#include "platform/main_thread.h"
#include "tcp/status_answer.h"

namespace konvero::tcp {

namespace {

constexpr std::string_view kInitialCaption = "Check for the latest version on ";

}  // namespace

StatusFetch::StatusFetch(platform::MainThreadDispatcher& dispatcher, StatusFetchSettings settings,
                         CaptionHandler on_caption)
    : dispatcher_(dispatcher),
      settings_(std::move(settings)),
      on_caption_(std::move(on_caption)),
      self_(std::make_shared<StatusFetch*>(this)),
      component_(dispatcher) {
  component_.set_seconds_to_connect(settings_.seconds_to_connect);
  component_.set_on_error([](TcpComponent&, int) {});  // a failed fetch keeps the caption
  component_.set_on_receive([this](TcpComponent&) { OnReceive(); });
}

StatusFetch::~StatusFetch() {
  component_.Close();
  sender_.reset();  // the fetch thread reads self_ until it ends
  self_.reset();
}

std::string StatusFetch::InitialCaption(const StatusFetchSettings& settings) {
  return std::string(kInitialCaption) + "<a href=\"" + settings.site_url + "\">" + settings.site_url + "</a>";
}

void StatusFetch::Start() {
  if (sender_ && !sender_->finished()) return;
  sender_.reset();
  ++generation_;
  component_.Open();
  sender_ = std::make_unique<StartSender>(component_, settings_.server, [this] { PostClose(); });
}

void StatusFetch::OnReceive() {
  std::vector<uint8_t> chunk = component_.Read();
  if (chunk.empty()) return;
  try {
    std::optional<std::string> caption =
        StatusCaption(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
    if (caption && on_caption_) on_caption_(*caption);
  } catch (...) {
    // A caption that cannot be shown leaves the old one.
  }
  PostClose();
}

void StatusFetch::PostClose() {
  // Runs on the fetch thread too; it reads generation_, which only Start
  // changes, and Start waits for that thread to have finished.
  std::weak_ptr<StatusFetch*> self = self_;
  dispatcher_.Post([self, generation = generation_] {
    if (auto fetch = self.lock(); fetch && (*fetch)->generation_ == generation) (*fetch)->component_.Close();
  });
}

}  // namespace konvero::tcp
