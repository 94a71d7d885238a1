#include "desktop/host/line_payload.h"

#include "desktop/protocol/desktop_constants.h"
#include "pack/packed_heads.h"

namespace konvero::desktop {

using packed::Major;

void LinePayload::Begin() {
  blocks_.clear();
  offsets_.clear();
  count_ = 0;
  bytes_ = 0;
}

void LinePayload::Add(std::span<const std::uint8_t> block, std::size_t at) {
  packed::AppendHead(blocks_, Major::kBytes, block.size());
  blocks_.append(reinterpret_cast<const char*>(block.data()), block.size());
  packed::AppendHead(offsets_, Major::kUnsigned, at);
  ++count_;
  bytes_ += block.size();
}

void LinePayload::Finish(std::string_view name, const Resolution* res, std::string& out,
                         std::string_view palette) const {
  out.clear();
  const bool with_palette = res != nullptr && !palette.empty();
  packed::AppendHead(out, Major::kMap, 2 + (res != nullptr ? 1 : 0) + (with_palette ? 1 : 0));
  packed::AppendText(out, name);
  packed::AppendHead(out, Major::kArray, count_);
  out.append(blocks_);
  packed::AppendText(out, screen_field::kAt);
  packed::AppendHead(out, Major::kArray, count_);
  out.append(offsets_);
  if (res == nullptr) return;
  packed::AppendText(out, screen_field::kResolution);
  packed::AppendHead(out, Major::kMap, 4);
  packed::AppendText(out, screen_field::kWidth);
  packed::AppendInteger(out, res->width);
  packed::AppendText(out, screen_field::kHeight);
  packed::AppendInteger(out, res->height);
  packed::AppendText(out, screen_field::kBits);
  packed::AppendInteger(out, res->bits);
  packed::AppendText(out, screen_field::kBytes);
  packed::AppendInteger(out, res->bytes);
  if (!with_palette) return;
  packed::AppendText(out, screen_field::kPalette);
  packed::AppendHead(out, Major::kBytes, palette.size());
  out.append(palette);
}

}  // namespace konvero::desktop
