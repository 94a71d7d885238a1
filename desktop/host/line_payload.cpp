/*
 * Builds a packed map directly as bytes. Add gathers blocks and offsets as array elements in two
 * growing strings, and Finish puts the array heads in front of them, since the counts are known
 * only then. Begin must come before the first Add of each payload; Finish leaves the gathered data
 * as it was.
 */
#include "desktop/host/line_payload.h"

#include "desktop/protocol/desktop_constants.h"
#include "pack/packed_heads.h"

namespace konvero::desktop::host {

using pack::packed::Major;

void LinePayload::Begin() {
  blocks_.clear();
  offsets_.clear();
  count_ = 0;
  bytes_ = 0;
}

void LinePayload::Add(std::span<const std::uint8_t> block, std::size_t at) {
  pack::packed::AppendHead(blocks_, Major::kBytes, block.size());
  blocks_.append(reinterpret_cast<const char*>(block.data()), block.size());
  pack::packed::AppendHead(offsets_, Major::kUnsigned, at);
  ++count_;
  bytes_ += block.size();
}

void LinePayload::Finish(std::string_view name, const Resolution* res, std::string& out,
                         std::string_view palette) const {
  out.clear();
  // A palette given without a resolution is left out.
  const bool with_palette = res != nullptr && !palette.empty();
  // The head states the number of pairs up front and must match what follows: 2 without `res`, 3
  // with it, 4 with a palette too.
  pack::packed::AppendHead(out, Major::kMap, 2 + (res != nullptr ? 1 : 0) + (with_palette ? 1 : 0));
  pack::packed::AppendText(out, name);
  pack::packed::AppendHead(out, Major::kArray, count_);
  out.append(blocks_);
  pack::packed::AppendText(out, screen_field::kAt);
  pack::packed::AppendHead(out, Major::kArray, count_);
  out.append(offsets_);
  if (res == nullptr) return;
  pack::packed::AppendText(out, screen_field::kResolution);
  pack::packed::AppendHead(out, Major::kMap, 4);
  pack::packed::AppendText(out, screen_field::kWidth);
  pack::packed::AppendInteger(out, res->width);
  pack::packed::AppendText(out, screen_field::kHeight);
  pack::packed::AppendInteger(out, res->height);
  pack::packed::AppendText(out, screen_field::kBits);
  pack::packed::AppendInteger(out, res->bits);
  pack::packed::AppendText(out, screen_field::kBytes);
  pack::packed::AppendInteger(out, res->bytes);
  if (!with_palette) return;
  pack::packed::AppendText(out, screen_field::kPalette);
  pack::packed::AppendHead(out, Major::kBytes, palette.size());
  out.append(palette);
}

}  // namespace konvero::desktop::host
