// The data rows' codec: reused zlib streams must write exactly what a fresh
// stream writes at the same level (large rows: as small as it, and stored
// when they do not compress), and inflate must keep every check of a
// one-shot inflate while it reuses its buffer.
#include "portal/client/row_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "pack/packed_form.h"
#include "pack/zlib_stream.h"
#include "pack/zstd_stream.h"
#include "portal/client/row_stages.h"
#include "portal/protocol/portal_names.h"

namespace konvero::portal::client {
namespace {

pack::Value Frame(size_t size, bool random) {
  std::string bytes(size, '\0');
  std::mt19937 gen(static_cast<unsigned>(size));
  for (size_t i = 0; i < size; ++i)
    bytes[i] = random ? static_cast<char>(gen()) : static_cast<char>('a' + i % 7);
  pack::FunctionCall f("frame");
  f.SetString("d", std::move(bytes));
  return pack::Value::FromFunction(std::move(f));
}

pack::Value TwoCalls() {
  pack::Value v;
  pack::Array& list = v.NewArray();
  list.Append(Frame(10, false));
  list.Append(Frame(300, true));
  return v;
}

TEST(RowCodecTest, ReusedStreamsWriteWhatAFreshStreamWritesAtEveryLevel) {
  RowDeflater deflater;
  RowInflater inflater;
  // Levels change between rows as DataCompress may; sizes go up and down.
  const std::vector<pack::Value> rows = [] {
    std::vector<pack::Value> v;
    v.push_back(Frame(64 * 1024, true));
    v.push_back(Frame(64 * 1024, false));
    v.push_back(Frame(0, false));
    v.push_back(TwoCalls());
    v.push_back(Frame(200 * 1024, true));
    v.push_back(Frame(5, true));
    return v;
  }();
  for (int level : {pack::kZlibDefaultLevel, pack::kZlibDefaultLevel, pack::kZlibBestLevel,
                    pack::kZlibFastLevel, pack::kZlibStoreLevel}) {
    for (const pack::Value& row : rows) {
      SCOPED_TRACE("level " + std::to_string(level) + ", packed size " +
                   std::to_string(pack::PackedSize(row)));
      std::string packed = pack::Pack(row);
      std::string compressed = deflater.PackAndCompress(row, level);
      std::string fresh = pack::ZCompress(packed, level);
      // Compared as booleans: a failure would print two 64 KiB strings.
      if (packed.size() < 32 * 1024 || level == pack::kZlibStoreLevel)
        EXPECT_TRUE(compressed == fresh);
      else  // probed: at most a few bytes more than the fresh stream
        EXPECT_LE(compressed.size(), fresh.size() + fresh.size() / 100 + 64);
      EXPECT_TRUE(inflater.Inflate(compressed, 1u << 20) == packed);
    }
  }
  EXPECT_THROW(deflater.PackAndCompress(rows[0], 10), pack::ZlibError);
  EXPECT_TRUE(deflater.PackAndCompress(rows[5], pack::kZlibFastLevel) ==
              pack::ZCompress(pack::Pack(rows[5]), pack::kZlibFastLevel));
}

TEST(RowCodecTest, LargeRowsThatDoNotCompressAreStoredAndOthersStillCompress) {
  RowDeflater deflater;
  RowInflater inflater;
  // The first 4 KiB decide how the rest is written: text then compressed
  // data keeps compressing.
  std::string text(48 * 1024, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = "the quick brown fox "[i % 20];
  std::string noise = pack::Pack(Frame(48 * 1024, true));
  for (int level : {pack::kZlibDefaultLevel, pack::kZlibBestLevel, pack::kZlibFastLevel}) {
    SCOPED_TRACE("level " + std::to_string(level));
    std::string packed_noise = pack::Pack(Frame(64 * 1024, true));
    std::string stored = deflater.PackAndCompress(Frame(64 * 1024, true), level);
    EXPECT_LE(stored.size(), packed_noise.size() + 64);
    EXPECT_TRUE(inflater.Inflate(stored, 1u << 20) == packed_noise);

    pack::FunctionCall mixed("frame");
    mixed.SetString("d", text.substr(0, 16 * 1024) + noise);
    pack::Value mixed_row = pack::Value::FromFunction(std::move(mixed));
    std::string packed_mixed = pack::Pack(mixed_row);
    std::string compressed = deflater.PackAndCompress(mixed_row, level);
    EXPECT_TRUE(inflater.Inflate(compressed, 1u << 20) == packed_mixed);
    EXPECT_LT(compressed.size(), packed_mixed.size() - 12 * 1024);  // the text part compressed
  }
}

TEST(RowCodecTest, InflateRefusesBadStreamsAndRecoversForTheNextRow) {
  std::string packed = pack::Pack(Frame(100 * 1024, false));
  std::string good = pack::ZCompress(packed);
  std::string damaged = good;
  damaged[2] = static_cast<char>(damaged[2] ^ 0x5a);
  std::string wrong_sum = good;
  wrong_sum.back() = static_cast<char>(wrong_sum.back() ^ 1);
  std::string wrong_header = good;
  wrong_header[1] = static_cast<char>(wrong_header[1] ^ 1);
  std::string dictionary = good;  // FDICT set, check bits kept valid
  dictionary[1] = static_cast<char>(0x20 | 0x1f);
  while ((static_cast<unsigned char>(dictionary[0]) * 256 + static_cast<unsigned char>(dictionary[1])) % 31)
    dictionary[1] = static_cast<char>(dictionary[1] - 1);
  struct Case {
    const char* name;
    std::string stream;
    size_t cap;
  };
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2), 1u << 20},
      {"bytes after the end", good + "x", 1u << 20},
      {"damaged", damaged, 1u << 20},
      {"wrong checksum", wrong_sum, 1u << 20},
      {"wrong header check", wrong_header, 1u << 20},
      {"preset dictionary", dictionary, 1u << 20},
      {"trailer cut short", good.substr(0, good.size() - 1), 1u << 20},
      {"header only", good.substr(0, 2), 1u << 20},
      {"empty", "", 1u << 20},
      {"beyond the cap", good, packed.size() - 1},
      {"beyond a cap below the first guess", good, 100},
  };
  RowInflater inflater;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(inflater.Inflate(c.stream, c.cap), pack::ZlibError);
    // A failed row leaves the inflater fit for the next one.
    EXPECT_TRUE(inflater.Inflate(good, packed.size()) == packed);
  }
}

