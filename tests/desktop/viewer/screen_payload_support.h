// A whole-screen payload ("res" plus one "scr" band) built with the codec, for
// viewer tests that need a picture to arrive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/image_codec.h"
#include "pack/packed_form.h"

namespace konvero::desktop::viewer::testing {

// 32-bit pixels (B, G, R, X per pixel), w x h, rows top-down.
inline std::string ScreenPayload(int w, int h, const std::vector<uint8_t>& pixels) {
  std::string runs(codec::RunsBound(pixels.size()), '\0');
  runs.resize(codec::EncodeRunsFull(pixels, {reinterpret_cast<uint8_t*>(runs.data()), runs.size()}));
  pack::Record r;
  pack::Record& res = r.NewRecord("res");
  res.SetInteger("Width", w);
  res.SetInteger("Height", h);
  res.SetInteger("Bits", 32);
  res.SetInteger("Bytes", 4);
  pack::Record& band = r.NewArray("scr").Append(pack::Value()).NewRecord();
  band.SetInteger("at", 0);
  band.SetString("img", std::move(runs));
  return pack::Pack(pack::Value::FromRecord(std::move(r)));
}

}  // namespace konvero::desktop::viewer::testing
