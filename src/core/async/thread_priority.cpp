#include "async/thread_priority.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#elif defined(__linux__)
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#endif

namespace zelk {

#ifdef _WIN32

BackgroundThreadScope::BackgroundThreadScope()
{
    _previous = GetThreadPriority(GetCurrentThread());
    _changed = _previous != THREAD_PRIORITY_ERROR_RETURN
               && SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

BackgroundThreadScope::~BackgroundThreadScope()
{
    if (_changed)
        SetThreadPriority(GetCurrentThread(), _previous);
}

void raiseCurrentThreadForTiming() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST); }

#elif defined(__linux__)

namespace {
// On Linux the nice value belongs to each thread.
id_t currentThreadId() { return static_cast<id_t>(::syscall(SYS_gettid)); }
} // namespace

BackgroundThreadScope::BackgroundThreadScope()
{
    errno = 0;
    _previous = getpriority(PRIO_PROCESS, currentThreadId());
    if (errno != 0)
        return;
    _changed = setpriority(PRIO_PROCESS, currentThreadId(), std::min(_previous + 10, 19)) == 0;
}

BackgroundThreadScope::~BackgroundThreadScope()
{
    if (_changed)
        (void)setpriority(PRIO_PROCESS, currentThreadId(), _previous); // refused without rights
}

void raiseCurrentThreadForTiming() { (void)setpriority(PRIO_PROCESS, currentThreadId(), -5); }

#else

BackgroundThreadScope::BackgroundThreadScope() = default;
BackgroundThreadScope::~BackgroundThreadScope() = default;
void raiseCurrentThreadForTiming() {}

#endif

} // namespace zelk
