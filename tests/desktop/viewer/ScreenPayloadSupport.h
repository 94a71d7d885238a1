// A whole-screen payload ("res" plus one "scr" band) built with the codec, for
// viewer tests that need a picture to arrive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/viewer/rtcCompress.h"
#include "pack/packed_form.h"

namespace konvero::testing {

// 32-bit pixels (B, G, R, X per pixel), w x h, rows top-down.
inline std::string ScreenPayload(int w, int h, const std::vector<uint8_t>& pixels) {
  std::string runs(codec::RunsBound(pixels.size()), '\0');
  runs.resize(codec::EncodeRunsFull(pixels, {reinterpret_cast<uint8_t*>(runs.data()), runs.size()}));
  TRtcRecord r;
  TRtcRecord& res = r.newRecord("res");
  res.setInteger("Width", w);
  res.setInteger("Height", h);
  res.setInteger("Bits", 32);
  res.setInteger("Bytes", 4);
  TRtcRecord& band = r.newArray("scr").append(TRtcValue()).newRecord();
  band.setInteger("at", 0);
  band.setString("img", std::move(runs));
  return Pack(TRtcValue::FromRecord(std::move(r)));
}

}  // namespace konvero::testing
