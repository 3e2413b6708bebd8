#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <qn/scanout/VideoInput.h>

namespace qn::scanout {

// An input's status behind a lock of its own; each change is logged once,
// every line starting with the input's name (e.g. "File input 'clip.mp4'").
class InputStatusBoard {
public:
    explicit InputStatusBoard(std::string name) : name_(std::move(name)) {}

    InputStatus read(std::int64_t framesIn) const;
    // A warning when the state or the message change; `logged` is the
    // message as the log shows it.
    void set(std::int32_t state, const std::string& message, const std::string& logged);
    void set(std::int32_t state, const std::string& message) { set(state, message, message); }
    // Receiving what `description` says; "<name>: <doing> <description>" when it was not so already.
    void setReceiving(std::string_view doing, const std::string& description);
    // Waiting with the message it had, or `message` when it had none; logged on entering.
    void setWaiting(const std::string& message);
    void setStopped();

private:
    const std::string name_;
    mutable std::mutex mutex_;
    InputStatus status_;
};

} // namespace qn::scanout
