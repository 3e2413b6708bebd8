#include "linux/ThreadPriority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qn::scanout::platform {

ThreadId currentThreadId() { return ThreadId(::syscall(SYS_gettid)); }

void setCurrentThreadBelowNormal() { ::setpriority(PRIO_PROCESS, id_t(currentThreadId()), 5); }

void setThreadNormal(ThreadId thread) {
    if (thread > 0) ::setpriority(PRIO_PROCESS, id_t(thread), 0);
}

} // namespace qn::scanout::platform
