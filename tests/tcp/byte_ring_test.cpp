#include "tcp/byte_ring.h"

#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "tcp/connection_record.h"
#include "tcp/string_fifo.h"

namespace konvero::tcp {
namespace {

// Byte i of a test stream.
uint8_t StreamByte(size_t i) {
  return static_cast<uint8_t>((i * 7 + i / 251) % 253);
}

std::vector<uint8_t> StreamBytes(size_t from, size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = StreamByte(from + i);
  return bytes;
}

TEST(ByteRingTest, NearestSizeIsTheSmallestPowerOfTwoNotBelow) {
  const std::pair<size_t, size_t> cases[] = {
      {0, 1},     {1, 1},         {2, 2},          {3, 4},     {511, 512},
      {512, 512}, {65536, 65536}, {65537, 131072}, {100, 128}, {1 << 20, 1 << 20}};
  for (auto [size, nearest] : cases) EXPECT_EQ(ByteRing::NearestSize(size), nearest) << size;
  EXPECT_EQ(ByteRing(100).buffer_size(), 128u);
}

// A ring of 16 bytes in a given state (unread bytes contiguous or wrapped
// round the end) takes a write larger than its free space.
struct GrowthCase {
  const char* name;
  size_t first_write;
  size_t first_read;
  size_t second_write;  // before the growing write
};

class ByteRingGrowthTest : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(ByteRingGrowthTest, GrowingKeepsUnreadBytesInOrder) {
  const GrowthCase& c = GetParam();
  ByteRing ring(16);
  size_t written = 0;
  size_t read = 0;
  auto write = [&](size_t count) {
    ASSERT_EQ(ring.Write(StreamBytes(written, count)), count);
    written += count;
  };
  write(c.first_write);
  std::vector<uint8_t> taken(c.first_read);
  ASSERT_EQ(ring.Read(taken), c.first_read);
  read += c.first_read;
  write(c.second_write);
  ASSERT_EQ(ring.buffer_size(), 16u);  // no growth yet

  size_t unread = written - read;
  write(40);
  EXPECT_EQ(ring.buffer_size(), ByteRing::NearestSize(40 + unread + 255));
  EXPECT_EQ(ring.data_size(), unread + 40);

  std::vector<uint8_t> rest(unread + 40 + 10);
  ASSERT_EQ(ring.Read(rest), unread + 40);
  rest.resize(unread + 40);
  EXPECT_EQ(rest, StreamBytes(read, unread + 40));
  // The grown ring goes on working across its new end.
  for (int round = 0; round < 20; ++round) {
    read = written;
    write(100);
    std::vector<uint8_t> chunk(100);
    ASSERT_EQ(ring.Read(chunk), 100u);
    ASSERT_EQ(chunk, StreamBytes(read, 100));
  }
}

INSTANTIATE_TEST_SUITE_P(States, ByteRingGrowthTest,
                         ::testing::Values(GrowthCase{"Contiguous", 10, 6, 0},
                                           GrowthCase{"Wrapped", 12, 10, 8},  // head 10, tail 4
                                           GrowthCase{"Full", 16, 0, 0}, GrowthCase{"FullWrapped", 12, 5, 9}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ByteRingTest, OneWriterAndOneReaderMoveMegabytesWithoutLossOrReorder) {
  constexpr size_t kTotal = 4 << 20;
  constexpr size_t kRingSize = 2048;
  ByteRing ring(kRingSize);
  std::thread writer([&] {
    size_t written = 0;
    for (size_t step = 1; written < kTotal; step = step % 997 + 13) {
      size_t count = std::min(step, kTotal - written);
      // Writes only what fits, so the ring stays small and wraps all the time.
      while (kRingSize - ring.data_size() < count) std::this_thread::yield();
      ring.Write(StreamBytes(written, count));
      written += count;
    }
  });
  size_t read = 0;
  size_t mismatches = 0;
  std::vector<uint8_t> chunk(1500);
  for (size_t step = 1; read < kTotal; step = step % 1499 + 1) {
    size_t got = ring.Read(std::span(chunk).first(step));
    for (size_t i = 0; i < got; ++i) mismatches += chunk[i] != StreamByte(read + i);
    read += got;
    if (got == 0) std::this_thread::yield();
  }
  writer.join();
  EXPECT_EQ(read, kTotal);
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(ring.data_size(), 0u);
  EXPECT_EQ(ring.buffer_size(), kRingSize);
}

// Listener threads writing whole records at once while the harvester reads
// them: a record must never be read before its writer finished copying it.
TEST(ByteRingTest, ManyRecordWritersAndOneReaderKeepEveryRecordWhole) {
  constexpr int kWriters = 8;
  constexpr uint32_t kRecordsEach = 3000;
  ByteRing ring(512);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&ring, w] {
      std::string id = "10.0.0." + std::to_string(w) + ":80";
      for (uint32_t n = 0; n < kRecordsEach; ++n) {
        // Size and content follow from (writer, n), so the reader can check both.
        std::vector<uint8_t> data = StreamBytes(n * 31 + w, 1 + (n * 37 + w * 101) % 700);
        ring.Write(EncodeConnectionRecord(id, data));
      }
    });
  }
  std::map<std::string, uint32_t> next;
  size_t bad = 0;
  size_t records = 0;
  while (records < kWriters * kRecordsEach && bad == 0) {
    if (ring.data_size() == 0) {
      std::this_thread::yield();
      continue;
    }
    std::optional<ReceivedChunk> chunk = ReadConnectionRecord(ring);
    if (!chunk) {
      ++bad;
      break;
    }
    uint32_t& n = next[chunk->id];
    int w = chunk->id[7] - '0';
    bad += chunk->data != StreamBytes(n * 31 + w, 1 + (n * 37 + w * 101) % 700);
    ++n;
    ++records;
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(records, size_t{kWriters} * kRecordsEach);
  EXPECT_EQ(next.size(), size_t{kWriters});
}

TEST(StringFifoTest, StringsOfAnyLengthComeBackWholeAndInOrder) {
  // Longer than a 16-bit length could describe, with every unit value.
  std::u16string long_text(100000, u'\0');
  for (size_t i = 0; i < long_text.size(); ++i) long_text[i] = static_cast<char16_t>(i * 40503u);
  const std::u16string texts[] = {u"first", u"", long_text, u"after the long one"};

  StringFifo fifo(512);
  EXPECT_FALSE(fifo.Read().has_value());
  for (const auto& text : texts) fifo.Write(text);
  EXPECT_EQ(fifo.count(), std::size(texts));
  for (const auto& text : texts) {
    std::optional<std::u16string> got = fifo.Read();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == text) << "length " << got->size() << " instead of " << text.size();
  }
  EXPECT_EQ(fifo.count(), 0u);
  EXPECT_FALSE(fifo.Read().has_value());
}

}  // namespace
}  // namespace konvero::tcp
