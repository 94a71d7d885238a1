// The recent history of a screen picture's changes, so that a viewer which redraws only what
// changed can ask what changed since the state it last showed, however many updates came between
// (or learn that it is too long ago to know, and redraw everything).
#pragma once

#include <QRegion>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace konvero::desktop::viewer {

class ScreenChanges {
 public:
  // Updates remembered; a viewer further behind redraws everything.
  static constexpr std::size_t kKept = 64;

  // The picture's state: grows by one with every update. 0 names no picture at all.
  std::uint64_t Serial() const { return serial_; }

  // An update changed `area` of the picture (all of it after a new geometry).
  void Add(const QRegion& area) {
    recent_.emplace_back(++serial_, area);
    if (recent_.size() > kKept) recent_.pop_front();
  }

  // The areas changed after state `serial`; nothing when that state is unknown or too old.
  std::optional<QRegion> Since(std::uint64_t serial) const {
    if (serial == 0 || serial > serial_) return std::nullopt;
    if (serial < serial_ && (recent_.empty() || recent_.front().first > serial + 1)) return std::nullopt;
    QRegion changed;
    for (const auto& [s, area] : recent_)
      if (s > serial) changed += area;
    return changed;
  }

 private:
  std::uint64_t serial_ = 0;
  std::deque<std::pair<std::uint64_t, QRegion>> recent_;
};

}  // namespace konvero::desktop::viewer
