// The image codec on real screens (bench/corpus, made by bench/make-screen-corpus), each figure
// beside its peers on the same frames in the same run:
//  1. full frame: run stream + zlib level 1 against zlib 1, lz4 and zstd 1 on the raw frame; the
//     zstd stage (run stream + zstd 1 and 3) beside run stream + zlib 1, and zstd 3 alone;
//  2. unchanged frame: EncodeRunsDelta against memcmp of the two frames;
//  3. typical change (scrolled terminal, moved window): delta path against the full path, with
//     either last stage;
//  4. decode: inflate + DecodeRuns against memcpy and against inflating the raw frame; zstd +
//     DecodeRuns beside inflate + DecodeRuns.
// A summary of the ratios and the targets they meet follows the usual table, then the bytes of
// a first picture plus a typical change in each colour depth with either last stage (what a
// viewer receives: the rows are zlib at the default level 6 today, zstd 3 with the zstd stage).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <QImage>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/image_codec.h"

#ifdef KONVERO_HAVE_LZ4
#include <lz4.h>
#endif
#include <zstd.h>

#include "platform/pixel_format.h"

namespace {

using namespace konvero::codec;
using Buffer = std::vector<std::uint8_t>;

// One scene: its first frame and the frame after a typical change, as 32-bit pixels with the
// unused top byte clear, as an X server hands them out.
struct Scene {
  std::string name;
  // Pixels take 4 bytes and rows follow each other without padding. PrintColourDepths works out
  // the height from `a` and reads `b` with it, so both frames need the same dimensions.
  Buffer a, b;
  int width = 0;
};

Buffer LoadFrame(const std::string& path) {
  QImage image(QString::fromStdString(path));
  if (image.isNull()) throw std::runtime_error("cannot read " + path);
  // Whatever the PNG holds, each pixel becomes one 32-bit word.
  image = image.convertToFormat(QImage::Format_RGB32);
  Buffer out(static_cast<std::size_t>(image.width()) * image.height() * 4);
  // Going through constScanLine keeps the result free of row padding whatever stride the QImage
  // has.
  for (int y = 0; y < image.height(); ++y) {
    std::memcpy(out.data() + static_cast<std::size_t>(y) * image.width() * 4, image.constScanLine(y),
                static_cast<std::size_t>(image.width()) * 4);
  }
  // Byte 3 of each pixel is the unused top byte on a little-endian machine. Qt sets it to 0xFF in
  // this format.
  for (std::size_t i = 3; i < out.size(); i += 4) out[i] = 0;
  return out;
}

// The pictures are read on the first call, which Register makes, and then stay in memory, so the
// benchmarks can hold references to them. An unreadable picture throws there, before anything is
// timed. A scene's index in this list is the benchmark's argument and part of the name that Find
// looks up.
const std::vector<Scene>& Scenes() {
  static const std::vector<Scene> kScenes = [] {
    std::vector<Scene> s;
    for (const char* name : {"terminal", "editor", "dialogs", "browser", "photo"}) {
      const std::string base = std::string(KONVERO_BENCH_CORPUS) + "/" + name;
      s.push_back({name, LoadFrame(base + "-a.png"), LoadFrame(base + "-b.png"),
                   QImage(QString::fromStdString(base + "-a.png")).width()});
    }
    return s;
  }();
  return kScenes;
}

// zlib with one stream kept across calls, the same for every peer that uses it.
class Deflater {
 public:
  Deflater() {
    if (deflateInit(&z_, 1) != Z_OK) throw std::runtime_error("deflateInit");
  }
  ~Deflater() { deflateEnd(&z_); }
  // Returns the packed size and leaves `out` at the larger bound, so callers must go by the return
  // value and not by out.size(). Resetting the stream keeps its memory, so a timed loop does not
  // pay for setting zlib up again.
  std::size_t Compress(const std::uint8_t* in, std::size_t n, Buffer& out) {
    out.resize(deflateBound(&z_, n));
    deflateReset(&z_);
    z_.next_in = const_cast<Bytef*>(in);
    z_.avail_in = static_cast<uInt>(n);
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(out.size());
    // With room for deflateBound bytes a single Z_FINISH call completes the stream, so any other
    // result is an error.
    if (deflate(&z_, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    return out.size() - z_.avail_out;
  }

 private:
  z_stream z_{};
};

// zstd with one context kept across calls.
class ZstdStage {
 public:
  ZstdStage() : c_(ZSTD_createCCtx()), d_(ZSTD_createDCtx()) {}
  ~ZstdStage() {
    ZSTD_freeCCtx(c_);
    ZSTD_freeDCtx(d_);
  }
  // The destructor frees both contexts, so a copy would free them a second time.
  ZstdStage(const ZstdStage&) = delete;
  ZstdStage& operator=(const ZstdStage&) = delete;
  // The level is given per call, so one object serves level 1 and level 3. As with Deflater, `out`
  // stays at its bound and only the returned number of bytes is valid.
  std::size_t Compress(const std::uint8_t* in, std::size_t n, Buffer& out, int level) {
    out.resize(ZSTD_compressBound(n));
    const std::size_t size = ZSTD_compressCCtx(c_, out.data(), out.size(), in, n, level);
    if (ZSTD_isError(size)) throw std::runtime_error("zstd");
    return size;
  }
  // `capacity` must cover the whole unpacked result; with less, zstd reports an error and this
  // throws.
  std::size_t Decompress(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t capacity) {
    const std::size_t size = ZSTD_decompressDCtx(d_, out, capacity, in, n);
    if (ZSTD_isError(size)) throw std::runtime_error("unzstd");
    return size;
  }

 private:
  ZSTD_CCtx* c_;
  ZSTD_DCtx* d_;
};

// The decoding side of Deflater: one zlib stream, reset rather than rebuilt for each call.
class Inflater {
 public:
  Inflater() {
    if (inflateInit(&z_) != Z_OK) throw std::runtime_error("inflateInit");
  }
  ~Inflater() { inflateEnd(&z_); }
  std::size_t Decompress(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t capacity) {
    inflateReset(&z_);
    z_.next_in = const_cast<Bytef*>(in);
    z_.avail_in = static_cast<uInt>(n);
    z_.next_out = out;
    z_.avail_out = static_cast<uInt>(capacity);
    // Everything is asked for in one call, so an output buffer that is too small, or input that is
    // cut short, ends without Z_STREAM_END and throws.
    if (inflate(&z_, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("inflate");
    return capacity - z_.avail_out;
  }

 private:
  z_stream z_{};
};

// Call it after the timing loop, when the iteration count is final. `compressed` is the size from
// the last pass, which stands for all of them as the input does not change. A raw frame of
// 8,294,400 bytes packed into 829,440 gives a ratio of 10. Throughput counts raw bytes, so stages
// with different output sizes can be compared.
void SetRatio(benchmark::State& state, std::size_t raw, std::size_t compressed) {
  state.counters["ratio"] = static_cast<double>(raw) / static_cast<double>(compressed);
  state.counters["bytes"] = static_cast<double>(compressed);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw));
}

// 1. Full frame.
// Run stream of a whole frame, then zlib level 1.
void RunsThenZlib1(benchmark::State& state, const Buffer& frame) {
  // Both buffers live outside the loop, so at most the first pass pays for growing `packed`.
  // `runs` keeps the full RunsBound length; just its first n bytes belong to the current frame,
  // which is why n is passed on.
  Buffer runs(RunsBound(frame.size())), packed;
  Deflater zlib;
  std::size_t size = 0;
  for (auto _ : state) {
    const std::size_t n = EncodeRunsFull(frame, runs);
    size = zlib.Compress(runs.data(), n, packed);
    // Keeps the compiler from dropping work whose output is never read.
    benchmark::DoNotOptimize(packed.data());
  }
  SetRatio(state, frame.size(), size);
}

void FullRunsZlib1(benchmark::State& state) {
  RunsThenZlib1(state, Scenes()[state.range(0)].a);
}

// The run stream without a last stage, which shows how much of FullRunsZlib1's time and ratio is
// its own. It appears in the usual table but in neither summary.
void FullRunsOnly(benchmark::State& state) {
  const Scene& s = Scenes()[state.range(0)];
  Buffer runs(RunsBound(s.a.size()));
  std::size_t size = 0;
  for (auto _ : state) {
    size = EncodeRunsFull(s.a, runs);
    benchmark::DoNotOptimize(runs.data());
  }
  SetRatio(state, s.a.size(), size);
}

// Uses the same Deflater and level as FullRunsZlib1, so the run stream is the only difference
// between the two.
void FullZlib1(benchmark::State& state) {
  const Scene& s = Scenes()[state.range(0)];
  Buffer packed;
  Deflater zlib;
  std::size_t size = 0;
  for (auto _ : state) {
    size = zlib.Compress(s.a.data(), s.a.size(), packed);
    benchmark::DoNotOptimize(packed.data());
  }
  SetRatio(state, s.a.size(), size);
}

#ifdef KONVERO_HAVE_LZ4
// Exists only when LZ4 was found at build time; otherwise PrintSummary finds no result for it and
// shows 0.
void FullLz4(benchmark::State& state) {
  const Scene& s = Scenes()[state.range(0)];
  Buffer packed(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(s.a.size()))));
  std::size_t size = 0;
  for (auto _ : state) {
    size = static_cast<std::size_t>(LZ4_compress_default(
        reinterpret_cast<const char*>(s.a.data()), reinterpret_cast<char*>(packed.data()),
        static_cast<int>(s.a.size()), static_cast<int>(packed.size())));
    benchmark::DoNotOptimize(packed.data());
  }
  SetRatio(state, s.a.size(), size);
}
#endif

void FullZstd1(benchmark::State& state) {
  const Scene& s = Scenes()[state.range(0)];
  Buffer packed(ZSTD_compressBound(s.a.size()));
  // Created before the loop, so the timed calls do not include setting up a context.
  ZSTD_CCtx* context = ZSTD_createCCtx();
  std::size_t size = 0;
  for (auto _ : state) {
    size = ZSTD_compressCCtx(context, packed.data(), packed.size(), s.a.data(), s.a.size(), 1);
    benchmark::DoNotOptimize(packed.data());
  }
  ZSTD_freeCCtx(context);
  SetRatio(state, s.a.size(), size);
}

// The zstd stage: the run stream of a whole frame, then zstd at `level`.
void RunsThenZstd(benchmark::State& state, const Buffer& frame, int level) {
  Buffer runs(RunsBound(frame.size())), packed;
  ZstdStage zstd;
  std::size_t size = 0;
  for (auto _ : state) {
    const std::size_t n = EncodeRunsFull(frame, runs);
    size = zstd.Compress(runs.data(), n, packed, level);
    benchmark::DoNotOptimize(packed.data());
  }
  SetRatio(state, frame.size(), size);
}

void FullRunsZstd1(benchmark::State& state) {
  RunsThenZstd(state, Scenes()[state.range(0)].a, 1);
}

void FullRunsZstd3(benchmark::State& state) {
  RunsThenZstd(state, Scenes()[state.range(0)].a, 3);
}

// zstd 3 straight on the pixels. Against FullRunsZstd3 it shows what the run stream adds, and the
// summary lists it as "zs3 alone".
void FullZstd3(benchmark::State& state) {
  const Scene& s = Scenes()[state.range(0)];
  Buffer packed;
  ZstdStage zstd;
  std::size_t size = 0;
  for (auto _ : state) {
    size = zstd.Compress(s.a.data(), s.a.size(), packed, 3);
    benchmark::DoNotOptimize(packed.data());
  }
  SetRatio(state, s.a.size(), size);
}

// 2. Unchanged frame: the delta finds nothing to send.
void UnchangedDelta(benchmark::State& state) {
  const Scene& s = Scenes()[state.range(0)];
  // Equal content in separate memory, so both frames have to be read, as two grabbed frames would
  // be.
  const Buffer copy = s.a;
  Buffer runs(RunsBound(s.a.size()));
  for (auto _ : state) benchmark::DoNotOptimize(EncodeRunsDelta(s.a, copy, runs));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.a.size()));
}

