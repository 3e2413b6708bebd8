#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumoranative {

// The process's arguments as UTF-8, without the program name.
std::vector<std::string> commandLineArguments();

// Makes sure standard input, output and error are open: a stream without a
// valid descriptor goes to the controlling terminal when there is one, else
// to /dev/null, so that no file or socket opened later takes its number.
// A terminal of its own cannot be made here; the flag is kept for callers.
void setUpConsole(bool allowOwnConsole);

// Stores the quit callback, creates the shutdown event and installs the
// handlers of SIGINT, SIGQUIT, SIGTERM and SIGHUP. The handlers only wake a
// watcher thread, which calls consoleCtrlHandler.
void setQuitHandler(std::function<void()> quit);

// SIGINT, SIGQUIT: quit. SIGTERM, SIGHUP: quit, then wait at most
// shutdownWaitMs for signalShutdownComplete. Returns whether the signal is
// one of ours.
bool consoleCtrlHandler(int signalNumber);
inline constexpr int shutdownWaitMs = 4500;

// Releases a handler that waits for the end of the shutdown.
void signalShutdownComplete();

enum class KnownFolder {
    localAppData, // $XDG_DATA_HOME, else ~/.local/share
    cache,        // $XDG_CACHE_HOME, else ~/.cache
};

// The folder, created when missing; empty on failure.
std::filesystem::path knownFolderPath(KnownFolder folder);

std::filesystem::path executablePath();
// The executable's folder / "LumoraNativeHelper".
std::filesystem::path helperProgramPath();

// "xdg-open" on an address or a path, started with an argument vector;
// the result is not waited for.
void openInShell(std::string_view target);

// An existing folder is opened; anything else is shown selected in the file
// manager (org.freedesktop.FileManager1.ShowItems), else its folder opens.
void revealInExplorer(const std::filesystem::path& path);

// Dialogs run on the UI thread. The program hands in how a task reaches
// that thread; a dialog asked for on another thread is posted through it and
// waited for. Without a runner, Qt's own queued call to the application
// object is used; without a QApplication there is no dialog.
using UiTask = std::function<void()>;
using UiThreadRunner = std::function<void(UiTask)>;
void setUiThreadRunner(UiThreadRunner runner);

// A modal box without owner, titled "Varnel Lumora Native", error icon,
// brought to the front. Without a UI it goes to the log.
void showErrorBox(const std::string& text);

inline constexpr const char* messageBoxTitle = "Varnel Lumora Native";

// Whether the pickers and boxes can open on the program's screen: false
// when the program runs without a display (no QApplication). A picker that
// gives no value while this is true was cancelled.
bool dialogsAvailable();

// File dialog: save (asks before overwriting) or open (the file must exist).
// The extension loses one leading "."; the filter is named filterName, or
// the extension as passed when that is empty. An initial folder opens the
// dialog in it; another initial path opens its folder and proposes its name.
// No value when cancelled or when no dialog can be shown.
std::optional<std::string> chooseFile(const std::string& title, const std::string& initialPath,
                                      const std::string& extension, const std::string& filterName,
                                      bool save);

std::optional<std::string> chooseFolder(const std::string& title, const std::string& initialFolder);

} // namespace lumoranative
