/*
 * Runs screen capture and injected input as jobs on a worker thread and builds the packed screen
 * payloads. A public call such as Capture or keybd_event fills a Job; Run hands it over under a
 * mutex and waits while WorkerLoop attaches to the desktop, executes it and passes back any
 * exception. A capture refreshes the geometry when needed, copies the screen band by band,
 * compresses each band whole or against its picture in FImages, and lets PayloadWriter assemble
 * the record. The getters read what the last job left without taking a lock, so they belong
 * between jobs.
 */
#include "desktop/host/nxpBaseScreenEncoder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <stdexcept>
#include <utility>

#include "desktop/host/rtcTSCli.h"
#include "desktop/host/rtcWinLogon.h"
#include "desktop/viewer/rtcCompress.h"
#include "pack/log_writer.h"
#include "pack/packed_form.h"
#include "platform/virtual_keys.h"

namespace konvero::desktop {

// ------------------------------------------------------------------ encoder list

namespace {

struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const { return UpperName(a) < UpperName(b); }
};

struct EncoderList {
  std::mutex lock;  // guards classes
  std::map<std::string, TRtcAbstractScreenEncoder::EncoderClass, CaseInsensitiveLess> classes;
};

// Built on the first call, so a registration made during static initialisation finds the list
// ready whatever the order of the source files.
EncoderList& Encoders() {
  static EncoderList list;
  return list;
}

}  // namespace

void TRtcAbstractScreenEncoder::RegisterEncoderClass(std::string_view name, EncoderClass encoderClass) {
  EncoderList& list = Encoders();
  std::lock_guard guard(list.lock);
  // emplace leaves an existing entry as it was, so a refused second listing does not replace the
  // first.
  if (!list.classes.emplace(std::string(name), encoderClass).second)
    throw std::invalid_argument("Screen encoder \"" + std::string(name) + "\" is already listed");
}

void TRtcAbstractScreenEncoder::UnregisterEncoderClass(EncoderClass encoderClass) {
  EncoderList& list = Encoders();
  std::lock_guard guard(list.lock);
  // Removes every name listed for this function; if there is none, nothing happens.
  std::erase_if(list.classes, [&](const auto& entry) { return entry.second == encoderClass; });
}

TRtcAbstractScreenEncoder::EncoderClass TRtcAbstractScreenEncoder::FindEncoderClass(std::string_view aName) {
  EncoderList& list = Encoders();
  std::lock_guard guard(list.lock);
  const auto it = list.classes.find(std::string(aName));
  return it == list.classes.end() ? nullptr : it->second;
}

std::vector<std::string> TRtcAbstractScreenEncoder::EncoderNames() {
  EncoderList& list = Encoders();
  std::lock_guard guard(list.lock);
  std::vector<std::string> names;
  for (const auto& entry : list.classes) names.push_back(entry.first);
  return names;
}

namespace {
// The band encoder is listed for as long as the program runs.
const bool gdiListed = [] {
  TRtcAbstractScreenEncoder::RegisterEncoderClass(kGDIEncoderName, &TRtcGDIScreenEncoder::Make);
  return true;
}();
}  // namespace

// ------------------------------------------------------------------ worker and jobs

TRtcBaseScreenEncoder::TRtcBaseScreenEncoder(LogWriter* log) : log_(log) {}

TRtcBaseScreenEncoder::~TRtcBaseScreenEncoder() {
  Stop();
}

void TRtcBaseScreenEncoder::StartWorker() {
  worker_ = std::thread([this] { WorkerLoop(); });
}

// Lets a running job finish, since the worker looks at stopping_ only between jobs. A later call
// finds the thread no longer joinable and returns at once.
void TRtcBaseScreenEncoder::Stop() {
  {
    // The flag changes under the lock so that a waiter cannot miss it between testing its
    // condition and going to sleep.
    std::lock_guard guard(handOverLock_);
    stopping_ = true;
  }
  handOver_.notify_all();
  // A thread that joins itself would deadlock, hence the test for a call from the worker.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void TRtcBaseScreenEncoder::Log(std::string_view text) const {
  if (log_ != nullptr) log_->Write("Screen", text);
}