void UnchangedMemcmp(benchmark::State& state) {
  const Scene& s = Scenes()[state.range(0)];
  const Buffer copy = s.a;
  // Equal buffers make memcmp go through to the end, so this is the cost of looking at every byte
  // of both frames once.
  for (auto _ : state) benchmark::DoNotOptimize(std::memcmp(s.a.data(), copy.data(), s.a.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.a.size()));
}

// 3. Typical change: the delta of the second frame against the first, against sending it whole.
void ChangeDeltaZlib1(benchmark::State& state) {
  const Scene& s = Scenes()[state.range(0)];
  Buffer runs(RunsBound(s.b.size())), packed;
  Deflater zlib;
  std::size_t size = 0;
  for (auto _ : state) {
    // The earlier frame comes first and the new one second; swapping them would encode the change
    // backwards.
    const std::size_t n = EncodeRunsDelta(s.a, s.b, runs);
    size = zlib.Compress(runs.data(), n, packed);
    benchmark::DoNotOptimize(packed.data());
  }
  // The ratio is the whole second frame over the bytes of the change, so a small change gives a
  // very high figure.
  SetRatio(state, s.b.size(), size);
}

// The same delta as ChangeDeltaZlib1 with the other last stage, so the byte counts of the two
// differ by the compressor alone.
void ChangeDeltaZstd3(benchmark::State& state) {
  const Scene& s = Scenes()[state.range(0)];
  Buffer runs(RunsBound(s.b.size())), packed;
  ZstdStage zstd;
  std::size_t size = 0;
  for (auto _ : state) {
    const std::size_t n = EncodeRunsDelta(s.a, s.b, runs);
    size = zstd.Compress(runs.data(), n, packed, 3);
    benchmark::DoNotOptimize(packed.data());
  }
  SetRatio(state, s.b.size(), size);
}

