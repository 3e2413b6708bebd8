#include <qn/scanout/MmcssScope.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <qn/web/Log.h>

namespace qn::scanout {
namespace {

// "High" within the class: above ordinary real-time helpers, below the kernel's own.
constexpr int kPlaybackPriority = 40;

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::string prefix(const std::string& owner) { return owner.empty() ? std::string() : "[" + owner + "] "; }

} // namespace

MmcssScope::MmcssScope(const std::string& owner) {
    sched_param old{};
    pthread_getschedparam(pthread_self(), &oldPolicy_, &old);
    oldPriority_ = old.sched_priority;

    sched_param param{};
    param.sched_priority = std::min(kPlaybackPriority, sched_get_priority_max(SCHED_FIFO));
    const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (rc == 0) {
        realtime_ = true;
        logDebug("{}playback thread runs with real-time scheduling (SCHED_FIFO {})", prefix(owner),
                 param.sched_priority);
        return;
    }
    // Not permitted: take the highest normal priority the limits allow.
    errno = 0;
    oldNice_ = ::getpriority(PRIO_PROCESS, static_cast<id_t>(threadId()));
    int nice = -20;
    while (nice < oldNice_ && ::setpriority(PRIO_PROCESS, static_cast<id_t>(threadId()), nice) != 0) ++nice;
    niceChanged_ = nice < oldNice_;
    logInfo("{}real-time scheduling not permitted ({}); playback thread runs at normal priority (nice {})",
            prefix(owner), std::strerror(rc), niceChanged_ ? nice : oldNice_);
}

MmcssScope::~MmcssScope() {
    if (realtime_) {
        sched_param old{};
        old.sched_priority = oldPriority_;
        pthread_setschedparam(pthread_self(), oldPolicy_, &old);
    }
    if (niceChanged_) ::setpriority(PRIO_PROCESS, static_cast<id_t>(threadId()), oldNice_);
}

} // namespace qn::scanout
