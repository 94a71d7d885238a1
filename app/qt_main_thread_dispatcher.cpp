#include "app/qt_main_thread_dispatcher.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <memory>
#include <thread>

namespace konvero::app {

QtMainThreadDispatcher::QtMainThreadDispatcher() : context_(std::make_unique<QObject>()) {}

QtMainThreadDispatcher::~QtMainThreadDispatcher() = default;

bool QtMainThreadDispatcher::IsMainThread() const {
  return QThread::currentThread() == context_->thread();
}

void QtMainThreadDispatcher::Post(Task task) {
  // The functor lives in the queued event; it is destroyed unrun when the context goes first.
  QMetaObject::invokeMethod(
      context_.get(), [task = std::move(task)] { task(); }, Qt::QueuedConnection);
}

void QtMainThreadDispatcher::PostAfter(std::chrono::milliseconds delay, Task task) {
  if (delay.count() <= 0) {
    Post(std::move(task));
    return;
  }
  // A timer belongs to the thread that starts it, so it is started on the main thread.
  QObject* context = context_.get();
  Post([context, delay, task = std::move(task)]() mutable {
    QTimer::singleShot(delay, Qt::PreciseTimer, context, [task = std::move(task)] { task(); });
  });
}

void RunWhileServingMainThread(const std::function<void()>& work) {
  if (!QCoreApplication::instance() || QThread::currentThread() != QCoreApplication::instance()->thread()) {
    work();
    return;
  }
  QEventLoop loop;
  std::exception_ptr failure;
  std::thread helper([&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  helper.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace konvero::app
