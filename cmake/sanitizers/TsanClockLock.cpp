// Linked into every binary of the ThreadSanitizer build. libstdc++'s timed
// mutexes wait in pthread_mutex_clocklock, which GCC 12's ThreadSanitizer
// does not intercept: it saw a lock taken that way released by a thread it
// thought did not hold it. This wrapper tells it about the lock.
#include <dlfcn.h>
#include <pthread.h>
#include <sanitizer/tsan_interface.h>

#include <ctime>

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* abstime) {
    using Function = int (*)(pthread_mutex_t*, clockid_t, const struct timespec*);
    static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "pthread_mutex_clocklock"));
    __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
    const int result = real(mutex, clock, abstime);
    const unsigned failed = result == 0 ? 0 : __tsan_mutex_try_lock_failed;
    __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock | failed, 0);
    return result;
}
