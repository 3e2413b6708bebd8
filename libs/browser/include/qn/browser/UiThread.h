#pragma once

#include <cstdint>
#include <functional>

// The UI thread: the main thread running the UI event loop (Qt's). Every call
// into a browser runs there; other threads post functions to it.
namespace qn::browser {

// Makes the process's Qt application object when none exists yet. Call on
// the main thread before anything is posted; the program may make its own
// (QApplication) first instead.
void initUiLoop();

// Runs the UI event loop until it is ended (see browsers::quitWhenAllClosed).
int runUiLoop();

// Ends the UI event loop.
void quitUiLoop();

bool onUiThread();

// Runs fn on the UI thread. Without a UI loop the function is dropped.
void postTask(std::function<void()> fn);
void postDelayedTask(std::function<void()> fn, std::int64_t delayMs);

// The process-wide count of open browsers and the quit rule.
namespace browsers {

void opened();
int count();
void closed();
// Ends the UI loop once every browser has closed, or 5000 ms from now.
void quitWhenAllClosed();
bool quitting();

} // namespace browsers
} // namespace qn::browser
