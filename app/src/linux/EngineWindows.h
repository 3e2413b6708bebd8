#pragma once

#include "lumoranative/WindowRules.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <set>

// The engine's top-level X windows, seen from outside: found by the engine's
// pid and their bounds, watched for moves and resizes, activated. UI thread
// only; events arrive through the UI loop.
namespace lumoranative::cefhost {

class EngineWindows {
public:
    // onConfigured: a watched window was moved or resized.
    explicit EngineWindows(std::function<void(std::uint32_t window)> onConfigured);
    ~EngineWindows();
    EngineWindows(const EngineWindows&) = delete;
    EngineWindows& operator=(const EngineWindows&) = delete;

    bool connected() const;
    // The engine's top-level window nearest to these bounds, leaving out
    // `taken` and any farther off than `within` (the sum of the differences
    // of position and size); 0 when it has none (yet).
    std::uint32_t find(pid_t pid, const ScreenRect& bounds, const std::set<std::uint32_t>& taken,
                       long within = -1);
    // The window's width and height in pixels; none when it is gone.
    std::optional<std::pair<int, int>> size(std::uint32_t window);
    void watch(std::uint32_t window);
    void setMinimumSize(std::uint32_t window, int width, int height);
    // Asks the window manager to raise and focus the window.
    void activate(std::uint32_t window);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace lumoranative::cefhost