// Sends the second frame whole, which gives the byte count that the delta path is set against.
void ChangeFullZlib1(benchmark::State& state) {
  RunsThenZlib1(state, Scenes()[state.range(0)].b);
}

// 4. Decode.
void DecodeInflateRuns(benchmark::State& state) {
  const Scene& s = Scenes()[state.range(0)];
  Buffer runs(RunsBound(s.a.size())), packed, image(s.a.size());
  Deflater zlib;
  // The encoder fills the buffer before resize is called with its result, and shrinking a vector
  // keeps the bytes at its front.
  runs.resize(EncodeRunsFull(s.a, runs));
  // Compress first grows `packed` to its bound and fills it; the resize then cuts it to the bytes
  // really used, so packed.size() is the exact input length for the loop.
  packed.resize(zlib.Compress(runs.data(), runs.size(), packed));
  // Exactly the length of the run stream, so a longer result would not fit and Decompress would
  // throw.
  Buffer inflated(runs.size());
  Inflater unzip;
  for (auto _ : state) {
    const std::size_t n = unzip.Decompress(packed.data(), packed.size(), inflated.data(), inflated.size());
    DecodeRuns(Bytes(inflated.data(), n), image, 0, image.size());
    benchmark::DoNotOptimize(image.data());
  }
  // Compared after the loop, so the check is not timed. The image started as zeros, so any
  // non-zero pixel that was never written shows up as a difference.
  if (image != s.a) state.SkipWithError("decoded frame differs");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.a.size()));
}

