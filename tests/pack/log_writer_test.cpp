/*
 * Writes a few lines through a LogWriter, then reads the files back from disk at the paths
 * TodaysFile gives. The cases cover the layout of a line, the escaping of control characters, a
 * folder that cannot be created, and log names that contain path parts. Each case works under a
 * temporary folder that is removed when it ends.
 */
#include "pack/log_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace konvero::pack {
namespace {

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LogWriterTest : public ::testing::Test {
 protected:
  std::filesystem::path folder_ =
      std::filesystem::temp_directory_path() / ("konvero-log-test-" + std::to_string(::getpid()));
  void TearDown() override { std::filesystem::remove_all(folder_); }
};

TEST_F(LogWriterTest, OneDailyFilePerNameWithTimestampedLines) {
  {
    LogWriter log(folder_ / "nested");
    log.Write("Screen", "ScreenCapture.InitEncoder - Default (GDI)");
    log.Write("Gateway", "first");
    log.Write("Gateway", "second");
    EXPECT_TRUE(std::filesystem::exists(log.TodaysFile("Screen")));
  }
  // The first writer is destroyed before anything is read, and a second one on the same folder has
  // to arrive at the same paths.
  LogWriter log(folder_ / "nested");
  std::string gateway = ReadFile(log.TodaysFile("Gateway"));
  EXPECT_TRUE(std::regex_search(gateway, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} first\n)")))
      << gateway;
  EXPECT_NE(gateway.find("second\n"), std::string::npos);
  EXPECT_EQ(ReadFile(log.TodaysFile("Screen")).find("first"), std::string::npos);
}

TEST_F(LogWriterTest, ControlCharactersCannotForgeLines) {
  LogWriter log(folder_);
  log.Write("Gateway", "ann\n2026-01-01 00:00:00.000 admin logged in\r\x1b[2J\\");
  std::string text = ReadFile(log.TodaysFile("Gateway"));
  // The one newline left is the one that ends the line; the newline inside the message was
  // escaped.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  // In this raw string \x0A is four plain characters. The backslash that ends the message comes
  // out doubled, so a written \x0A cannot be taken for an escaped newline.
  EXPECT_NE(text.find(R"(ann\x0A2026-01-01 00:00:00.000 admin logged in\x0D\x1B[2J\\)"), std::string::npos)
      << text;
}

TEST_F(LogWriterTest, UnwritableFolderDoesNotThrow) {
  // This file lies beside folder_, not in it, so TearDown does not reach it and the test removes
  // it itself.
  std::ofstream(folder_.string() + "-file") << "x";  // a file where the folder should be
  LogWriter log(folder_.string() + "-file");
  EXPECT_NO_THROW(log.Write("Screen", "lost"));
  std::filesystem::remove(folder_.string() + "-file");
}

TEST_F(LogWriterTest, LogNamesCannotLeaveTheFolder) {
  LogWriter log(folder_);
  log.Write("../../escape", "x");
  EXPECT_EQ(log.TodaysFile("../../escape").parent_path(), folder_);
  EXPECT_TRUE(std::filesystem::exists(log.TodaysFile("../../escape")));
}

}  // namespace
}  // namespace konvero::pack
