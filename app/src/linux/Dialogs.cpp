// Message boxes and pickers through Qt Widgets. They must run on the thread
// of the QApplication; a caller on another thread posts and waits.
#include "lumoranative/DesktopShell.h"

#include <qn/web/Log.h>

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

#include <future>
#include <memory>
#include <mutex>

namespace lumoranative {
namespace {

std::mutex runnerMutex;
UiThreadRunner uiRunner;

QString qs(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

// Runs the task on the UI thread and waits for it; false when there is no UI
// or the task was dropped without running (the loop ended).
bool runOnUiThread(const std::function<void()>& task) {
    if (!dialogsAvailable()) return false;
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
        task();
        return true;
    }
    UiThreadRunner runner;
    {
        std::lock_guard lock(runnerMutex);
        runner = uiRunner;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    auto wrapped = [task, done] {
        task();
        done->set_value();
    };
    if (runner) {
        runner(std::move(wrapped));
    } else {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(wrapped), Qt::QueuedConnection);
    }
    done.reset(); // a dropped task breaks the promise instead of hanging us
    try {
        finished.get();
        return true;
    } catch (const std::future_error&) {
        return false;
    }
}

QWidget* ownerWindow() { return QApplication::activeWindow(); }

} // namespace

bool dialogsAvailable() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

void setUiThreadRunner(UiThreadRunner runner) {
    std::lock_guard lock(runnerMutex);
    uiRunner = std::move(runner);
}

void showErrorBox(const std::string& text) {
    const bool shown = runOnUiThread([&] {
        QMessageBox box(QMessageBox::Critical, QString::fromUtf8(messageBoxTitle), qs(text), QMessageBox::Ok);
        box.setWindowFlag(Qt::WindowStaysOnTopHint);
        box.show();
        box.raise();
        box.activateWindow();
        box.exec();
    });
    if (!shown) qn::logError("{}", text);
}

std::optional<std::string> chooseFile(const std::string& title, const std::string& initialPath,
                                      const std::string& extension, const std::string& filterName, bool save) {
    std::optional<std::string> result;
    runOnUiThread([&] {
        QFileDialog dialog(ownerWindow());
        if (!title.empty()) dialog.setWindowTitle(qs(title));
        dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
        dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
        std::string ext = extension;
        if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
        const std::string name = filterName.empty() ? extension : filterName;
        dialog.setNameFilter(qs(name) + " (*." + qs(ext) + ")");
        if (!ext.empty()) dialog.setDefaultSuffix(qs(ext));
        if (!initialPath.empty()) {
            const std::filesystem::path path(initialPath);
            std::error_code ec;
            if (std::filesystem::is_directory(path, ec)) {
                dialog.setDirectory(qs(initialPath));
            } else {
                if (!path.parent_path().empty()) dialog.setDirectory(qs(path.parent_path().string()));
                if (!path.filename().empty()) dialog.selectFile(qs(path.filename().string()));
            }
        }
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            result = utf8(dialog.selectedFiles().first());
    });
    return result;
}

std::optional<std::string> chooseFolder(const std::string& title, const std::string& initialFolder) {
    std::optional<std::string> result;
    runOnUiThread([&] {
        QFileDialog dialog(ownerWindow());
        if (!title.empty()) dialog.setWindowTitle(qs(title));
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
        if (!initialFolder.empty()) dialog.setDirectory(qs(initialFolder));
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            result = utf8(dialog.selectedFiles().first());
    });
    return result;
}

} // namespace lumoranative