// Repeats DecodeInflateRuns with zstd 3 as the last stage, on the same run stream and with the
// same check at the end.
void DecodeZstdRuns(benchmark::State& state) {
  const Scene& s = Scenes()[state.range(0)];
  Buffer runs(RunsBound(s.a.size())), packed, image(s.a.size());
  ZstdStage zstd;
  runs.resize(EncodeRunsFull(s.a, runs));
  packed.resize(zstd.Compress(runs.data(), runs.size(), packed, 3));
  Buffer unpacked(runs.size());
  for (auto _ : state) {
    const std::size_t n = zstd.Decompress(packed.data(), packed.size(), unpacked.data(), unpacked.size());
    DecodeRuns(Bytes(unpacked.data(), n), image, 0, image.size());
    benchmark::DoNotOptimize(image.data());
  }
  if (image != s.a) state.SkipWithError("decoded frame differs");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.a.size()));
}

// Decoding the runs without unpacking first. The difference from DecodeInflateRuns is roughly
// zlib's share of the time.
void DecodeRunsOnly(benchmark::State& state) {
  const Scene& s = Scenes()[state.range(0)];
  Buffer runs(RunsBound(s.a.size())), image(s.a.size());
  runs.resize(EncodeRunsFull(s.a, runs));
  for (auto _ : state) {
    DecodeRuns(runs, image, 0, image.size());
    benchmark::DoNotOptimize(image.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.a.size()));
}