void TRtcBaseScreenEncoder::Run(const Job& job) {
  // Held until the job is done, so pending_, jobDone_ and jobError_ belong to a single request at
  // a time.
  std::lock_guard request(requestLock_);
  std::unique_lock lock(handOverLock_);
  if (stopping_ || !worker_.joinable()) throw std::runtime_error("Screen encoder stopped");
  pending_ = job;
  jobDone_ = false;
  jobError_ = nullptr;
  handOver_.notify_all();
  // While stopping, the wait ends early only if the job is still in pending_. Once the worker has
  // taken it, its result will still come, and leaving sooner would report a job as stopped that
  // was in fact carried out.
  handOver_.wait(lock, [&] { return jobDone_ || (stopping_ && pending_.has_value()); });
  if (!jobDone_) {
    pending_.reset();
    throw std::runtime_error("Screen encoder stopped");
  }
  if (jobError_) std::rethrow_exception(std::exchange(jobError_, nullptr));
}

void TRtcBaseScreenEncoder::WorkerLoop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(handOverLock_);
      handOver_.wait(lock, [&] { return stopping_ || pending_.has_value(); });
      // Stopping wins over a waiting job: it stays in pending_, which is how Run recognises that
      // it was not carried out.
      if (stopping_) break;
      job = *pending_;
      pending_.reset();
    }
    std::exception_ptr error;
    // An exception leaving the thread function would end the program, so it is caught here and
    // raised again in the requester by Run.
    try {
      AttachToInputDesktop();
      RunJob(job);
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard guard(handOverLock_);
      jobDone_ = true;
      jobError_ = error;
    }
    handOver_.notify_all();
  }
  // Wakes a requester whose job was left untaken, so that it can give up.
  std::lock_guard guard(handOverLock_);
  handOver_.notify_all();
}

void TRtcBaseScreenEncoder::RunJob(const Job& job) {
  switch (job.kind) {
    case JobKind::kCapture: DoCapture(job.sleepTime, job.initial); break;
    case JobKind::kKeyboard: DoKeybdEvent(job.virtualKey, job.scan, job.flags); break;
    case JobKind::kMouse: DoMouseEvent(job.flags, job.dx, job.dy, job.data); break;
    case JobKind::kCad: DoCad(); break;
  }
}

// There is one desktop per display here; it is reachable whenever the display is. The log
// names it when that changes.
void TRtcBaseScreenEncoder::AttachToInputDesktop() {
  if (!IsConsoleSession()) ConnectToConsole(-1);
  std::optional<std::string> desktop = OpenInputDesktop();
  // attachedOnce_ makes the first job log the desktop even when it is unreachable, because
  // lastDesktop_ starts out as nullopt too.
  if (!attachedOnce_ || desktop != lastDesktop_)
    Log("Desktop changed to: " + (desktop ? *desktop : std::string("Logon (restricted)")));
  attachedOnce_ = true;
  LogonDesktop = desktop.has_value();
  lastDesktop_ = std::move(desktop);
}

// The secure attention sequence needs a logon desktop and window station, which this system does
// not have: the steps report that and the job still counts as done.
void TRtcBaseScreenEncoder::DoCad() {
  Log("Execute CAD");
  if (!WindowStationsAvailable()) Log("Error in OpenWindowStation: " + std::string(kNotAvailable));
}

void TRtcBaseScreenEncoder::cad() {
  Job job;
  job.kind = JobKind::kCad;
  Run(job);
}

void TRtcBaseScreenEncoder::Capture(int SleepTime, bool Initial) {
  Job job;
  job.kind = JobKind::kCapture;
  job.sleepTime = SleepTime;
  job.initial = Initial;
  Run(job);
}

void TRtcBaseScreenEncoder::mouse_event(std::uint32_t dwFlags, std::int32_t dx, std::int32_t dy,
                                        std::int32_t dwData, std::uintptr_t) {
  // The extra-info argument has no place in a Job and is dropped.
  Job job;
  job.kind = JobKind::kMouse;
  job.flags = dwFlags;
  job.dx = dx;
  job.dy = dy;
  job.data = dwData;
  Run(job);
}

void TRtcBaseScreenEncoder::keybd_event(std::uint8_t bVk, std::uint8_t bScan, std::uint32_t dwFlags,
                                        std::uintptr_t) {
  Job job;
  job.kind = JobKind::kKeyboard;
  job.virtualKey = bVk;
  job.scan = bScan;
  job.flags = dwFlags;
  Run(job);
}

