#pragma once

namespace qn::scanout::platform {

using ThreadId = int;

// The calling thread's id for the calls below.
ThreadId currentThreadId();
// Below normal (a higher nice value) so encoding yields to rendering.
void setCurrentThreadBelowNormal();
// Back to normal; without the right to raise priority it stays as it was.
void setThreadNormal(ThreadId thread);

} // namespace qn::scanout::platform
