// The rejoin tokens a participant's program keeps per meeting and name.
#include "pack/rejoin_tokens.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace konvero::pack {
namespace {

namespace fs = std::filesystem;

class RejoinTokensTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_ = fs::temp_directory_path() / ("konvero-rejoin-" + std::to_string(::getpid()));
  fs::path file_ = folder_ / "state" / "rejoin_tokens";
};

const std::string kTokenA(32, 'a'), kTokenB(32, 'b');

TEST_F(RejoinTokensTest, KeptPerMeetingAndNameAsTheGatewayComparesNamesAndForgotten) {
  RejoinTokens tokens(file_);
  EXPECT_EQ(tokens.Find("10.0.0.5:60443", "ann"), "");  // no file yet
  ASSERT_TRUE(tokens.Keep("10.0.0.5:60443", "Zoë Smith", kTokenA));
  ASSERT_TRUE(tokens.Keep("10.0.0.6:60443", "Zoë Smith", kTokenB));
  // Names compare as the gateway compares them: ASCII letters without regard to case.
  EXPECT_EQ(RejoinTokens(file_).Find("10.0.0.5:60443", "ZOë SMITH"), kTokenA);
  EXPECT_EQ(RejoinTokens(file_).Find("10.0.0.5:60443", "ZOË SMITH"), "");
  EXPECT_EQ(tokens.Find("10.0.0.6:60443", "zoë smith"), kTokenB);
  EXPECT_EQ(tokens.Find("10.0.0.5:60443", "Zoe Smith"), "");
  ASSERT_TRUE(tokens.Keep("10.0.0.5:60443", "zoë smith", kTokenB));  // replaced
  EXPECT_EQ(tokens.Find("10.0.0.5:60443", "Zoë Smith"), kTokenB);
  ASSERT_TRUE(tokens.Keep("10.0.0.5:60443", "Zoë Smith", ""));  // forgotten
  EXPECT_EQ(tokens.Find("10.0.0.5:60443", "Zoë Smith"), "");
  EXPECT_EQ(tokens.Find("10.0.0.6:60443", "Zoë Smith"), kTokenB);
  // Readable by its owner only.
  struct stat info {};
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(RejoinTokensTest, KeepsTheNewestEntriesOnlyAndSkipsWhatItCannotTrust) {
  RejoinTokens tokens(file_);
  for (size_t i = 0; i < RejoinTokens::kMaxEntries + 3; ++i)
    ASSERT_TRUE(tokens.Keep("host:" + std::to_string(i), "ann", kTokenA));
  EXPECT_EQ(tokens.Find("host:0", "ann"), "");
  EXPECT_EQ(tokens.Find("host:2", "ann"), "");
  EXPECT_EQ(tokens.Find("host:3", "ann"), kTokenA);
  EXPECT_EQ(tokens.Find("host:" + std::to_string(RejoinTokens::kMaxEntries + 2), "ann"), kTokenA);

  // Damaged lines are skipped; what a caller gives that could not be read back is refused.
  {
    std::ofstream out(file_, std::ios::app);
    out << "x:1 616e6e not-hex-token\n"
        << "x:2\n"
        << "x:3 zz " << kTokenB << "\n";
  }
  EXPECT_EQ(tokens.Find("x:1", "ann"), "");
  EXPECT_EQ(tokens.Find("x:3", "ann"), "");
  EXPECT_FALSE(tokens.Keep("a b:1", "ann", kTokenA));
  EXPECT_FALSE(tokens.Keep("x:4", "ann", "token with spaces"));
  EXPECT_EQ(tokens.Find("host:3", "ann"), kTokenA);
  // A store that cannot be written says so and finds nothing.
  RejoinTokens unwritable(fs::path("/proc/konvero-no-such-folder/rejoin_tokens"));
  EXPECT_FALSE(unwritable.Keep("x:5", "ann", kTokenA));
  EXPECT_EQ(unwritable.Find("x:5", "ann"), "");
}

}  // namespace
}  // namespace konvero::pack