// Inflates straight into the image, with no run stream in between. This is the time that the
// decode target is measured against.
void DecodeInflateRaw(benchmark::State& state) {
  const Scene& s = Scenes()[state.range(0)];
  Buffer packed, image(s.a.size());
  Deflater zlib;
  packed.resize(zlib.Compress(s.a.data(), s.a.size(), packed));
  Inflater unzip;
  for (auto _ : state) {
    unzip.Decompress(packed.data(), packed.size(), image.data(), image.size());
    benchmark::DoNotOptimize(image.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.a.size()));
}

// The least a decoder could cost: writing one frame's worth of bytes.
void DecodeMemcpy(benchmark::State& state) {
  const Scene& s = Scenes()[state.range(0)];
  Buffer image(s.a.size());
  for (auto _ : state) {
    std::memcpy(image.data(), s.a.data(), s.a.size());
    benchmark::DoNotOptimize(image.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.a.size()));
}

// Keeps each run's time and counters for the summary, while printing as usual.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  struct Result {
    double time = 0;  // ms
    // Stays 0, as does `bytes`, for benchmarks that set no such counter, among them the memcmp,
    // memcpy and decode ones.
    double ratio = 0;
    double bytes = 0;
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      Result r;
      // Time per iteration in the benchmark's own unit. Register sets milliseconds for each of
      // them, and the summaries rely on that when they print times.
      r.time = run.GetAdjustedRealTime();
      if (auto it = run.counters.find("ratio"); it != run.counters.end()) r.ratio = it->second;
      if (auto it = run.counters.find("bytes"); it != run.counters.end()) r.bytes = it->second;
      // A second run under the same name replaces the first.
      results_[run.benchmark_name()] = r;
    }
    // The base class does the normal printing; without this call the usual table would be missing.
    ConsoleReporter::ReportRuns(runs);
  }

  const Result* Find(const std::string& name, std::size_t scene) const {
    // Rebuilds the full name, for example "FullZlib1/terminal/0": Register supplies the first two
    // parts and the library appends the argument. Options that extend the name, such as MinTime,
    // would make the lookup fail. The result is null for a benchmark that did not run.
    auto it = results_.find(name + "/" + Scenes()[scene].name + "/" + std::to_string(scene));
    return it == results_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Result> results_;
};

