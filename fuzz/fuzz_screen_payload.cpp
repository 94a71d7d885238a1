// Screen and cursor payloads from another machine, through the viewer's
// decoder: a structured record built from the input exercises every path of
// SetScreenData (and so DecodeRuns and DecodeBlock) on a small image, with
// bands plain, as zstd frames made of the input, or as hostile "zip" bytes
// (zstd magic included); the raw input also goes through the packed-record
// readers of PaintScreen and PaintCursor.
#include <cstddef>
#include <cstdint>
#include <string>

#include "codec/image_codec.h"
#include "desktop/viewer/screen_playback.h"
#include "desktop/viewer/zlib_inflater.h"
#include "pack/packed_form.h"
#include "pack/zstd_stream.h"

namespace {

using namespace konvero;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  std::string Bytes(size_t n) {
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
  pack::Record payload;
  pack::Record& res = payload.NewRecord("res");
  res.SetInteger("Width", 1 + in.Byte() % 64);
  res.SetInteger("Height", 1 + in.Byte() % 16);
  res.SetInteger("Bytes", in.Byte() % 6);
  static const char* kPaths[] = {"di", "pu", "diff", "put", "scr"};
  const char* path = kPaths[in.Byte() % 5];
  pack::Array& at = payload.NewArray("at");
  pack::Array& entries = payload.NewArray(path);
  while (!in.empty()) {
    int offset = static_cast<int16_t>(in.Word());
    std::string bytes = in.Bytes(in.Byte());
    if (std::string(path) == "scr") {
      pack::Record& band = entries.Append(pack::Value{}).NewRecord();
      band.SetInteger("at", offset);
      static pack::ZstdCompressor zstd;
      switch (offset & 3) {
        case 0:
          band.SetString("img", std::move(bytes));
          break;
        case 1: {
          std::string frame;
          zstd.CompressInto(bytes, 1, frame);
          band.SetString("zip", std::move(frame));
          break;
        }
        case 2:
          band.SetString("zip", std::string("\x28\xB5\x2F\xFD", 4) + bytes);
          break;
        default:
          band.SetString("zip", std::move(bytes));
      }
    } else {
      at.Append(pack::Value::Integer(offset));
      entries.Append(pack::Value::String(std::move(bytes)));
    }
  }
  desktop::viewer::ScreenDecoder decoder(desktop::viewer::ZlibInflater());
  try {
    decoder.SetScreenData(payload);
  } catch (const desktop::viewer::ScreenDecodeError&) {
  } catch (const codec::CodecError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Structured(data, size);
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  desktop::viewer::ScreenPlayback playback;
  for (auto paint :
       {&desktop::viewer::ScreenPlayback::PaintScreen, &desktop::viewer::ScreenPlayback::PaintCursor}) {
    try {
      (playback.*paint)(raw);
    } catch (const std::runtime_error&) {
      // PackedValueError, ValueError, ScreenDecodeError, CodecError: all refusals
    }
  }
  return 0;
}
