#include "qn/browser/UiThread.h"

#include "qn/web/Log.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>

namespace qn::browser {
namespace {

std::atomic<int> openBrowsers{0};
std::atomic<bool> quittingFlag{false};

int appArgc = 1;
char appName[] = "LumoraNative";
char* appArgv[] = {appName, nullptr};

} // namespace

void initUiLoop() {
    if (QCoreApplication::instance() == nullptr) {
        // Lives until the process ends, like the program's own loop.
        new QCoreApplication(appArgc, appArgv);
    }
}

int runUiLoop() {
    if (QCoreApplication::instance() == nullptr) {
        return -1;
    }
    return QCoreApplication::exec();
}

void quitUiLoop() {
    // exit() on the loop's own thread; posted so that a caller on another
    // thread does not race the loop's start.
    if (auto* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    }
}

bool onUiThread() {
    auto* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

void postTask(std::function<void()> fn) {
    auto* app = QCoreApplication::instance();
    if (app == nullptr) {
        return;
    }
    QMetaObject::invokeMethod(
        app,
        [f = std::move(fn)] {
            if (f) {
                f();
            }
        },
        Qt::QueuedConnection);
}

void postDelayedTask(std::function<void()> fn, std::int64_t delayMs) {
    // The timer must live on the UI thread, so it is started there; the
    // delay counts from now, not from when the start runs.
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs < 0 ? 0 : delayMs);
    postTask([f = std::move(fn), due]() mutable {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
        auto ms = left.count() < 0 ? 0 : left.count();
        QTimer::singleShot(std::chrono::milliseconds(ms), Qt::PreciseTimer, QCoreApplication::instance(),
                           [g = std::move(f)] {
                               if (g) {
                                   g();
                               }
                           });
    });
}

namespace browsers {

void opened() { openBrowsers.fetch_add(1); }

int count() { return openBrowsers.load(); }

void closed() {
    int before = openBrowsers.fetch_sub(1);
    if (before == 1 && quittingFlag.load()) {
        logInfo("All browsers closed");
        quitUiLoop();
    }
}

void quitWhenAllClosed() {
    quittingFlag.exchange(true);
    if (openBrowsers.load() == 0) {
        quitUiLoop();
        return;
    }
    postDelayedTask(
        [] {
            int left = openBrowsers.load();
            if (left <= 0) {
                return;
            }
            logWarn("{} browser(s) did not close in time, quitting anyway", left);
            quitUiLoop();
        },
        5000);
}

bool quitting() { return quittingFlag.load(); }

} // namespace browsers
} // namespace qn::browser
