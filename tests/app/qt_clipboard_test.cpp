// The system clipboard through Qt on a private X server: what the program writes is read back by
// another X client (a second process of this binary) and what that client owns is read by the
// program, from the main thread and from the threads the desktop session runs on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/qt_clipboard.h"
#include "app/qt_main_thread_dispatcher.h"
#include "tests/platform/x11/xvfb_display.h"

namespace konvero::app {
namespace {

constexpr const char* kChildFlag = "--clipboard-client";
constexpr const char* kBinaryType = "application/x-konvero-test";
const std::string kBinaryData("\x00\x01\xFF\x80 rows", 9);

using platform::ClipboardEntry;
using Entries = std::vector<ClipboardEntry>;

// Runs `work` on another thread while the main thread serves the event loop (as the session's
// threads call the clipboard); fails the test when it does not end in time.
template <typename Work>
void OnWorkerThread(Work work) {
  bool done = false;
  std::thread worker([&] {
    work();
    QMetaObject::invokeMethod(
        qApp, [&done] { done = true; }, Qt::QueuedConnection);
  });
  const bool finished = QTest::qWaitFor([&] { return done; }, 30000);
  worker.join();
  ASSERT_TRUE(finished);
}

std::optional<std::string> Find(const Entries& entries, const std::string& format) {
  for (const ClipboardEntry& e : entries)
    if (e.format == format) return e.data;
  return std::nullopt;
}

// A second X client: this binary started with kChildFlag. Started with posix_spawn rather than
// QProcess: Qt starts its children with a clone that shares this process's memory until exec, which
// ThreadSanitizer takes for a fork of this process, after which no thread may start here.
class OtherClient {
 public:
  explicit OtherClient(const std::vector<std::string>& arguments) {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return;
    input_ = to_child[1];
    output_ = from_child[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    const std::string program = QCoreApplication::applicationFilePath().toStdString();
    std::vector<std::string> all{program, kChildFlag};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    fcntl(output_, F_SETFL, O_NONBLOCK);
  }
  ~OtherClient() {
    if (input_ >= 0) close(input_);  // ends an owner's wait
    if (pid_ > 0) {
      int status = 0;
      // Served meanwhile: an owner may still be asked for the clipboard's contents.
      if (!QTest::qWaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 10000)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (output_ >= 0) close(output_);
  }
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;

  // Waits, serving this process's clipboard meanwhile, for a line of output.
  QByteArray ReadLine() {
    bool ended = false;
    const auto have_line = [&] {
      char chunk[256];
      ssize_t n;
      while ((n = read(output_, chunk, sizeof chunk)) > 0) pending_.append(chunk, static_cast<int>(n));
      if (n == 0) ended = true;
      return pending_.contains('\n') || ended;
    };
    if (pid_ <= 0 || !QTest::qWaitFor(have_line, 30000)) return "(no answer)";
    const qsizetype end = pending_.indexOf('\n');
    if (end < 0) return std::exchange(pending_, {}).trimmed();
    QByteArray line = pending_.left(end).trimmed();
    pending_.remove(0, end + 1);
    return line;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1, output_ = -1;
  QByteArray pending_;
};

class QtClipboardTest : public ::testing::Test {
 protected:
  QtMainThreadDispatcher dispatcher_;
  std::shared_ptr<platform::Clipboard> clipboard_ = MakeSystemClipboard(dispatcher_);
};

TEST_F(QtClipboardTest, OnADisplayTheSystemClipboardIsQts) {
  EXPECT_NE(dynamic_cast<QtClipboard*>(clipboard_.get()), nullptr);
}

TEST_F(QtClipboardTest, WhatIsWrittenFromASessionThreadIsReadBackInItsFormats) {
  const Entries written{{"text/plain", "hello"}, {kBinaryType, kBinaryData}};
  Entries read;
  OnWorkerThread([&] {
    clipboard_->Write(written);
    read = clipboard_->Read();
  });
  EXPECT_EQ(Find(read, "text/plain"), "hello");
  EXPECT_EQ(Find(read, kBinaryType), kBinaryData);
  EXPECT_EQ(clipboard_->Read(), read) << "on the main thread too";

  clipboard_->Write({});
  EXPECT_TRUE(clipboard_->Read().empty()) << "an empty write empties the clipboard";
}

TEST_F(QtClipboardTest, AnotherClientReadsWhatTheProgramWrote) {
  clipboard_->Write({{"text/plain", "for the others"}, {kBinaryType, kBinaryData}});
  OtherClient reader({"read", "text/plain", kBinaryType});
  EXPECT_EQ(reader.ReadLine(), QByteArray("for the others").toHex());
  EXPECT_EQ(reader.ReadLine(), QByteArray::fromStdString(kBinaryData).toHex());
}

TEST_F(QtClipboardTest, TheProgramReadsWhatAnotherClientOwns) {
  OtherClient owner({"own", "text/plain", "from the other client"});
  ASSERT_EQ(owner.ReadLine(), "owned");
  Entries read;
  OnWorkerThread([&] { read = clipboard_->Read(); });
  EXPECT_EQ(Find(read, "text/plain"), "from the other client");
}

// The other client: `read TYPE...` prints each type's bytes in hex on a line; `own TYPE TEXT`
// puts TEXT on the clipboard, says "owned", and keeps it until its input closes.
int RunOtherClient(int argc, char** argv) {
  QApplication app(argc, argv);
  const QStringList args = QApplication::arguments().mid(2);
  if (args.value(0) == "read") {
    const QMimeData* data = QApplication::clipboard()->mimeData();
    for (const QString& type : args.mid(1))
      std::printf("%s\n", data ? data->data(type).toHex().constData() : "");
    return 0;
  }
  if (args.value(0) == "own" && args.size() == 3) {
    auto* data = new QMimeData;
    data->setData(args[1], args[2].toUtf8());
    QApplication::clipboard()->setMimeData(data);
    std::printf("owned\n");
    std::fflush(stdout);
    // Serve the clipboard until the test closes our input.
    std::thread([] {
      while (std::getchar() != EOF) {
      }
      QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    }).detach();
    return app.exec();
  }
  return 2;
}

}  // namespace
}  // namespace konvero::app

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == konvero::app::kChildFlag)
    return konvero::app::RunOtherClient(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  konvero::platform::testing::XvfbDisplay xvfb("320x200x24");
  setenv("DISPLAY", xvfb.Name().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
