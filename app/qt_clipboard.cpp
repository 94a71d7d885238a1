/*
 * Copies the clipboard to and from a list of format and bytes pairs. Both directions run inside
 * Invoke, which returns only when the work is done, so the lambdas can use the caller's locals by
 * reference.
 */
#include "app/qt_clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include "platform/main_thread.h"

namespace konvero::app {

std::vector<platform::ClipboardEntry> QtClipboard::Read() {
  std::vector<platform::ClipboardEntry> entries;
  main_thread_.Invoke([&] {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) throw platform::ClipboardError("no clipboard on this display");
    const QMimeData* data = clipboard->mimeData();
    if (!data) return;
    for (const QString& format : data->formats()) {
      const QByteArray bytes = data->data(format);
      // Formats offered without bytes get no entry.
      if (bytes.isEmpty()) continue;
      entries.push_back({format.toStdString(), bytes.toStdString()});
    }
  });
  return entries;
}

void QtClipboard::Write(std::vector<platform::ClipboardEntry> entries) {
  main_thread_.Invoke([&] {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) throw platform::ClipboardError("no clipboard on this display");
    // An empty list wipes the old content.
    if (entries.empty()) {
      clipboard->clear();
      return;
    }
    // All formats share one QMimeData, because each setMimeData replaces the whole content.
    auto data = std::make_unique<QMimeData>();
    for (const platform::ClipboardEntry& e : entries)
      data->setData(QString::fromStdString(e.format), QByteArray::fromStdString(e.data));
    clipboard->setMimeData(data.release());  // the clipboard takes it
  });
}

std::shared_ptr<platform::Clipboard> MakeSystemClipboard(platform::MainThreadDispatcher& main_thread) {
  const QString platform = QGuiApplication::platformName();
  // Without an application object or a real display, callers still get a usable object, not null.
  if (!qApp || platform == "offscreen" || platform == "minimal")
    return std::make_shared<platform::NullClipboard>();
  return std::make_shared<QtClipboard>(main_thread);
}

}  // namespace konvero::app
