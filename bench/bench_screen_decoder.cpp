// The desktop viewer's screen decoder per update on real screens (bench/corpus): each scene's two
// frames (a typical change: a scrolled terminal, a moved window, ...) at 1920 x 1080 in the
// presenter's default 8-bit colour and in exact 32-bit colour, sent the way the change-driven
// encoder sends them (one block per changed stretch of a row, "di"), alternately a -> b and b -> a.
// The time of one update is what `konvero view` spends on it: unpacking the payload, decoding it
// and converting the changed rectangles to 32-bit pixels.
//
//   bench_screen_decoder [--dump DIR]
//
// --dump writes the payloads (DIR/SCENE/init.bin, update-N.bin) and the times
// (DIR/desktop.json) for bench_web_decoder, which times the WebAssembly build of the same decoder
// on the same payloads.
#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/image_codec.h"
#include "desktop/viewer/screen_decoder.h"
#include "desktop/viewer/zlib_inflater.h"
#include "pack/packed_form.h"

namespace {

using namespace konvero::desktop::viewer;
using Buffer = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int kUpdates = 40;

struct Frames {
  int width = 0, height = 0;
  Buffer a, b;  // rows in the wire's layout for the pixel code
};

// 8-bit pictures index a 3-3-2 colour cube.
std::uint8_t CubeIndex(QRgb p) {
  return static_cast<std::uint8_t>((qRed(p) >> 5) << 5 | (qGreen(p) >> 5) << 2 | (qBlue(p) >> 6));
}

std::string CubePalette() {
  std::string pal = {'\x00', '\x03', '\x00', '\x01'};
  for (int i = 0; i < 256; ++i) {
    pal += static_cast<char>(((i >> 5) & 7) * 255 / 7);
    pal += static_cast<char>(((i >> 2) & 7) * 255 / 7);
    pal += static_cast<char>((i & 3) * 255 / 3);
    pal += '\0';
  }
  return pal;
}

Buffer LoadFrame(const std::string& path, int code, int& width, int& height) {
  QImage image(QString::fromStdString(path));
  if (image.isNull()) throw std::runtime_error("cannot read " + path);
  image = image.convertToFormat(QImage::Format_RGB32);
  width = image.width();
  height = image.height();
  const std::size_t row = BytesPerRowFor(width, code);
  Buffer out(row * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    const auto* src = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    std::uint8_t* dst = out.data() + row * static_cast<std::size_t>(y);
    for (int x = 0; x < width; ++x) {
      if (code == kPixelCode8Bit) {
        dst[x] = CubeIndex(src[x]);
      } else {
        dst[4 * x] = static_cast<std::uint8_t>(qBlue(src[x]));
        dst[4 * x + 1] = static_cast<std::uint8_t>(qGreen(src[x]));
        dst[4 * x + 2] = static_cast<std::uint8_t>(qRed(src[x]));
        dst[4 * x + 3] = 0;
      }
    }
  }
  return out;
}

// Encodes blocks the way the change-driven encoder does: per row, the changed stretch (whole
// words), at most the codec's block input.
class LineEncoder {
 public:
  explicit LineEncoder(std::size_t max_line)
      : reference_(max_line),
        masked_a_(max_line),
        masked_b_(max_line),
        data_a_(konvero::codec::SplitDataBound(max_line)),
        codes_a_(konvero::codec::SplitCodeBound(max_line)),
        data_b_(konvero::codec::SplitDataBound(max_line)),
        codes_b_(konvero::codec::SplitCodeBound(max_line)),
        out_(konvero::codec::BlockBound(max_line)) {}

  std::string Block(const std::uint8_t* before, const std::uint8_t* after, std::size_t n, bool full) {
    std::memcpy(reference_.data(), before, n);
    bool reduced = false;
    const std::size_t length =
        full ? konvero::codec::EncodeBlockFull(std::span(reference_.data(), n), std::span(after, n), out_,
                                               std::span(masked_a_.data(), n), data_a_, codes_a_, data_b_,
                                               codes_b_, 0, 0, reduced, 0, false)
             : konvero::codec::EncodeBlockDelta(std::span(reference_.data(), n), std::span(after, n), out_,
                                                data_a_, codes_a_, std::span(masked_a_.data(), n),
                                                std::span(masked_b_.data(), n), data_b_, codes_b_, 0, 0,
                                                reduced, 0, false);
    return {reinterpret_cast<const char*>(out_.data()), length};
  }