void PrintSummary(const SummaryReporter& r) {
  std::printf("\nCodec against its peers, per scene (time ratios: lower is faster for the codec)\n");
  std::printf("%-9s | %7s %7s %7s %7s | %9s %9s | %8s | %9s %9s | %9s %9s\n", "scene", "run+z1", "zlib1",
              "lz4", "zstd1", "ratio/z1", "time/z1", "dlt/cmp", "chg bytes", "full bytes", "dec/infl",
              "dec/cpy");
  // One scene that misses a target clears its flag, and later scenes cannot set it again.
  bool ratio_met = true, speed_met = true, delta_met = true, decode_met = true;
  for (std::size_t i = 0; i < Scenes().size(); ++i) {
    const auto* runs = r.Find("FullRunsZlib1", i);
    const auto* zlib = r.Find("FullZlib1", i);
    const auto* lz4 = r.Find("FullLz4", i);
    const auto* zstd = r.Find("FullZstd1", i);
    const auto* delta = r.Find("UnchangedDelta", i);
    const auto* cmp = r.Find("UnchangedMemcmp", i);
    const auto* change = r.Find("ChangeDeltaZlib1", i);
    const auto* change_full = r.Find("ChangeFullZlib1", i);
    const auto* decode = r.Find("DecodeInflateRuns", i);
    const auto* inflate_raw = r.Find("DecodeInflateRaw", i);
    const auto* copy = r.Find("DecodeMemcpy", i);
    // A scene is skipped when a needed benchmark is missing, for example after --benchmark_filter.
    // lz4 and zstd are left out of the test because their columns can show 0.
    if (!runs || !zlib || !delta || !cmp || !change || !change_full || !decode || !inflate_raw || !copy)
      continue;
    // Each figure is the codec over its peer. Ratios of 30 and 12 give a gain of 2.5, which meets
    // the target of 2; a decode of 1.2 ms against 3 ms for the raw inflate costs 0.4, within the
    // limit of 0.5.
    const double ratio_gain = runs->ratio / zlib->ratio;
    const double speed = runs->time / zlib->time;
    const double delta_cost = delta->time / cmp->time;
    const double decode_cost = decode->time / inflate_raw->time;
    ratio_met &= ratio_gain >= 2.0;
    speed_met &= speed <= 1.0;
    delta_met &= delta_cost <= 2.0;
    decode_met &= decode_cost <= 0.5;
    std::printf("%-9s | %7.1f %7.1f %7.1f %7.1f | %9.2f %9.2f | %8.2f | %9.0f %9.0f | %9.2f %9.2f\n",
                Scenes()[i].name.c_str(), runs->ratio, zlib->ratio, lz4 ? lz4->ratio : 0.0,
                zstd ? zstd->ratio : 0.0, ratio_gain, speed, delta_cost, change->bytes, change_full->bytes,
                decode_cost, decode->time / copy->time);
  }
  std::printf(
      "columns: compression ratios of run+zlib1, zlib1, lz4, zstd1 (0: peer not built); run+zlib1's\n"
      "ratio and time over zlib1's; unchanged-frame delta time over memcmp; bytes of a typical change\n"
      "by the delta path and by the full path; decode time over inflating the raw frame and over memcpy\n");
  std::printf(
      "targets: ratio >= 2x zlib1 [%s]; encode no slower than zlib1 [%s]; unchanged delta within 2x of\n"
      "memcmp [%s]; decode at most 0.5x the raw inflate [%s]\n",
      ratio_met ? "met" : "NOT met", speed_met ? "met" : "NOT met", delta_met ? "met" : "NOT met",
      decode_met ? "met" : "NOT met");
}

// The zstd stage beside zlib 1, per scene: ratios and times of a full frame, bytes of a typical
// change, decode times.
void PrintZstdSummary(const SummaryReporter& r) {
  std::printf("\nThe zstd stage beside zlib 1 (run stream first in each; time in ms per 1080p frame)\n");
  std::printf("%-9s | %8s %8s %8s %8s | %7s %7s %7s | %9s %9s | %8s %8s\n", "scene", "ratio z1", "ratio zs1",
              "ratio zs3", "zs3 alone", "ms z1", "ms zs1", "ms zs3", "chg z1 B", "chg zs3 B", "dec z1",
              "dec zs3");
  for (std::size_t i = 0; i < Scenes().size(); ++i) {
    const auto* z1 = r.Find("FullRunsZlib1", i);
    const auto* zs1 = r.Find("FullRunsZstd1", i);
    const auto* zs3 = r.Find("FullRunsZstd3", i);
    const auto* alone = r.Find("FullZstd3", i);
    const auto* cz1 = r.Find("ChangeDeltaZlib1", i);
    const auto* czs3 = r.Find("ChangeDeltaZstd3", i);
    const auto* dz1 = r.Find("DecodeInflateRuns", i);
    const auto* dzs3 = r.Find("DecodeZstdRuns", i);
    // Every column here comes from one of these results, so a scene with any of them missing is
    // left out.
    if (!z1 || !zs1 || !zs3 || !alone || !cz1 || !czs3 || !dz1 || !dzs3) continue;
    std::printf("%-9s | %8.1f %8.1f %8.1f %8.1f | %7.2f %7.2f %7.2f | %9.0f %9.0f | %8.2f %8.2f\n",
                Scenes()[i].name.c_str(), z1->ratio, zs1->ratio, zs3->ratio, alone->ratio, z1->time,
                zs1->time, zs3->time, cz1->bytes, czs3->bytes, dz1->time, dzs3->time);
  }
}

