// Dialogs on Qt's offscreen platform: the UI loop runs on the main thread,
// the tests on another, as the control API's connection threads would.
#include "lumoranative/DesktopShell.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

#include <atomic>
#include <thread>

namespace lumoranative {
namespace {

using test::TempFolder;
namespace fs = std::filesystem;

// On the UI thread, waits (bounded) for a modal dialog of type T and acts on it.
template <typename T>
void whenDialogShows(std::function<void(T*)> act) {
    QMetaObject::invokeMethod(
        qApp,
        [act] {
            auto* timer = new QTimer(qApp);
            auto tries = std::make_shared<int>(0);
            QObject::connect(timer, &QTimer::timeout, [timer, tries, act] {
                if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
                    timer->stop();
                    timer->deleteLater();
                    act(dialog);
                } else if (++*tries > 250) {
                    timer->stop();
                    timer->deleteLater();
                    ADD_FAILURE() << "no dialog appeared";
                }
            });
            timer->start(20);
        },
        Qt::QueuedConnection);
}

TEST(Dialogs, AvailableWithAQApplication) { EXPECT_TRUE(dialogsAvailable()); }

TEST(Dialogs, SaveDialogOpensInTheFolderOfTheInitialPath) {
    TempFolder tmp;
    const auto initial = tmp.path() / "show.LumoraNativeConfig";
    const auto chosen = tmp.path() / "other.LumoraNativeConfig";
    std::atomic<bool> checked{false};
    whenDialogShows<QFileDialog>([&](QFileDialog* d) {
        EXPECT_EQ(d->windowTitle(), "Save configuration");
        EXPECT_EQ(d->acceptMode(), QFileDialog::AcceptSave);
        EXPECT_EQ(d->nameFilters(), QStringList{"Lumora Native configuration (*.LumoraNativeConfig)"});
        EXPECT_EQ(d->defaultSuffix(), "LumoraNativeConfig");
        EXPECT_EQ(fs::path(d->directory().absolutePath().toStdString()), tmp.path());
        checked = true;
        // Typed as a user would: selectFile races the dialog's background
        // listing, which may select the initial file again.
        auto* name = d->findChild<QLineEdit*>("fileNameEdit");
        ASSERT_NE(name, nullptr);
        name->setText(QString::fromStdString(chosen.filename().string()));
        static_cast<QDialog*>(d)->accept();
    });
    const auto result = chooseFile("Save configuration", initial.string(), ".LumoraNativeConfig",
                                   "Lumora Native configuration", true);
    EXPECT_TRUE(checked);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, chosen.string());
}

TEST(Dialogs, OpenDialogWithoutFilterNameUsesTheExtension) {
    TempFolder tmp;
    test::writeText(tmp.path() / "a.json", "{}");
    whenDialogShows<QFileDialog>([&](QFileDialog* d) {
        EXPECT_EQ(d->acceptMode(), QFileDialog::AcceptOpen);
        EXPECT_EQ(d->fileMode(), QFileDialog::ExistingFile);
        EXPECT_EQ(d->nameFilters(), QStringList{".json (*.json)"});
        EXPECT_EQ(fs::path(d->directory().absolutePath().toStdString()), tmp.path());
        d->reject();
    });
    EXPECT_FALSE(chooseFile("", tmp.path().string(), ".json", "", false)) << "cancelled";
}

TEST(Dialogs, FolderPicker) {
    TempFolder tmp;
    fs::create_directories(tmp.path() / "Layouts");
    whenDialogShows<QFileDialog>([&](QFileDialog* d) {
        EXPECT_EQ(d->windowTitle(), "Choose a folder");
        EXPECT_EQ(d->fileMode(), QFileDialog::Directory);
        // Open in the folder itself: selecting an entry races the dialog's
        // background listing of its parent.
        d->setDirectory(QString::fromStdString((tmp.path() / "Layouts").string()));
        static_cast<QDialog*>(d)->accept();
    });
    const auto result = chooseFolder("Choose a folder", tmp.path().string());
    ASSERT_TRUE(result);
    EXPECT_EQ(fs::path(*result), tmp.path() / "Layouts");
}

TEST(Dialogs, ErrorBoxThroughTheProgramsRunner) {
    std::atomic<int> posted{0};
    setUiThreadRunner([&](UiTask task) {
        ++posted;
        QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
    });
    std::atomic<bool> checked{false};
    whenDialogShows<QMessageBox>([&](QMessageBox* box) {
        EXPECT_EQ(box->windowTitle(), "Varnel Lumora Native");
        EXPECT_EQ(box->icon(), QMessageBox::Critical);
        EXPECT_EQ(box->text(), QString::fromUtf8("The configuration \"x\" could not be opened: gone"));
        checked = true;
        box->button(QMessageBox::Ok)->click();
    });
    showErrorBox("The configuration \"x\" could not be opened: gone");
    setUiThreadRunner({});
    EXPECT_TRUE(checked);
    EXPECT_EQ(posted, 1);
}

TEST(Dialogs, ATaskTheRunnerDropsDoesNotHang) {
    setUiThreadRunner([](UiTask) {}); // the loop has ended: the task is thrown away
    EXPECT_FALSE(chooseFolder("never shown", ""));
    setUiThreadRunner({});
}

} // namespace
} // namespace lumoranative

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    int result = 0;
    std::thread tests([&] {
        result = RUN_ALL_TESTS();
        QMetaObject::invokeMethod(&app, [] { QApplication::quit(); }, Qt::QueuedConnection);
    });
    app.exec();
    tests.join();
    return result;
}
