#include "async/thread_priority.h"

#include <algorithm>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#endif

namespace zelk {

std::optional<int> backgroundNiceFor(int current, std::optional<int> loweredBefore)
{
    const int target = loweredBefore ? *loweredBefore : std::min(current + 10, 19);
    if (current >= target)
        return std::nullopt;
    return target;
}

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

// The kernel's sched_attr (its first version); glibc has no wrapper for sched_setattr.
struct SchedAttr
{
    std::uint32_t size;
    std::uint32_t policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime;
    std::uint64_t deadline;
    std::uint64_t period;
};
} // namespace

BackgroundThreadScope::BackgroundThreadScope()
{
    // The level this thread was lowered to before: a pool thread whose priority could not come back
    // up (no rights) is already there and goes no lower job after job.
    thread_local std::optional<int> loweredTo;
    errno = 0;
    _previous = getpriority(PRIO_PROCESS, currentThreadId());
    if (errno != 0)
        return;
    const auto target = backgroundNiceFor(_previous, loweredTo);
    if (!target)
        return;
    _changed = setpriority(PRIO_PROCESS, currentThreadId(), *target) == 0;
    if (_changed)
        loweredTo = *target;
}

BackgroundThreadScope::~BackgroundThreadScope()
{
    if (_changed)
        (void)setpriority(PRIO_PROCESS, currentThreadId(), _previous); // refused without rights
}

void raiseCurrentThreadForTiming()
{
    (void)setpriority(PRIO_PROCESS, currentThreadId(), -5); // refused without rights
    // Sleeps end at the due time, not up to the default 50 us later.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#ifdef SYS_sched_setattr
    // A short time slice (0.2 ms; a normal thread may ask for it): a scheduler that runs the
    // current thread to the end of its slice otherwise keeps a due frame waiting up to a
    // millisecond on a busy machine. Kernels without custom slices ignore it.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, currentThreadId());
    if (errno != 0)
        return;
    SchedAttr attr{};
    attr.size = sizeof(attr);
    attr.policy = SCHED_OTHER;
    attr.nice = nice;
    attr.runtime = 200'000; // nanoseconds
    (void)::syscall(SYS_sched_setattr, static_cast<pid_t>(currentThreadId()), &attr, 0u);
#endif
}

#else

BackgroundThreadScope::BackgroundThreadScope() = default;
BackgroundThreadScope::~BackgroundThreadScope() = default;
void raiseCurrentThreadForTiming() {}

#endif

} // namespace zelk