 private:
  Buffer reference_, masked_a_, masked_b_, data_a_, codes_a_, data_b_, codes_b_, out_;
};

konvero::pack::Record Lines() {
  konvero::pack::Record r;
  r.NewArray("di");
  r.NewArray("at");
  return r;
}

void AddLine(konvero::pack::Record& r, std::size_t at, std::string block) {
  r.Field("di").AsArray().Append(konvero::pack::Value::String(std::move(block)));
  r.Field("at").AsArray().Append(konvero::pack::Value::LargeInt(static_cast<std::int64_t>(at)));
}

std::string InitPayload(const Frames& f, int code, LineEncoder& lines) {
  konvero::pack::Record r = Lines();
  konvero::pack::Record& res = r.NewRecord("res");
  res.SetInteger("Width", f.width);
  res.SetInteger("Height", f.height);
  res.SetInteger("Bits", code * 8);
  res.SetInteger("Bytes", code);
  if (code == kPixelCode8Bit) r.SetString("pal", CubePalette());
  const std::size_t row = BytesPerRowFor(f.width, code);
  for (int y = 0; y < f.height; ++y) {
    const std::size_t at = row * static_cast<std::size_t>(y);
    AddLine(r, at, lines.Block(f.a.data() + at, f.a.data() + at, row, true));
  }
  return konvero::pack::Pack(r);
}

std::string UpdatePayload(const Buffer& from, const Buffer& to, std::size_t row, LineEncoder& lines) {
  konvero::pack::Record r = Lines();
  for (std::size_t at = 0; at < from.size(); at += row) {
    std::size_t left = 0, right = row;
    while (left < row && from[at + left] == to[at + left]) ++left;
    if (left == row) continue;
    while (from[at + right - 1] == to[at + right - 1]) --right;
    left &= ~std::size_t{3};
    right = std::min(row, (right + 3) & ~std::size_t{3});
    for (std::size_t s = left; s < right; s += konvero::codec::kMaxBlockInput & ~std::size_t{3}) {
      const std::size_t n = std::min(right - s, konvero::codec::kMaxBlockInput & ~std::size_t{3});
      AddLine(r, at + s, lines.Block(from.data() + at + s, to.data() + at + s, n, false));
    }
  }
  return konvero::pack::Pack(r);
}

struct Result {
  std::string scene;
  double best_ms = 0;
  std::size_t bytes = 0;
};

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dump;
  if (argc == 3 && std::string(argv[1]) == "--dump") dump = argv[2];
  std::vector<Result> results;
  for (int code : {kPixelCode8Bit, kPixelCode32Bit}) {
    for (const char* scene : {"terminal", "editor", "dialogs", "browser", "photo"}) {
      Frames f;
      const std::string base = std::string(KONVERO_BENCH_CORPUS) + "/" + scene;
      f.a = LoadFrame(base + "-a.png", code, f.width, f.height);
      f.b = LoadFrame(base + "-b.png", code, f.width, f.height);
      const std::size_t row = BytesPerRowFor(f.width, code);
      LineEncoder lines(row);
      const std::string init = InitPayload(f, code, lines);
      const std::string forth = UpdatePayload(f.a, f.b, row, lines),
                        back = UpdatePayload(f.b, f.a, row, lines);
      const std::string name = std::string(scene) + (code == kPixelCode8Bit ? "-8bit" : "-32bit");

      ScreenDecoder decoder(ZlibInflater());
      QImage picture(f.width, f.height, QImage::Format_RGB32);
      const auto apply = [&](const std::string& payload) {
        decoder.SetScreenData(konvero::pack::UnpackRecord(payload));
        for (const ScreenRect& r : decoder.ChangedRects())
          ConvertArea(*decoder.Image(), r, picture.bits(), static_cast<std::size_t>(picture.bytesPerLine()),
                      PixelOrder::kXrgb32);
      };
      apply(init);
      std::vector<double> times;
      for (int i = 0; i < kUpdates; ++i) {
        const auto start = Clock::now();
        apply(i % 2 ? back : forth);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      // The fastest run: the machine's other work only ever adds to a run's time, and the web
      // decoder's figure is taken the same way.
      results.push_back(
          {name, *std::min_element(times.begin(), times.end()), (forth.size() + back.size()) / 2});
      if (!dump.empty()) {
        std::filesystem::create_directories(dump / name);
        WriteFile(dump / name / "init.bin", init);
        WriteFile(dump / name / "update-0.bin", forth);
        WriteFile(dump / name / "update-1.bin", back);
      }
    }
  }
  std::printf(
      "desktop screen decoder per update, 1920x1080, unpack + decode + 32-bit rects (fastest of %d):\n",
      kUpdates);
  for (const Result& r : results)
    std::printf("  %-16s %8.3f ms  (%zu bytes a payload)\n", r.scene.c_str(), r.best_ms, r.bytes);
  if (!dump.empty()) {
    std::string json = "{";
    for (std::size_t i = 0; i < results.size(); ++i)
      json += (i ? ",\"" : "\"") + results[i].scene + "\":" + std::to_string(results[i].best_ms);
    WriteFile(dump / "desktop.json", json + "}\n");
  }
  return 0;
}