// Bytes a viewer receives for a first picture plus one typical change of each scene, by colour
// depth and last stage.
void PrintColourDepths() {
  using konvero::platform::PixelCode;
  struct Depth {
    const char* name;
    PixelCode code;
  };
  // The order must match the heading printed below, as each depth adds its two columns when its
  // turn comes.
  const Depth depths[] = {
      {"exact", PixelCode::k32bit}, {"16-bit", PixelCode::k16bit}, {"8-bit", PixelCode::k8bit}};
  std::printf("\nBytes of a first picture + a typical change, by colour depth and last stage\n");
  std::printf("%-9s | %10s %10s | %10s %10s | %10s %10s | %s\n", "scene", "exact z6", "exact zs3", "16bit z6",
              "16bit zs3", "8bit z6", "8bit zs3", "exact zs3 / 8bit z6");
  double sum_exact_zstd = 0, sum_8bit_zlib = 0, sum_16_zstd = 0;
  for (const Scene& s : Scenes()) {
    std::printf("%-9s |", s.name.c_str());
    // Declared outside the depth loop because the last column divides a figure from the first
    // depth by one from the last.
    double exact_zstd = 0, eight_zlib = 0;
    for (const Depth& d : depths) {
      // Bytes to pixels to rows: 8,294,400 / 4 / 1920 is 1080.
      const int height = static_cast<int>(s.a.size() / 4 / static_cast<std::size_t>(s.width));
      const std::size_t row = konvero::platform::RowBytes(d.code, s.width);
      Buffer a(row * static_cast<std::size_t>(height)), b(a.size());
      for (int y = 0; y < height; ++y) {
        // Byte offset of row y in the 32-bit source; row 10 of a 1920 wide frame starts at 76,800.
        // The destination has its own row length, which depends on the depth.
        const auto at = static_cast<std::size_t>(y) * static_cast<std::size_t>(s.width) * 4;
        konvero::platform::ConvertRow(d.code, reinterpret_cast<const std::uint32_t*>(s.a.data() + at),
                                      s.width, a.data() + static_cast<std::size_t>(y) * row);
        konvero::platform::ConvertRow(d.code, reinterpret_cast<const std::uint32_t*>(s.b.data() + at),
                                      s.width, b.data() + static_cast<std::size_t>(y) * row);
      }
      Buffer full(RunsBound(a.size())), change(RunsBound(a.size())), packed;
      // As in the decode benchmarks, the buffers start at their bound and are cut to what was
      // written, because the compressors below take size() as the input length.
      full.resize(EncodeRunsFull(a, full));
      change.resize(EncodeRunsDelta(a, b, change));
      Buffer both(full);
      both.insert(both.end(), change.begin(), change.end());
      z_stream z{};
      // Level 6 here, unlike the level 1 of Deflater, because this table counts what a viewer
      // receives.
      deflateInit(&z, 6);
      const auto zlib6 = [&](const Buffer& in) {
        Buffer out(deflateBound(&z, in.size()));
        // Starts a new stream, so the change is packed without any help from the first picture
        // packed before it.
        deflateReset(&z);
        z.next_in = const_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_FINISH);
        return out.size() - z.avail_out;
      };
      // Two packed blocks, the first picture and then the change, with their sizes added.
      const double bytes_zlib = static_cast<double>(zlib6(full) + zlib6(change));
      deflateEnd(&z);
      ZstdStage zstd;
      // Both calls write into `packed`, the later over the earlier. That does no harm, since only
      // the returned sizes are used.
      const double bytes_zstd = static_cast<double>(zstd.Compress(full.data(), full.size(), packed, 3) +
                                                    zstd.Compress(change.data(), change.size(), packed, 3));
      std::printf(" %10.0f %10.0f |", bytes_zlib, bytes_zstd);
      if (d.code == PixelCode::k32bit) exact_zstd = bytes_zstd;
      if (d.code == PixelCode::k8bit) eight_zlib = bytes_zlib;
      // The 16-bit figure goes straight into its total, as no per-scene column needs it again.
      if (d.code == PixelCode::k16bit) sum_16_zstd += bytes_zstd;
    }
    sum_exact_zstd += exact_zstd;
    sum_8bit_zlib += eight_zlib;
    // Below 1 means that exact colour with zstd takes fewer bytes than 8-bit colour with zlib:
    // 300,000 over 400,000 prints 0.75.
    std::printf(" %.2f\n", exact_zstd / eight_zlib);
  }
  // These are ratios of the totals, not means of the ratios above, so scenes with many bytes weigh
  // more.
  std::printf(
      "all scenes: exact colour with zstd 3 is %.2fx the bytes of 8-bit with zlib 6 (today's default);\n"
      "16-bit with zstd 3 is %.2fx\n",
      sum_exact_zstd / sum_8bit_zlib, sum_16_zstd / sum_8bit_zlib);
}

