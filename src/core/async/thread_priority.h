#pragma once

namespace zelk {

// Work in the background (a CSV save, the plot's drawing) gives way to the link's frame thread and
// the window: on a machine with two cores a busy worker would otherwise hold a frame past its due
// time. Lowers the calling thread for the life of the object. Where the system does not let the
// priority come back up without rights (Linux), the thread stays lower, which only slows later
// background work on it.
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
