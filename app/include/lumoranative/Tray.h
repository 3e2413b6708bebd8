#pragma once

// The program's item in the desktop's tray (StatusNotifierItem on D-Bus, or
// XEmbed where the desktop offers only that) and its notifications
// (org.freedesktop.Notifications). Everything but showTrayBalloon runs on
// the UI thread.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace lumoranative {

void createTrayIcon(const std::string& controlUiUrl);
void removeTrayIcon();
// Any thread; shown through the UI thread. A second call before the first
// is shown replaces its texts.
void showTrayBalloon(const std::string& title, const std::string& text);
// Once per process: the program goes on after its window closed.
void showStillRunningNotice();

void setTrayOpenHandler(std::function<void()> open);
// Set: the menu has "Check for updates".
void setTrayUpdateHandler(std::function<void()> check);
// The tray's "Quit" (the console's quit handler, set by setQuitHandler).
void setTrayQuitHandler(std::function<void()> quit);

// The first `count` characters of a UTF-8 text (a character is never cut).
std::string cutCharacters(std::string_view text, std::size_t count);

} // namespace lumoranative
