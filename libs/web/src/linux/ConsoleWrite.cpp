#include "ConsoleWrite.h"

#include <csignal>
#include <ctime>
#include <pthread.h>

namespace qn {

// A console that went away (a pipe whose reader ended) raises SIGPIPE, which
// would end the program: it is held back on this thread for the write and
// taken if the write raised it. Children keep the default disposition.
bool writeToConsole(std::FILE* stream, std::string_view text) {
    sigset_t pipeOnly, before;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    const bool blocked = pthread_sigmask(SIG_BLOCK, &pipeOnly, &before) == 0;
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
    const bool failed = std::ferror(stream) != 0;
    if (failed) {
        std::clearerr(stream);
        // Only a signal raised while it was held back is taken; one that was
        // already blocked before belongs to someone else.
        if (blocked && !sigismember(&before, SIGPIPE)) {
            const timespec now{};
            while (sigtimedwait(&pipeOnly, nullptr, &now) == SIGPIPE) {
            }
        }
    }
    if (blocked) pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return !failed;
}

} // namespace qn