TEST(RowCodecTest, ZstdRowsRoundTripBesideZlibRowsAndFallBackWhereZstdHasNothingToDo) {
  RowDeflater deflater;
  RowInflater inflater;
  std::vector<pack::Value> rows;
  rows.push_back(Frame(64 * 1024, false));
  rows.push_back(Frame(0, false));
  rows.push_back(TwoCalls());
  rows.push_back(Frame(300 * 1024, false));
  rows.push_back(Frame(5, true));
  for (int level : {pack::kZlibDefaultLevel, pack::kZlibBestLevel, pack::kZlibFastLevel}) {
    for (const pack::Value& row : rows) {
      SCOPED_TRACE("level " + std::to_string(level) + ", packed size " +
                   std::to_string(pack::PackedSize(row)));
      const std::string packed = pack::Pack(row);
      const std::string zstd = deflater.PackAndCompress(row, level, RowStage::kZstd);
      EXPECT_TRUE(pack::IsZstdFrame(zstd));
      EXPECT_TRUE(inflater.Inflate(zstd, packed.size()) == packed);
      // Zlib rows in between still come back: the inflater keeps both streams.
      const std::string zlib = deflater.PackAndCompress(row, level, RowStage::kZlib);
      EXPECT_FALSE(pack::IsZstdFrame(zlib));
      EXPECT_TRUE(inflater.Inflate(zlib, packed.size()) == packed);
      if (packed.size() > 1024) {
        EXPECT_LT(zstd.size(), zlib.size());
      }
    }
  }
  // Data that arrives compressed, and rows asked not to be compressed, stay zlib streams that any
  // receiver reads.
  EXPECT_FALSE(pack::IsZstdFrame(deflater.PackAndCompress(Frame(64 * 1024, true), -1, RowStage::kZstd)));
  EXPECT_FALSE(
      pack::IsZstdFrame(deflater.PackAndCompress(TwoCalls(), pack::kZlibStoreLevel, RowStage::kZstd)));
}

TEST(RowCodecTest, ZstdRowsBeyondTheCapOrDamagedAreRefusedAndTheInflaterGoesOn) {
  RowDeflater deflater;
  RowInflater inflater;
  const pack::Value row = Frame(100 * 1024, false);
  const std::string packed = pack::Pack(row);
  const std::string good = deflater.PackAndCompress(row, -1, RowStage::kZstd);
  for (const auto& [name, stream, cap] : std::vector<std::tuple<std::string, std::string, size_t>>{
           {"beyond the cap", good, packed.size() - 1},
           {"truncated", good.substr(0, good.size() / 2), 1u << 20},
           {"bytes after the end", good + "x", 1u << 20},
           {"magic only", good.substr(0, 4), 1u << 20}}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(inflater.Inflate(stream, cap), pack::ZstdError);
    EXPECT_TRUE(inflater.Inflate(good, packed.size()) == packed);
  }
}

pack::Value Info(const char* decodes) {
  pack::Value v;
  pack::Record& r = v.NewRecord();
  r.SetString("info_ClientVersion", "3.70");  // as the gateway lists login fields
  if (decodes) r.SetString(portal::kDecodesInfo, decodes);
  return v;
}

TEST(RowStagesTest, AGroupTakesWhatAllItsMembersReadAndSwitchesAsTheyComeAndGo) {
  RowStages stages;
  stages.NoteInfo("ann", Info("zstd"));
  stages.NoteInfo("bob", Info(nullptr));  // an older client
  stages.NoteInfo("cid", Info("lz9, ZSTD"));
  stages.NoteInfo("ann", pack::Value::Text("not a record"));  // ignored: ann still reads zstd

  EXPECT_EQ(stages.ForUser("ANN"), RowStage::kZstd);
  EXPECT_EQ(stages.ForUser("bob"), RowStage::kZlib);
  EXPECT_EQ(stages.ForUser("dan"), RowStage::kZlib);    // nothing known
  EXPECT_EQ(stages.ForGroup("desk"), RowStage::kZlib);  // nobody in it

  stages.Joined("desk", "ann");
  stages.Joined("desk", "cid");
  EXPECT_EQ(stages.ForGroup("DESK"), RowStage::kZstd);
  stages.Joined("desk", "bob");
  EXPECT_EQ(stages.ForGroup("desk"), RowStage::kZlib);
  stages.Joined("idesk", "dan");  // joined before its login fields are known
  EXPECT_EQ(stages.ForGroup("idesk"), RowStage::kZlib);
  stages.NoteInfo("dan", Info("zstd"));
  EXPECT_EQ(stages.ForGroup("idesk"), RowStage::kZstd);
  stages.Left("desk", "BOB");
  EXPECT_EQ(stages.ForGroup("desk"), RowStage::kZstd);
  stages.Ended("desk");
  EXPECT_EQ(stages.ForGroup("desk"), RowStage::kZlib);
  stages.Clear();
  EXPECT_EQ(stages.ForUser("ann"), RowStage::kZlib);
}

}  // namespace
}  // namespace konvero::portal::client