void Register() {
  // Registers one benchmark per scene, so that each scene gets its own row and its own entry in
  // SummaryReporter. The index passed as the argument is what the functions read back with
  // state.range(0).
  const auto add = [](const char* name, void (*fn)(benchmark::State&)) {
    for (std::size_t i = 0; i < Scenes().size(); ++i) {
      benchmark::RegisterBenchmark((std::string(name) + "/" + Scenes()[i].name).c_str(), fn)
          ->Arg(static_cast<std::int64_t>(i))
          ->Unit(benchmark::kMillisecond);
    }
  };
  // The summaries find results by these strings, so a name changed here has to be changed in
  // PrintSummary and PrintZstdSummary too, or their rows disappear.
  add("FullRunsZlib1", FullRunsZlib1);
  add("FullRunsOnly", FullRunsOnly);
  add("FullZlib1", FullZlib1);
#ifdef KONVERO_HAVE_LZ4
  add("FullLz4", FullLz4);
#endif
  add("FullZstd1", FullZstd1);
  add("FullZstd3", FullZstd3);
  add("FullRunsZstd1", FullRunsZstd1);
  add("FullRunsZstd3", FullRunsZstd3);
  add("UnchangedDelta", UnchangedDelta);
  add("UnchangedMemcmp", UnchangedMemcmp);
  add("ChangeDeltaZlib1", ChangeDeltaZlib1);
  add("ChangeDeltaZstd3", ChangeDeltaZstd3);
  add("ChangeFullZlib1", ChangeFullZlib1);
  add("DecodeInflateRuns", DecodeInflateRuns);
  add("DecodeZstdRuns", DecodeZstdRuns);
  add("DecodeRunsOnly", DecodeRunsOnly);
  add("DecodeInflateRaw", DecodeInflateRaw);
  add("DecodeMemcpy", DecodeMemcpy);
}

}  // namespace

// Written out instead of using BENCHMARK_MAIN because the benchmarks are registered at run time
// and the results must pass through SummaryReporter. The two summaries read what that reporter
// kept, so they come after the run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Register();
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintSummary(reporter);
  PrintZstdSummary(reporter);
  // Does its own encoding and takes nothing from the reporter, so it prints in full even when a
  // filter has left out benchmarks.
  PrintColourDepths();
  benchmark::Shutdown();
  return 0;
}
