// The screen payload of the change-driven encoder: compressed line blocks under "di" (changes
// against what viewers hold) or "pu" (whole lines), their byte offsets in the picture under "at",
// and "res" on a first picture. Written straight in the packed form into buffers that keep their
// capacity from frame to frame. A first picture of 8- or 4-bit pixels also carries the palette.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace konvero::desktop::host {

class LinePayload {
 public:
  struct Resolution {
    int width = 0, height = 0, bits = 0, bytes = 0;
  };

  void Begin();
  void Add(std::span<const std::uint8_t> block, std::size_t at);
  std::size_t count() const { return count_; }
  // Block bytes added since Begin.
  std::size_t bytes() const { return bytes_; }

  // `out` becomes the record {`name`: blocks, "at": offsets, "res": `res` when given, "pal":
  // `palette` when given with `res` and not empty}.
  void Finish(std::string_view name, const Resolution* res, std::string& out,
              std::string_view palette = {}) const;

 private:
  std::string blocks_;
  std::string offsets_;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace konvero::desktop::host
