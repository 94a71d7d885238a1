// The mouse pointer as the screen shows it: position, visibility and shape.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace konvero::platform {

struct PointerState {
  bool visible = false;
  int x = 0, y = 0;                // screen coordinates
  std::uint64_t shape_serial = 0;  // changes whenever the shape changes
};

struct PointerShape {
  int width = 0, height = 0;
  int hot_x = 0, hot_y = 0;
  std::vector<std::uint32_t> argb;  // premultiplied A, R, G, B words, top row first
  std::string name;                 // the theme's name of the shape; empty when it has none
};

class PointerSource {
 public:
  virtual ~PointerSource() = default;
  // The pointer now; nullopt when this system cannot report it.
  virtual std::optional<PointerState> Read() = 0;
  // The current shape; false when it cannot be read.
  virtual bool ReadShape(PointerShape& shape) = 0;
};

}  // namespace konvero::platform
