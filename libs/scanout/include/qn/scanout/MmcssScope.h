#pragma once

#include <string>

namespace qn::scanout {

// Puts the calling thread in the "Playback" class for its lifetime: real-time
// round-robin scheduling where the system permits it, else the highest normal
// priority the process may take, with one log line saying which. Restores the
// thread's scheduling when it ends.
class MmcssScope {
public:
    // `owner` prefixes the log line ("[{}] ...").
    explicit MmcssScope(const std::string& owner = {});
    ~MmcssScope();
    MmcssScope(const MmcssScope&) = delete;
    MmcssScope& operator=(const MmcssScope&) = delete;

    bool realtime() const { return realtime_; }

private:
    bool realtime_ = false;
    int oldPolicy_ = 0;
    int oldPriority_ = 0;
    int oldNice_ = 0;
    bool niceChanged_ = false;
};

} // namespace qn::scanout
