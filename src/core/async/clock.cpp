#include "async/clock.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <cmath>
#include <mutex>

namespace zelk {

namespace {
double g_scale = 1.0;
double g_scaledBaseMs = 0.0; // scaled time accumulated before the last scale change
qint64 g_realBaseNs = 0;     // real time of the last scale change

QElapsedTimer &realTimer()
{
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer;
}
} // namespace

// The link's schedule thread reads the clock too: the three values change together.
std::mutex &clockMutex()
{
    static std::mutex m;
    return m;
}

double Clock::timeScale()
{
    std::lock_guard lock(clockMutex());
    return g_scale;
}

void Clock::setTimeScale(double scale)
{
    if (!(scale > 0.0))
        scale = 1.0;
    std::lock_guard lock(clockMutex());
    const qint64 realNow = realTimer().nsecsElapsed();
    g_scaledBaseMs += (realNow - g_realBaseNs) / 1e6 / g_scale;
    g_realBaseNs = realNow;
    g_scale = scale;
}

double Clock::nowMs()
{
    std::lock_guard lock(clockMutex());
    return g_scaledBaseMs + (realTimer().nsecsElapsed() - g_realBaseNs) / 1e6 / g_scale;
}

std::chrono::milliseconds Clock::scaled(std::chrono::milliseconds nominal)
{
    const double scale = timeScale();
    if (scale == 1.0)
        return nominal;
    return std::chrono::milliseconds(static_cast<qint64>(std::llround(nominal.count() * scale)));
}

void Clock::callLater(std::chrono::milliseconds delay, QObject *context, std::function<void()> fn)
{
    // The timer belongs to the context (or to the application): it goes away with its owner instead
    // of firing into a freed object or outliving the program.
    QObject *owner = context ? context : QCoreApplication::instance();
    auto *timer = new QTimer(owner);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, fn = std::move(fn)] {
        timer->deleteLater();
        fn();
    });
    timer->start(scaled(delay));
}

QCoro::Task<> sleepFor(std::chrono::milliseconds duration)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    timer.start(Clock::scaled(duration));
    co_await timer;
}

} // namespace zelk