// ------------------------------------------------------------------ screen payload writer

// Writes the screen payload record straight in the packed form (CBOR: a map with "res", "pal"
// and "scr", the last an array of maps with "at" and "img"), into buffers that keep their
// capacity from frame to frame. The bytes equal what Pack() makes of the same record.
class TRtcGDIScreenEncoder::PayloadWriter {
 public:
  void Begin() {
    bands_.clear();
    bandCount_ = 0;
  }
  std::size_t BandCount() const { return bandCount_; }

  // Bands collect in a buffer of their own because the CBOR array head, which comes before them,
  // needs their number, and that is known only in Finish.
  void AddBand(std::size_t at, std::span<const std::uint8_t> image) {
    Head(bands_, kMap, 2);
    Text(bands_, screen_field::kAt);
    Head(bands_, kUnsigned, at);
    Text(bands_, screen_field::kImage);
    Head(bands_, kBytes, image.size());
    bands_.append(reinterpret_cast<const char*>(image.data()), image.size());
    ++bandCount_;
  }

  struct Resolution {
    int width, height, bits, bytes;
  };
  // `out` becomes the record: "res" (when given), "pal" (when not empty), "scr"; the resolution
  // goes first or after the palette.
  void Finish(std::string& out, const Resolution* res, std::string_view palette, bool resolutionFirst) const {
    out.clear();
    const bool withPalette = !palette.empty();
    // A map head carries the number of pairs: 3 with resolution and palette, 1 for the bands
    // alone. It must agree with what is written below, or the record cannot be read.
    Head(out, kMap, (res != nullptr ? 1 : 0) + (withPalette ? 1 : 0) + 1);
    if (res != nullptr && resolutionFirst) WriteResolution(out, *res);
    if (withPalette) {
      Text(out, screen_field::kPalette);
      Head(out, kBytes, palette.size());
      out.append(palette);
    }
    if (res != nullptr && !resolutionFirst) WriteResolution(out, *res);
    Text(out, screen_field::kBands);
    Head(out, kArray, bandCount_);
    out.append(bands_);
  }

 private:
  // CBOR major types, which take the top three bits of a head byte.
  static constexpr std::uint8_t kUnsigned = 0, kNegative = 1, kBytes = 2, kText = 3, kArray = 4, kMap = 5;

