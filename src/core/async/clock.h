#pragma once

#include <QCoroTask>
#include <QCoroTimer>

#include <chrono>
#include <functional>

class QObject;

namespace zelk {

// The one place through which the core waits. Every delay and time-out is divided by the time
// scale, so tests can run long scenarios quickly; the program itself always runs at scale 1.
class Clock
{
public:
    static double timeScale();
    static void setTimeScale(double scale);

    // Milliseconds on the scaled clock since the process started.
    static double nowMs();

    // The real duration of a nominal one.
    static std::chrono::milliseconds scaled(std::chrono::milliseconds nominal);

    // Runs fn after the (scaled) delay on the event loop. With a context, nothing runs once the
    // context is gone.
    static void callLater(std::chrono::milliseconds delay, QObject *context, std::function<void()> fn);
};

// Suspends the calling coroutine for the (scaled) duration.
QCoro::Task<> sleepFor(std::chrono::milliseconds duration);

// Changes the clock's scale for one scope (tests).
class ScopedTimeScale
{
public:
    explicit ScopedTimeScale(double scale) : _previous(Clock::timeScale()) { Clock::setTimeScale(scale); }
    ~ScopedTimeScale() { Clock::setTimeScale(_previous); }
    ScopedTimeScale(const ScopedTimeScale &) = delete;
    ScopedTimeScale &operator=(const ScopedTimeScale &) = delete;

private:
    double _previous;
};

} // namespace zelk
