#pragma once

#include <sys/types.h>

namespace qn::browser {

// Whether pid is a browser engine process this program started and has not
// yet reaped; window capture leaves the windows of such processes alone.
bool isEngineProcess(pid_t pid);

} // namespace qn::browser
