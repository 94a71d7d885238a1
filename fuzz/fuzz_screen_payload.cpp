// Screen and cursor payloads from another machine, through the viewer's
// decoder: a structured record built from the input exercises every path of
// SetScreenData (and so DecodeRuns and DecodeBlock) on a small image; the raw
// input also goes through the packed-record readers of PaintScreen and PaintCursor.
#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/viewer/rtcCompress.h"
#include "desktop/viewer/rtcScrPlayback.h"
#include "pack/packed_form.h"

namespace {

using namespace konvero;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t word() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
  std::string bytes(size_t n) {
    n = std::min(n, size_ - std::min(pos_, size_));
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

void Structured(const uint8_t* data, size_t size) {
  Input in(data, size);
  TRtcRecord payload;
  TRtcRecord& res = payload.newRecord("res");
  res.setInteger("Width", 1 + in.byte() % 64);
  res.setInteger("Height", 1 + in.byte() % 16);
  res.setInteger("Bytes", in.byte() % 6);
  static const char* kPaths[] = {"di", "pu", "diff", "put", "scr"};
  const char* path = kPaths[in.byte() % 5];
  TRtcArray& at = payload.newArray("at");
  TRtcArray& entries = payload.newArray(path);
  while (!in.empty()) {
    int offset = static_cast<int16_t>(in.word());
    std::string bytes = in.bytes(in.byte());
    if (std::string(path) == "scr") {
      TRtcRecord& band = entries.append(TRtcValue{}).newRecord();
      band.setInteger("at", offset);
      band.setString("img", std::move(bytes));
    } else {
      at.append(TRtcValue::Integer(offset));
      entries.append(TRtcValue::String(std::move(bytes)));
    }
  }
  TRtcScreenDecoder decoder;
  try {
    decoder.SetScreenData(payload);
  } catch (const ScreenDecodeError&) {
  } catch (const codec::CodecError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Structured(data, size);
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  TRtcScreenPlayback playback;
  for (auto paint : {&TRtcScreenPlayback::PaintScreen, &TRtcScreenPlayback::PaintCursor}) {
    try {
      (playback.*paint)(raw);
    } catch (const std::runtime_error&) {
      // PackedValueError, ValueError, ScreenDecodeError, CodecError: all refusals
    }
  }
  return 0;
}
