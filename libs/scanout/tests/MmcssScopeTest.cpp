#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <thread>

#include <qn/scanout/MmcssScope.h>
#include <qn/web/Log.h>

using namespace qn::scanout;

namespace {

int policyOfThisThread() {
    int policy = 0;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    return policy;
}

} // namespace

// Real-time where the system permits it, else a logged fallback; the thread's
// own scheduling comes back afterwards either way.
TEST(MmcssScope, JoinsThePlaybackClassOrSaysWhyNot) {
    std::thread worker([] {
        const int before = policyOfThisThread();
        {
            MmcssScope scope("mmcss-test");
            if (scope.realtime()) {
                EXPECT_EQ(policyOfThisThread(), SCHED_FIFO);
            } else {
                bool logged = false;
                for (const auto& entry : qn::recentLogEntries(100))
                    logged = logged || entry.message.find("[mmcss-test] real-time scheduling not permitted") == 0;
                EXPECT_TRUE(logged);
            }
        }
        EXPECT_EQ(policyOfThisThread(), before);
    });
    worker.join();
}
