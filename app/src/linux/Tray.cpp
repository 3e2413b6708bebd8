#include "lumoranative/Tray.h"

#include "lumoranative/DesktopShell.h"

#include <qn/browser/UiThread.h>
#include <qn/web/Log.h>

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <memory>
#include <mutex>

namespace lumoranative {

namespace {

constexpr const char* kTip = "Varnel Lumora Native";

struct TrayState {
    std::string url;
    std::function<void()> open, check, quit;
    std::unique_ptr<QSystemTrayIcon> icon;
    std::unique_ptr<QMenu> menu;
    bool noticeShown = false;
};

TrayState& tray() {
    static TrayState state; // UI thread only
    return state;
}

std::mutex balloonMutex;
std::string balloonTitle, balloonText;
bool balloonPending = false;

// The program's picture: a white L on its purple.
QIcon appIcon() {
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(QColor(0x6A, 0x19, 0x6F));
        p.setPen(Qt::NoPen);
        p.drawRoundedRect(QRectF(0, 0, size, size), size * 0.2, size * 0.2);
        p.setBrush(QColor(0xE6, 0xED, 0xF3));
        const double u = size / 8.0;
        p.drawRect(QRectF(2.5 * u, 1.5 * u, 1.2 * u, 5 * u));
        p.drawRect(QRectF(2.5 * u, 5.3 * u, 3.2 * u, 1.2 * u));
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

void notify(const std::string& title, const std::string& text) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        qn::logInfo("{}: {}", title, text);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                       "org.freedesktop.Notifications", "Notify");
    call << QString(kTip) << 0u << QString("lumoranative") << QString::fromStdString(cutCharacters(title, 63))
         << QString::fromStdString(cutCharacters(text, 255)) << QStringList() << QVariantMap() << -1;
    // No answer is awaited: a desktop without a notification service loses only the notice.
    bus.call(call, QDBus::NoBlock);
    qn::logInfo("{}: {}", title, text);
}

void buildMenu() {
    TrayState& t = tray();
    t.menu = std::make_unique<QMenu>();
    QAction* open = t.menu->addAction("Open Varnel Lumora Native");
    QFont bold = open->font();
    bold.setBold(true);
    open->setFont(bold);
    QObject::connect(open, &QAction::triggered, [] {
        if (tray().open) tray().open();
    });
    QObject::connect(t.menu->addAction("Open Control UI in Browser"), &QAction::triggered, [] {
        if (!tray().url.empty()) openInShell(tray().url);
    });
    if (t.check)
        QObject::connect(t.menu->addAction("Check for updates"), &QAction::triggered, [] {
            if (tray().check) tray().check();
        });
    t.menu->addSeparator();
    QObject::connect(t.menu->addAction("Quit"), &QAction::triggered, [] {
        if (tray().quit) tray().quit();
    });
}

void addTrayIcon() {
    TrayState& t = tray();
    buildMenu();
    t.icon->setContextMenu(t.menu.get());
    t.icon->show();
}

} // namespace

std::string cutCharacters(std::string_view text, std::size_t count) {
    std::size_t i = 0, characters = 0;
    while (i < text.size() && characters < count) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        if (i + length > text.size()) break; // a character cut off in the text itself
        i += length;
        ++characters;
    }
    return std::string(text.substr(0, i));
}

void setTrayOpenHandler(std::function<void()> open) { tray().open = std::move(open); }
void setTrayUpdateHandler(std::function<void()> check) {
    tray().check = std::move(check);
    if (tray().icon) addTrayIcon();
}
void setTrayQuitHandler(std::function<void()> quit) { tray().quit = std::move(quit); }

void createTrayIcon(const std::string& controlUiUrl) {
    TrayState& t = tray();
    t.url = controlUiUrl;
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    t.icon = std::make_unique<QSystemTrayIcon>(appIcon());
    t.icon->setToolTip(kTip);
    QObject::connect(t.icon.get(), &QSystemTrayIcon::activated, [](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
            if (tray().open) tray().open();
        }
    });
    // A tray host that comes back (the panel restarted) gets the item again:
    // Qt's D-Bus item registers itself with a returning watcher.
    addTrayIcon();
    if (!QSystemTrayIcon::isSystemTrayAvailable()) qn::logInfo("No tray on this desktop yet: the item shows when one starts");
}

void removeTrayIcon() {
    TrayState& t = tray();
    if (t.icon) t.icon->hide();
    t.icon.reset();
    t.menu.reset();
}

void showTrayBalloon(const std::string& title, const std::string& text) {
    {
        std::lock_guard lock(balloonMutex);
        balloonTitle = title;
        balloonText = text;
        if (balloonPending) return;
        balloonPending = true;
    }
    qn::browser::postTask([] {
        std::string t, x;
        {
            std::lock_guard lock(balloonMutex);
            t = balloonTitle;
            x = balloonText;
            balloonPending = false;
        }
        notify(t, x);
    });
}

void showStillRunningNotice() {
    TrayState& t = tray();
    if (!t.icon || t.noticeShown) return;
    t.noticeShown = true;
    notify("Varnel Lumora Native is still running",
           "Program and preview stay on air. Use this icon to open the window again or to quit.");
}

} // namespace lumoranative
