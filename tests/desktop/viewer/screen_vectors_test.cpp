// Screen and cursor payload vectors shared with the web viewer's tests: sequences of payloads,
// each with the RGBA picture, the changed rectangles and the pointer state the desktop decoder
// gives after it. The files under screen_vectors/ are frozen: this test checks that the decoder
// still gives exactly them (and, where the true picture is known, that they are right); the web
// viewer's tests check that the WebAssembly build of the same decoder gives them too.
// KONVERO_REGENERATE_GOLDEN=1 rewrites them; review the diff before committing new ones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "codec/image_codec.h"
#include "desktop/viewer/bitmap_file.h"
#include "desktop/viewer/pointer_picture.h"
#include "desktop/viewer/pointer_state.h"
#include "desktop/viewer/screen_decoder.h"
#include "desktop/viewer/zlib_inflater.h"
#include "pack/packed_form.h"
#include "pack/zlib_stream.h"
#include "tests/codec/codec_test_support.h"

namespace konvero::desktop::viewer {
namespace {

using Json = nlohmann::json;
using ByteVector = std::vector<std::uint8_t>;

// ---------------------------------------------------------------- payload builders

std::string AsString(const ByteVector& b) {
  return {b.begin(), b.end()};
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string RunsFull(const ByteVector& pixels) {
  std::string out(codec::RunsBound(pixels.size()), '\0');
  out.resize(codec::EncodeRunsFull(pixels, {reinterpret_cast<std::uint8_t*>(out.data()), out.size()}));
  return out;
}

std::string RunsDelta(const ByteVector& before, const ByteVector& after) {
  std::string out(codec::RunsBound(after.size()), '\0');
  out.resize(
      codec::EncodeRunsDelta(before, after, {reinterpret_cast<std::uint8_t*>(out.data()), out.size()}));
  return out;
}

// A type-0 or type-3 block of `after` against `before`.
std::string Block(const ByteVector& before, const ByteVector& after, bool full) {
  const std::size_t n = after.size();
  ByteVector reference = before, masked_a(n), masked_b(n), data_a(codec::SplitDataBound(n)),
             codes_a(codec::SplitCodeBound(n)), data_b(codec::SplitDataBound(n)),
             codes_b(codec::SplitCodeBound(n));
  std::string out(codec::BlockBound(n), '\0');
  const codec::MutableBytes output{reinterpret_cast<std::uint8_t*>(out.data()), out.size()};
  bool reduced = false;
  out.resize(full ? codec::EncodeBlockFull(reference, after, output, masked_a, data_a, codes_a, data_b,
                                           codes_b, 0, 0, reduced, 0, false)
                  : codec::EncodeBlockDelta(reference, after, output, data_a, codes_a, masked_a, masked_b,
                                            data_b, codes_b, 0, 0, reduced, 0, false));
  return out;
}

// 256 entries: version, count, then red, green, blue, flags each.
std::string Palette(unsigned seed) {
  std::string pal = {'\x00', '\x03', '\x00', '\x01'};
  for (unsigned i = 0; i < 256; ++i) {
    pal += static_cast<char>((i * 7 + seed) & 0xFF);
    pal += static_cast<char>((i * 13 + seed * 3) & 0xFF);
    pal += static_cast<char>((255 - i + seed) & 0xFF);
    pal += '\0';
  }
  return pal;
}

class Payload {
 public:
  Payload& Res(int width, int height, int code) {
    pack::Record& res = record_.NewRecord("res");
    res.SetInteger("Width", width);
    res.SetInteger("Height", height);
    res.SetInteger("Bits", code == 0 ? 4 : code * 8);
    res.SetInteger("Bytes", code);
    return *this;
  }
  Payload& Pal(std::string pal) {
    record_.SetString("pal", std::move(pal));
    return *this;
  }
  Payload& Band(std::size_t at, std::string runs, bool zip = false) {
    return zip ? Zip(at, pack::ZCompress(runs)) : Put("img", at, std::move(runs));
  }
  // A "zip" band holding `compressed` as it is (a zlib stream or a zstd frame).
  Payload& Zip(std::size_t at, std::string compressed) { return Put("zip", at, std::move(compressed)); }
  Payload& Line(const char* name, std::size_t at, std::string bytes) {
    if (!record_.Contains(name)) record_.NewArray(name);
    if (!record_.Contains("at")) record_.NewArray("at");
    record_.Field(name).AsArray().Append(pack::Value::String(std::move(bytes)));
    record_.Field("at").AsArray().Append(pack::Value::LargeInt(static_cast<std::int64_t>(at)));
    return *this;
  }
  std::string Packed() const { return pack::Pack(record_); }

 private:
  Payload& Put(const char* name, std::size_t at, std::string bytes) {
    if (!record_.Contains("scr")) record_.NewArray("scr");
    pack::Record& band = record_.Field("scr").AsArray().Append(pack::Value()).NewRecord();
    band.SetLargeInt("at", static_cast<std::int64_t>(at));
    band.SetString(name, std::move(bytes));
    return *this;
  }

  pack::Record record_;
};

// ---------------------------------------------------------------- the sequences

struct Step {
  std::string payload;
  std::optional<ByteVector> truth;  // the exact pixels, where the test knows them
  bool refused = false;             // the decoder must raise an error for it
};

struct Sequence {
  std::string name;
  std::vector<Step> steps;
};

std::filesystem::path CodecGolden(const char* name) {
  return std::filesystem::path(KONVERO_CODEC_GOLDEN_DIR) / name;
}

// The codec's golden vectors (one strip of 4003 bytes, 8-bit) as payloads.
Sequence GoldenSequence() {
  const ByteVector previous = codec::test::ScreenLike(4003, 11);
  ByteVector current = previous;
  for (std::size_t i = 400; i < 1400; i += 3) current[i] ^= 0x40;
  std::fill(current.begin() + 2000, current.begin() + 2600, 0x7F);
  current.back() ^= 1;
  const std::string restart = Payload().Band(0, RunsFull(previous)).Packed();
  Sequence s{"codec_golden", {}};
  s.steps.push_back(
      {Payload().Res(4003, 1, 1).Pal(Palette(5)).Band(0, ReadFile(CodecGolden("runs_full.bin"))).Packed(),
       current});
  s.steps.push_back({restart, previous});
  s.steps.push_back({Payload().Band(0, ReadFile(CodecGolden("runs_delta.bin"))).Packed(), current});
  s.steps.push_back({restart, previous});
  s.steps.push_back({Payload().Line("di", 0, ReadFile(CodecGolden("block_delta.bin"))).Packed(), current});
  s.steps.push_back({restart, previous});
  s.steps.push_back({Payload().Line("di", 0, ReadFile(CodecGolden("block_delta_reduced.bin"))).Packed(), {}});
  s.steps.push_back({restart, previous});
  s.steps.push_back({Payload().Line("pu", 0, ReadFile(CodecGolden("block_full_reduced.bin"))).Packed(), {}});
  return s;
}

// A zstd frame of one RLE block: `declared` content bytes in the header, `run` bytes of 0x42 in
// the block.
std::string ZstdRleFrame(std::uint16_t declared, std::uint32_t run) {
  std::string f = {'\x28', '\xB5', '\x2F', '\xFD', '\x60'};  // magic; one segment, 2-byte size
  const std::uint32_t size_field = declared - 256u;          // 2-byte sizes count from 256
  f += static_cast<char>(size_field & 0xFF);
  f += static_cast<char>(size_field >> 8);
  const std::uint32_t header = (run << 3) | (1u << 1) | 1u;  // last block, RLE
  f += static_cast<char>(header & 0xFF);
  f += static_cast<char>((header >> 8) & 0xFF);
  f += static_cast<char>(header >> 16);
  f += '\x42';
  return f;
}

// The codec's golden run streams as zstd frames ("zip" bands of the zstd stage), beside the
// zlib ones; then hostile frames, which are refused and change nothing.
Sequence ZstdGoldenSequence() {
  const ByteVector previous = codec::test::ScreenLike(4003, 11);
  ByteVector current = previous;
  for (std::size_t i = 400; i < 1400; i += 3) current[i] ^= 0x40;
  std::fill(current.begin() + 2000, current.begin() + 2600, 0x7F);
  current.back() ^= 1;
  const std::string restart = Payload().Band(0, RunsFull(previous)).Packed();
  const std::string full = ReadFile(CodecGolden("runs_full.zst"));
  Sequence s{"zstd_golden", {}};
  s.steps.push_back({Payload().Res(4003, 1, 1).Pal(Palette(5)).Zip(0, full).Packed(), current});
  s.steps.push_back({restart, previous});
  s.steps.push_back({Payload().Zip(0, ReadFile(CodecGolden("runs_delta.zst"))).Packed(), current});
  s.steps.push_back({restart, previous});
  // Beyond the band's limit (RunsBound of 4003 bytes is 4034): refused before anything is decoded.
  s.steps.push_back({Payload().Zip(0, ZstdRleFrame(60000, 60000)).Packed(), previous, true});
  // A block larger than the size its frame declares; a frame cut short; bytes after a frame.
  s.steps.push_back({Payload().Zip(0, ZstdRleFrame(300, 4000)).Packed(), previous, true});
  s.steps.push_back({Payload().Zip(0, full.substr(0, full.size() / 2)).Packed(), previous, true});
  s.steps.push_back({Payload().Zip(0, full + "x").Packed(), previous, true});
  return s;
}

// Every payload form on an odd-sized screen of one pixel code: whole picture, zip bands, line
// blocks and line runs over parts of it, a new palette, and a payload that fails part way.
Sequence FormsSequence(int code) {
  constexpr int kWidth = 61, kHeight = 17;
  const std::size_t row = BytesPerRowFor(kWidth, code), size = row * kHeight;
  ByteVector a = codec::test::ScreenLike(size, 20 + code);
  Sequence s{"forms_code" + std::to_string(code), {}};
  Payload first;
  first.Res(kWidth, kHeight, code);
  if (code <= kPixelCode8Bit) first.Pal(Palette(1));
  s.steps.push_back({first.Band(0, RunsFull(a)).Packed(), a});

  // Rows 3 to 8 change, sent as a zip band starting at row 3.
  ByteVector b = a;
  for (std::size_t i = 3 * row + 5; i < 9 * row - 7; i += 2) b[i] = static_cast<std::uint8_t>(b[i] * 3 + 1);
  const ByteVector before_b(a.begin() + 3 * row, a.end()), after_b(b.begin() + 3 * row, b.end());
  s.steps.push_back({Payload().Band(3 * row, RunsDelta(before_b, after_b), true).Packed(), b});

  // Line blocks: part of row 2 (delta) and all of row 12 (full); line runs on row 15.
  ByteVector c = b;
  for (std::size_t i = 2 * row + row / 3; i < 2 * row + row / 2; ++i) c[i] ^= 0x5A;
  for (std::size_t i = 12 * row; i < 13 * row; ++i) c[i] = static_cast<std::uint8_t>(i);
  const auto part = [](const ByteVector& v, std::size_t from, std::size_t n) {
    return ByteVector(v.begin() + static_cast<std::ptrdiff_t>(from),
                      v.begin() + static_cast<std::ptrdiff_t>(from + n));
  };
  const std::size_t x1 = row / 4;
  Payload lines;
  lines.Line("di", 2 * row + x1,
             Block(part(b, 2 * row + x1, row - x1), part(c, 2 * row + x1, row - x1), false));
  lines.Line("di", 12 * row, Block(part(b, 12 * row, row), part(c, 12 * row, row), true));
  s.steps.push_back({lines.Packed(), c});
  ByteVector d = c;
  for (std::size_t i = 15 * row + 1; i < 15 * row + row / 2; ++i) d[i] = 0x11;
  s.steps.push_back(
      {Payload().Line("diff", 15 * row, RunsDelta(part(c, 15 * row, row), part(d, 15 * row, row))).Packed(),
       d});

  if (code <= kPixelCode8Bit) s.steps.push_back({Payload().Pal(Palette(77)).Packed(), d});

  // A good band on row 0, then a band whose stream runs past the screen: the first stays.
  ByteVector e = d;
  for (std::size_t i = 0; i < row; ++i) e[i] = 0xEE;
  std::string overrun = RunsFull(ByteVector(row * 2, 0x33));
  s.steps.push_back({Payload()
                         .Band(0, RunsDelta(part(d, 0, row), part(e, 0, row)))
                         .Band(size - row, std::move(overrun))
                         .Packed(),
                     {}});
  // And a payload that is not a packed record at all: nothing changes.
  s.steps.push_back({std::string("\xA1\x63res\x1A", 6), {}});
  return s;
}

// ---------------------------------------------------------------- cursors

void PutLE(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A bottom-up bitmap file as the host writes them, from top-down rows of `bits`-bit pixels.
std::string BitmapFile(int width, int height, int bits, const std::vector<std::uint32_t>& palette,
                       const std::function<std::uint32_t(int x, int y)>& pixel) {
  const std::size_t stride = ((static_cast<std::size_t>(width) * bits + 31) / 32) * 4;
  const std::size_t offset = 14 + 40 + 4 * palette.size();
  std::string out = "BM";
  PutLE(out, static_cast<std::uint32_t>(offset + stride * height), 4);
  PutLE(out, 0, 4);
  PutLE(out, static_cast<std::uint32_t>(offset), 4);
  for (std::uint32_t v : {40u, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)})
    PutLE(out, v, 4);
  PutLE(out, 1, 2);
  PutLE(out, static_cast<std::uint32_t>(bits), 2);
  for (std::uint32_t v : {0u, static_cast<std::uint32_t>(stride * height), 2835u, 2835u,
                          static_cast<std::uint32_t>(palette.size()), 0u})
    PutLE(out, v, 4);
  for (std::uint32_t c : palette) PutLE(out, c, 4);
  for (int y = height - 1; y >= 0; --y) {
    std::string row(stride, '\0');
    for (int x = 0; x < width; ++x) {
      const std::uint32_t p = pixel(x, y);
      if (bits == 4) {
        row[static_cast<std::size_t>(x) / 2] |= static_cast<char>(p << (x % 2 ? 0 : 4));
      } else {
        for (int k = 0; k < bits / 8; ++k)
          row[static_cast<std::size_t>(x) * bits / 8 + k] = static_cast<char>(p >> (8 * k));
      }
    }
    out += row;
  }
  return out;
}

// A 12 x 9 arrow-ish pointer: colour where the mask covers, a white-on-black outline.
std::pair<std::string, std::string> DrawnPointer() {
  const auto inside = [](int x, int y) { return x <= y && x < 9; };
  const std::string image = BitmapFile(12, 9, 32, {}, [&](int x, int y) {
    return inside(x, y) ? (x == y ? 0xFFFFFFu : 0x2050D0u) : (x == 11 ? 0x00FF00u : 0u);
  });
  const std::string mask =
      BitmapFile(12, 9, 4, {0x000000, 0xFFFFFF}, [&](int x, int y) { return inside(x, y) ? 0u : 1u; });
  return {image, mask};
}

std::vector<std::string> CursorPayloads() {
  const auto [image, mask] = DrawnPointer();
  pack::Record drawn;
  drawn.SetBoolean("V", true);
  drawn.SetInteger("X", 40);
  drawn.SetInteger("Y", 7);
  drawn.SetText("U", "Ann");
  drawn.SetInteger("HX", 1);
  drawn.SetInteger("HY", 2);
  drawn.SetByteStream("I", image);
  drawn.SetByteStream("M", mask);
  pack::Record moved;
  moved.SetInteger("X", 41);
  moved.SetInteger("Y", 9);
  pack::Record standard;
  standard.SetInteger("C", 4);  // the I-beam
  pack::Record hidden;
  hidden.SetBoolean("V", false);
  pack::Record wrong;
  wrong.SetText("X", "left");
  return {pack::Pack(drawn), pack::Pack(moved), pack::Pack(standard), pack::Pack(hidden), pack::Pack(wrong)};
}

// ---------------------------------------------------------------- the frozen files

std::filesystem::path VectorDir() {
  return std::filesystem::path(KONVERO_SCREEN_VECTOR_DIR);
}

Json RectsJson(const std::vector<ScreenRect>& rects) {
  Json out = Json::array();
  for (const ScreenRect& r : rects) out.push_back({r.x, r.y, r.width, r.height});
  return out;
}

std::string RgbaOf(const ScreenImage* image) {
  if (!image) return {};
  std::string out(static_cast<std::size_t>(image->Width()) * image->Height() * 4, '\0');
  ConvertArea(*image, {0, 0, image->Width(), image->Height()}, reinterpret_cast<std::uint8_t*>(out.data()),
              static_cast<std::size_t>(image->Width()) * 4, PixelOrder::kRgba8);
  return out;
}

// Runs every sequence through the desktop decoder: the manifest and the files it names.
struct Vectors {
  Json manifest;
  std::vector<std::pair<std::string, std::string>> files;  // name, bytes
};

Vectors MakeVectors() {
  Vectors v;
  v.manifest["screens"] = Json::array();
  std::vector<Sequence> sequences{GoldenSequence(), ZstdGoldenSequence()};
  for (int code = 0; code <= kHighestPixelCode; ++code) sequences.push_back(FormsSequence(code));
  for (const Sequence& s : sequences) {
    ScreenDecoder decoder(ZlibInflater());
    Json steps = Json::array();
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
      const std::string base = s.name + "_" + std::to_string(i);
      bool failed = false;
      std::vector<ScreenRect> rects;
      try {
        decoder.SetScreenData(pack::UnpackRecord(s.steps[i].payload));
        rects = decoder.ChangedRects();
      } catch (const std::exception&) {
        failed = true;
      }
      const ScreenImage* image = decoder.Image();
      EXPECT_TRUE(image != nullptr) << base;
      if (!image) continue;
      if (s.steps[i].truth) {
        EXPECT_TRUE(image->Pixels() == *s.steps[i].truth) << base << " decodes wrongly";
      }
      if (s.steps[i].refused) {
        EXPECT_TRUE(failed) << base << " is not refused";
      }
      v.files.emplace_back(base + ".payload", s.steps[i].payload);
      v.files.emplace_back(base + ".rgba", RgbaOf(image));
      steps.push_back({{"payload", base + ".payload"},
                       {"rgba", base + ".rgba"},
                       {"width", image->Width()},
                       {"height", image->Height()},
                       {"error", failed},
                       {"rects", RectsJson(rects)}});
    }
    v.manifest["screens"].push_back({{"name", s.name}, {"steps", steps}});
  }

  PointerState pointer;
  Json cursors = Json::array();
  const std::vector<std::string> payloads = CursorPayloads();
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const std::string base = "cursor_" + std::to_string(i);
    bool failed = false, changed = false;
    try {
      changed = pointer.Apply(pack::UnpackRecord(payloads[i]));
    } catch (const std::exception&) {
      failed = true;
    }
    const PointerPicture picture = pointer.Standard() ? PointerPicture()
                                                      : ComposePointer(ReadBitmapFile(pointer.ImageFile()),
                                                                       ReadBitmapFile(pointer.MaskFile()));
    v.files.emplace_back(base + ".payload", payloads[i]);
    v.files.emplace_back(base + ".rgba", AsString(ByteVector(picture.rgba.begin(), picture.rgba.end())));
    cursors.push_back({{"payload", base + ".payload"},
                       {"error", failed},
                       {"changed", changed},
                       {"visible", pointer.Visible()},
                       {"x", pointer.X()},
                       {"y", pointer.Y()},
                       {"hotX", pointer.HotX()},
                       {"hotY", pointer.HotY()},
                       {"user", pointer.User()},
                       {"standard", pointer.Standard() ? Json(pointer.Shape()) : Json(nullptr)},
                       {"width", picture.width},
                       {"height", picture.height},
                       {"rgba", base + ".rgba"}});
  }
  v.manifest["cursors"] = cursors;
  return v;
}

TEST(ScreenVectors, DesktopDecoderGivesTheFrozenVectors) {
  const Vectors v = MakeVectors();
  const std::filesystem::path dir = VectorDir();
  std::vector<std::pair<std::string, std::string>> all = v.files;
  all.emplace_back("manifest.json", v.manifest.dump(1) + "\n");
  if (std::getenv("KONVERO_REGENERATE_GOLDEN") != nullptr) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (const auto& [name, bytes] : all)
      std::ofstream(dir / name, std::ios::binary)
          .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return;
  }
  for (const auto& [name, bytes] : all) {
    ASSERT_TRUE(std::filesystem::exists(dir / name))
        << "missing " << dir / name << " (run with KONVERO_REGENERATE_GOLDEN=1)";
    EXPECT_TRUE(ReadFile(dir / name) == bytes) << name << " differs from the frozen vector";
  }
}

}  // namespace
}  // namespace konvero::desktop::viewer