  // Writes a CBOR head in its shortest form. Values below 24 sit in the low five bits; otherwise
  // those bits hold 24 to 27 for 1, 2, 4 or 8 following bytes, highest first. A byte string of 300
  // bytes gives 0x59 0x01 0x2C: 0x40 for the type, plus 25 for two length bytes.
  static void Head(std::string& out, std::uint8_t major, std::uint64_t n) {
    const auto m = static_cast<char>(major << 5);
    if (n < 24) {
      out.push_back(static_cast<char>(m | static_cast<char>(n)));
      return;
    }
    const int bytes = n <= 0xFF ? 1 : n <= 0xFFFF ? 2 : n <= 0xFFFFFFFFu ? 4 : 8;
    out.push_back(static_cast<char>(m | (bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27)));
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
  // CBOR stores a negative v as -1 - v, which is its bitwise complement: -5 becomes 4 under the
  // negative type, the single byte 0x24.
  static void Integer(std::string& out, std::int64_t v) {
    if (v >= 0) Head(out, kUnsigned, static_cast<std::uint64_t>(v));
    else Head(out, kNegative, ~static_cast<std::uint64_t>(v));
  }
  static void Text(std::string& out, std::string_view s) {
    Head(out, kText, s.size());
    out.append(s);
  }
  static void WriteResolution(std::string& out, const Resolution& res) {
    Text(out, screen_field::kResolution);
    Head(out, kMap, 4);
    Text(out, screen_field::kWidth);
    Integer(out, res.width);
    Text(out, screen_field::kHeight);
    Integer(out, res.height);
    Text(out, screen_field::kBits);
    Integer(out, res.bits);
    Text(out, screen_field::kBytes);
    Integer(out, res.bytes);
  }

  std::string bands_;
  std::size_t bandCount_ = 0;
};

// ------------------------------------------------------------------ band encoder

std::unique_ptr<TRtcAbstractScreenEncoder> TRtcGDIScreenEncoder::Make(TRtcEncoderDevices devices) {
  return std::make_unique<TRtcGDIScreenEncoder>(std::move(devices));
}

TRtcGDIScreenEncoder::TRtcGDIScreenEncoder(TRtcEncoderDevices devices)
    : TRtcBaseScreenEncoder(devices.log), devices_(std::move(devices)), writer_(std::make_unique<PayloadWriter>()) {
  // Checked before the worker starts, so a refused construction has no running thread to end.
  if (devices_.screen == nullptr) throw std::invalid_argument("A screen encoder needs a screen");
  StartWorker();
}

TRtcGDIScreenEncoder::~TRtcGDIScreenEncoder() {
  Stop();
}

// Runs on the caller's thread without a lock, so call it only while no job is running.
void TRtcGDIScreenEncoder::Setup(const TRtcEncoderSettings& settings) {
  settings_ = settings;
  FCaptureMask = settings.CaptureMask;
  // Zeroed geometry cannot match a real screen, so ScreenChanged reports a change and the next
  // capture sets everything up again.
  FScreenWidth = FScreenHeight = FScreenLeft = FScreenTop = FScreenBPP = 0;
  FCaptureWidth = FCaptureHeight = FCaptureLeft = FCaptureTop = 0;
  FBlockCount = 0;
}

platform::ScreenInfo TRtcGDIScreenEncoder::ReadScreen() {
  platform::ScreenInfo info = devices_.screen->Info();
  // Kept for DoMouseEvent, which scales absolute positions to the primary screen even when the
  // capture covers all monitors.
  primary_ = info.primary;
  return info;
}

namespace {
// Rounds up to a multiple of 16: 1366 becomes 1376, while 1920 stays.
int RoundUp16(int v) {
  return (v + 15) / 16 * 16;
}
}  // namespace

bool TRtcGDIScreenEncoder::ScreenChanged() {
  // With the desktop out of reach each capture sets up anew, and CopyBand supplies zeros in place
  // of the screen.
  if (!LogonDesktop) return true;
  const platform::ScreenInfo info = ReadScreen();
  const platform::ScreenRect& rect = settings_.MultiMonitor ? info.virtualDesktop : info.primary;
  // The width is compared after rounding because FScreenWidth holds the rounded value; a raw 1366
  // against 1376 would look like a change at each capture.
  return info.bitsPerPixel != FScreenBPP || RoundUp16(rect.width) != FScreenWidth || rect.height != FScreenHeight ||
         rect.left != FScreenLeft || rect.top != FScreenTop;
}

void TRtcGDIScreenEncoder::SetupGeometry() {
  const platform::ScreenInfo info = ReadScreen();
  const platform::ScreenRect& rect = settings_.MultiMonitor ? info.virtualDesktop : info.primary;
  FScreenBPP = info.bitsPerPixel;

  // Picks the pixel code from the colour depth, and the limit can only lower it. A 24-bit screen
  // gets 3, which is never used as such and turns into 2, the code of a 16-bit screen. A limit of
  // 3 on a 32-bit screen ends at 2 in the same way.
  int code = FScreenBPP >= 1 && FScreenBPP <= 4 ? 0 : FScreenBPP <= 8 ? 1 : FScreenBPP <= 16 ? 2 : FScreenBPP == 32 ? 4 : 3;
  if (settings_.BPPLimit >= 0 && settings_.BPPLimit < code) code = settings_.BPPLimit;
  if (code == 3) code = 2;
  FBytesPerPixel = static_cast<platform::PixelCode>(code);

  FScreenWidth = RoundUp16(rect.width);
  FScreenHeight = rect.height;
  FScreenLeft = rect.left;
  FScreenTop = rect.top;

  if (settings_.FullScreen) {
    FCaptureLeft = FScreenLeft;
    FCaptureTop = FScreenTop;
    FCaptureWidth = FScreenWidth;
    FCaptureHeight = FScreenHeight;
  } else {
    const TRect& region = settings_.FixedRegion;
    FCaptureLeft = std::max(region.Left, FScreenLeft);
    FCaptureTop = std::max(region.Top, FScreenTop);
    // Cut at the screen's far edges (which lie at left + width, wherever the screen starts).
    FCaptureWidth = std::min(region.Right - FCaptureLeft, FScreenLeft + FScreenWidth - FCaptureLeft);
    FCaptureHeight = std::min(region.Bottom - FCaptureTop, FScreenTop + FScreenHeight - FCaptureTop);
  }
  // A region wholly off the screen gives a negative size. It is raised to 0, and a height of 0
  // leaves no bands.
  FCaptureWidth = std::max(FCaptureWidth, 0);
  FCaptureHeight = std::max(FCaptureHeight, 0);

  FBlockWidth = FCaptureWidth;
  FBPPWidth = platform::RowBytes(FBytesPerPixel, FCaptureWidth);

  // Bands are sized by bytes when fewer than two are asked for, else by count, and have at least 2
  // lines unless the capture itself is lower. With MaxTotalSize 1000000 and rows of 7680 bytes a
  // band has 130 lines, so 1080 lines make 9 bands, the last with 40.
  int bandHeight = FCaptureHeight;
  if (settings_.MaxBlockCount < 2 && settings_.MaxTotalSize > 0 && FBPPWidth > 0) {
    const int lines = std::max(2, static_cast<int>(static_cast<std::size_t>(settings_.MaxTotalSize) / FBPPWidth));
    if (lines < FCaptureHeight) bandHeight = lines;
  } else if (settings_.MaxBlockCount >= 2) {
    const int lines = std::max(2, FCaptureHeight / settings_.MaxBlockCount);
    if (lines < FCaptureHeight) bandHeight = lines;
  }
  FBlockHeight = bandHeight;
  FBlockCount = FBPPWidth == 0 || bandHeight == 0 ? 0 : (FCaptureHeight + bandHeight - 1) / bandHeight;
  FLastBlockHeight = bandHeight == 0 ? 0 : FCaptureHeight % bandHeight;
  // No remainder means that the last band is as high as the others.
  if (FLastBlockHeight == 0) FLastBlockHeight = bandHeight;
  FBlockSize = static_cast<std::size_t>(FBlockHeight) * FBPPWidth;
  FLastBlockSize = static_cast<std::size_t>(FLastBlockHeight) * FBPPWidth;
  FAllBlockSize = FBlockCount == 0 ? 0 : FBlockSize * (FBlockCount - 1) + FLastBlockSize;

  FScreenPalette.clear();
  FNewScreenPalette = false;
  // Makes the current capture send whole bands with the resolution. A resume position from the old
  // band layout would no longer fit, so it is dropped as well.
  FScreenInfoChanged = true;
  FScreenGrabBroken = false;
  FImages.assign(FBlockCount, {});
  for (int i = 0; i < FBlockCount; ++i) FImages[i].assign(i == FBlockCount - 1 ? FLastBlockSize : FBlockSize, 0);
  FMarked.assign(FBlockCount, true);
  // The work pictures have exactly the sizes of the bands they serve, because DoCapture swaps them
  // with entries of FImages. A single band counts as the last one and needs only FTmpLastImage.
  FTmpImage.assign(FBlockCount > 1 ? FBlockSize : 0, 0);
  FTmpLastImage.assign(FLastBlockSize, 0);
  // One buffer serves both encoders and all bands; FBlockSize is enough as a base because the last
  // band is never larger.
  FTmpStorage.assign(std::max(2 * FBlockSize, codec::RunsBound(FBlockSize)), 0);
  if (FBytesPerPixel == platform::PixelCode::k8bit || FBytesPerPixel == platform::PixelCode::k4bit) {
    const auto palette = platform::LogicalPalette(FBytesPerPixel);
    FScreenPalette.assign(reinterpret_cast<const char*>(palette.data()), palette.size());
    FNewScreenPalette = true;
  }
}

std::size_t TRtcGDIScreenEncoder::BandOffset(int index) const {
  // Byte position of the band within the whole picture: band 2 with 130 lines of 7680 bytes starts
  // at 1996800. The cast comes first so that the product is formed in size_t.
  return static_cast<std::size_t>(index) * FBlockHeight * FBPPWidth;
}

bool TRtcGDIScreenEncoder::CopyBand(int index, std::vector<std::uint8_t>& into) {
  FMarked[index] = false;
  if (!LogonDesktop) {
    std::fill(into.begin(), into.end(), 0);
    return true;
  }
  const platform::ScreenRect area{FCaptureLeft, FCaptureTop + index * FBlockHeight, FBlockWidth, BandHeight(index)};
  if (!devices_.screen->CopyBand(area, FBytesPerPixel, into)) return false;
  // Colours are reduced before the band is compared or stored, so the old and new pictures have
  // gone through the same mask.
  if (FBytesPerPixel == platform::PixelCode::k16bit && settings_.Reduce16bit != 0)
    codec::MaskWords(into, settings_.Reduce16bit);
  if (FBytesPerPixel == platform::PixelCode::k32bit && settings_.Reduce32bit != 0)
    codec::MaskWords(into, settings_.Reduce32bit);
  return true;
}

void TRtcGDIScreenEncoder::DoCapture(int SleepTime, bool Initial) {
  // Cleared first, so a capture that finds no change leaves an empty update; the cached full
  // picture is out of date from here on too.
  FScreenData.clear();
  initialBuilt_ = false;
  if (Initial || ScreenChanged()) SetupGeometry();
  else FScreenInfoChanged = false;
  if (FBlockCount == 0) return;

  writer_->Begin();
  int index = -1;
  if (FScreenGrabBroken) {
    // The loop steps on before it copies, so work resumes at the band after the one that ended the
    // last capture. With 4 bands and a stop at 1, the order is 2, 3, 0, 1, and no band is starved
    // by busy ones ahead of it.
    index = FScreenGrabFrom;
    FScreenGrabBroken = false;
  }
  std::size_t total = 0;
  for (int visit = 0; visit < FBlockCount; ++visit) {
    index = index + 1 >= FBlockCount ? 0 : index + 1;
    if (!FScreenInfoChanged && settings_.UseCaptureMarks && !FMarked[index]) continue;
    std::vector<std::uint8_t>& work = index == FBlockCount - 1 ? FTmpLastImage : FTmpImage;
    // A failed copy ends the pass, but bands already collected are still sent.
    if (!CopyBand(index, work)) break;
    const std::size_t length = FScreenInfoChanged ? codec::EncodeRunsFull(work, FTmpStorage)
                                                  : codec::EncodeRunsDelta(FImages[index], work, FTmpStorage);
    // A length of 0 means the band is unchanged: it is left out and its stored picture stays.
    if (length > 0) {
      writer_->AddBand(BandOffset(index), std::span(FTmpStorage.data(), length));
      total += length;
      // The new picture becomes the reference for the next comparison without a copy, and the old
      // buffer becomes the work picture. This happens only for bands put in the payload, so
      // FImages keeps step with what is sent.
      std::swap(FImages[index], work);
      const bool bandsLeft = visit < FBlockCount - 1;
      // With no positive limit, a capture ends at the first band that has data. Otherwise an
      // update stops once its total passes the limit, so it may exceed it by part of a band: with
      // a limit of 1000, bands of 600 and 500 bytes both go out and the rest wait. A first picture
      // is not cut by a positive limit.
      if (settings_.MaxTotalSize <= 0 ||
          (!FScreenInfoChanged && bandsLeft && total > static_cast<std::size_t>(settings_.MaxTotalSize))) {
        FScreenGrabBroken = true;
        FScreenGrabFrom = index;
        break;
      }
    }
    // Spreads the load of a capture over time; the requester waits through these pauses as well.
    if (SleepTime > 0) std::this_thread::sleep_for(std::chrono::milliseconds(SleepTime));
  }

  if (writer_->BandCount() == 0) return;
  if (FScreenInfoChanged) {
    const PayloadWriter::Resolution res{FCaptureWidth, FCaptureHeight, FScreenBPP, static_cast<int>(FBytesPerPixel)};
    writer_->Finish(FScreenData, &res, FScreenPalette, false);
    FNewScreenPalette = false;
  } else {
    // The palette is still due here if the capture after a setup ended without any band, for
    // instance because the first copy failed.
    writer_->Finish(FScreenData, nullptr, FNewScreenPalette ? std::string_view(FScreenPalette) : std::string_view(),
                    false);
    FNewScreenPalette = false;
  }
}

// Builds the full picture from FImages without reading the screen, so it matches the updates sent
// so far; bands not yet captured are zeros. The result is kept until the next capture.
const std::string& TRtcGDIScreenEncoder::DoGetScreen() {
  if (initialBuilt_) return FInitialScreenData;
  FInitialScreenData.clear();
  initialBuilt_ = true;
  if (FBlockCount == 0) return FInitialScreenData;
  // The writer and FTmpStorage are the ones DoCapture uses, so this must not overlap with a
  // capture.
  writer_->Begin();
  for (int index = 0; index < FBlockCount; ++index) {
    const std::size_t length = codec::EncodeRunsFull(FImages[index], FTmpStorage);
    writer_->AddBand(BandOffset(index), std::span(FTmpStorage.data(), length));
  }
  const PayloadWriter::Resolution res{FCaptureWidth, FCaptureHeight, FScreenBPP, static_cast<int>(FBytesPerPixel)};
  writer_->Finish(FInitialScreenData, &res, FScreenPalette, true);
  return FInitialScreenData;
}

TRtcRecord TRtcGDIScreenEncoder::GetScreenData() {
  // An empty string is no packed record, so it is answered with an empty record instead of being
  // unpacked.
  return FScreenData.empty() ? TRtcRecord() : UnpackRecord(FScreenData);
}

TRtcRecord TRtcGDIScreenEncoder::GetInitialScreenData() {
  const std::string& packed = DoGetScreen();
  return packed.empty() ? TRtcRecord() : UnpackRecord(packed);
}

std::optional<std::string> TRtcGDIScreenEncoder::OpenInputDesktop() {
  return devices_.screen->DesktopName();
}

void TRtcGDIScreenEncoder::DoKeybdEvent(std::uint8_t bVk, std::uint8_t, std::uint32_t dwFlags) {
  // The key goes down unless the key-up flag is set; the scan code is not used.
  if (devices_.input != nullptr) devices_.input->Key(bVk, (dwFlags & platform::vk::kKeyUpFlag) == 0);
}

void TRtcGDIScreenEncoder::DoMouseEvent(std::uint32_t dwFlags, std::int32_t dx, std::int32_t dy, std::int32_t dwData) {
  platform::InputInjector* input = devices_.input.get();
  if (input == nullptr) return;
  using namespace mouse_flag;
  // Only absolute moves are carried out; a move flag without the absolute flag has no effect.
  if ((dwFlags & kMove) != 0 && (dwFlags & kAbsolute) != 0) {
    // An input job may come before any capture has read the screen size.
    if (primary_.empty()) ReadScreen();
    // Absolute coordinates span the primary screen from 0 to 65535.
    const auto scale = [](std::int32_t v, int size) {
      // Scaling by size - 1 keeps the far edge on the screen: on a width of 1920, 65535 gives 1919
      // and 32768 gives 960.
      return static_cast<int>(std::lround(static_cast<double>(v) * (size - 1) / 65535.0));
    };
    input->MoveTo(primary_.left + scale(dx, primary_.width), primary_.top + scale(dy, primary_.height));
  }
  // Buttons follow the move, so a click sent in the same event lands at the new position.
  if ((dwFlags & kLeftDown) != 0) input->Button(platform::MouseButton::kLeft, true);
  if ((dwFlags & kLeftUp) != 0) input->Button(platform::MouseButton::kLeft, false);
  if ((dwFlags & kRightDown) != 0) input->Button(platform::MouseButton::kRight, true);
  if ((dwFlags & kRightUp) != 0) input->Button(platform::MouseButton::kRight, false);
  if ((dwFlags & kMiddleDown) != 0) input->Button(platform::MouseButton::kMiddle, true);
  if ((dwFlags & kMiddleUp) != 0) input->Button(platform::MouseButton::kMiddle, false);
  if ((dwFlags & kWheel) != 0 && dwData != 0) {
    // Whole clicks only: 240 gives 2 and 300 also gives 2. Smaller turns would come out as 0, so
    // they count as one click in their direction: -60 gives -1.
    int clicks = dwData / kWheelDelta;
    if (clicks == 0) clicks = dwData > 0 ? 1 : -1;
    input->Wheel(clicks);
  }
}

}  // namespace konvero::desktop
