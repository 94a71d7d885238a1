// Packing and unpacking the calls that carry screen updates, against memcpy
// of the same number of bytes measured in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>

#include "pack/packed_form.h"

namespace {

using konvero::pack::FunctionCall;

// A single large field. The product is taken in size_t and shifted, and the cast keeps the low
// eight bits, so i = 1 gives 0x9E and i = 2 gives 0x3C.
FunctionCall ByteStringCall() {
  FunctionCall f("desk");
  std::string payload(256 * 1024, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 2654435761u >> 24);
  f.SetString("next", std::move(payload));
  return f;
}

// A thousand small named integers inside one nested record, so the work per field outweighs the
// copying of bytes.
FunctionCall ManyFieldsCall() {
  FunctionCall f("User.Set");
  konvero::pack::Record& r = f.NewRecord("params");
  for (int i = 0; i < 1000; ++i) r.SetInteger("field" + std::to_string(i), i);
  return f;
}

// Both calls are built once, the first time either is asked for. The benchmarks come here before
// their timed loops, so building is not measured.
const FunctionCall& Call(int which) {
  static const FunctionCall kBytes = ByteStringCall();
  static const FunctionCall kFields = ManyFieldsCall();
  return which == 0 ? kBytes : kFields;
}

const char* CallName(int which) {
  return which == 0 ? "256KiB byte string" : "1000-field record";
}

void BM_Memcpy(benchmark::State& state) {
  // The packed size, not the payload size, so that memcpy moves as many bytes as Pack produces for
  // the same call.
  size_t n = konvero::pack::PackedSize(Call(static_cast<int>(state.range(0))));
  std::string src(n, 'x'), dst(n, '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    // Nothing reads dst, so without these two lines the compiler could drop the copy.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetLabel(CallName(static_cast<int>(state.range(0))));
}

void BM_Pack(benchmark::State& state) {
  const FunctionCall& call = Call(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A new string each pass, so its allocation and release are part of the time.
    std::string packed = konvero::pack::Pack(call);
    benchmark::DoNotOptimize(packed.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * konvero::pack::PackedSize(call)));
  state.SetLabel(CallName(static_cast<int>(state.range(0))));
}

// Packing into a buffer that is kept between calls, as a sender loop does.
void BM_PackReused(benchmark::State& state) {
  const FunctionCall& call = Call(static_cast<int>(state.range(0)));
  std::string packed;
  for (auto _ : state) {
    // clear() leaves the capacity in place in practice, so later passes need not grow the buffer
    // again.
    packed.clear();
    konvero::pack::PackInto(call, packed);
    benchmark::DoNotOptimize(packed.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * konvero::pack::PackedSize(call)));
  state.SetLabel(CallName(static_cast<int>(state.range(0))));
}

void BM_Unpack(benchmark::State& state) {
  // Packed once outside the loop. Each pass times the unpacking and also the destruction of f.
  std::string packed = konvero::pack::Pack(Call(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    FunctionCall f = konvero::pack::UnpackFunction(packed);
    benchmark::DoNotOptimize(&f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packed.size()));
  state.SetLabel(CallName(static_cast<int>(state.range(0))));
}

// The arguments pick the call and become the name suffixes "/0" and "/1", by which RatioReporter
// pairs each benchmark with its memcpy peer.
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1);
BENCHMARK(BM_Pack)->Arg(0)->Arg(1);
BENCHMARK(BM_PackReused)->Arg(0)->Arg(1);
BENCHMARK(BM_Unpack)->Arg(0)->Arg(1);

// Prints each figure as a ratio to memcpy of the same size from this run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // A later run of the same name replaces the earlier figure.
    for (const Run& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nRatio to memcpy of the same bytes (target for the byte-string call: <= 2.0)\n");
    for (int which : {0, 1}) {
      // operator[] yields 0 for a benchmark that was filtered out. Without its memcpy base the
      // ratio is printed as 0 instead of dividing by zero.
      double base = times_["BM_Memcpy/" + std::to_string(which)];
      for (const char* name : {"BM_Pack", "BM_PackReused", "BM_Unpack"}) {
        double t = times_[std::string(name) + "/" + std::to_string(which)];
        std::printf("  %-14s %-20s %6.2fx memcpy\n", name, CallName(which), base > 0 ? t / base : 0);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
