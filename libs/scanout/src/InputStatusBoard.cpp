#include <qn/scanout/InputStatusBoard.h>

#include <qn/web/Log.h>

namespace qn::scanout {

InputStatus InputStatusBoard::read(std::int64_t framesIn) const {
    std::lock_guard lock(mutex_);
    InputStatus copy = status_;
    copy.framesIn = framesIn;
    return copy;
}

void InputStatusBoard::set(std::int32_t state, const std::string& message, const std::string& logged) {
    std::lock_guard lock(mutex_);
    if (status_.state == state && status_.message == message) return;
    status_.state = state;
    status_.message = message;
    logWarn("{}: {}", name_, logged);
}

void InputStatusBoard::setReceiving(std::string_view doing, const std::string& description) {
    std::lock_guard lock(mutex_);
    status_.description = description;
    if (status_.state == InputReceiving && status_.message.empty()) return;
    status_.state = InputReceiving;
    status_.message.clear();
    logInfo("{}: {} {}", name_, doing, description);
}

void InputStatusBoard::setWaiting(const std::string& message) {
    std::lock_guard lock(mutex_);
    if (status_.state != InputWaiting) logInfo("{}: {}", name_, message);
    status_.state = InputWaiting;
    if (status_.message.empty()) status_.message = message;
}

void InputStatusBoard::setStopped() {
    std::lock_guard lock(mutex_);
    status_.state = InputStopped;
    status_.message.clear();
}

} // namespace qn::scanout
