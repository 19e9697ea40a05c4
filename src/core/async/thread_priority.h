#pragma once

#include <optional>

namespace zelk {

// The nice value a background job lowers a thread to (Linux): ten below where it was the first
// time; the same level again for a thread lowered before (its priority may not have come back up),
// and none when the thread is there already, so jobs on a pool thread never lower it step by step.
std::optional<int> backgroundNiceFor(int current, std::optional<int> loweredBefore);

// Work in the background (a CSV save, the plot's drawing) gives way to the link's frame thread and
// the window: on a machine with two cores a busy worker would otherwise hold a frame past its due
// time. Lowers the calling thread for the life of the object. Where the system does not let the
// priority come back up without rights (Linux), the thread stays at that one lower level, which only
// slows later background work on it.
class BackgroundThreadScope
{
public:
    BackgroundThreadScope();
    ~BackgroundThreadScope();
    BackgroundThreadScope(const BackgroundThreadScope &) = delete;
    BackgroundThreadScope &operator=(const BackgroundThreadScope &) = delete;

private:
    int _previous = 0;
    bool _changed = false;
};

// For the link's frame thread: above normal where that needs no rights (Windows, or a Linux user
// allowed a lower nice value); otherwise it stays as it is.
void raiseCurrentThreadForTiming();

} // namespace zelk
