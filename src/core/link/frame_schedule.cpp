#include "link/frame_schedule.h"

#include "async/clock.h"
#include "async/thread_priority.h"
#include "link/serial_port.h"
#include "log.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <chrono>
#include <cmath>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace zelk {

namespace {
// A Sequence frame later than this (nominal ms) counts as a stall: the rest of the stream moves
// back behind it. Smaller lateness is the thread's wake-up jitter and keeps the grid.
constexpr double kSequenceStallMs = 1.0;

// Runs fn on the context's thread later, unless the context is gone by then. Posted through the
// application object, which outlives every context.
void post(const QPointer<QObject> &context, std::function<void()> fn)
{
    auto *app = QCoreApplication::instance();
    if (!app || !fn)
        return;
    QMetaObject::invokeMethod(app, [context, fn = std::move(fn)] {
        if (context)
            fn();
    }, Qt::QueuedConnection);
}
} // namespace

struct FrameSchedule::Stream
{
    int id = 0;
    StreamPlan plan;
    double tickDue = 0.0;   // the next tick's first frame, scaled ms
    double tickSentAt = 0.0; // when the current tick's first frame went out
    qint64 tick = 0;        // ticks begun (Sequence: the frame to send next)
    int sub = 0;            // Group: the next frame within the tick; 0 = the tick itself
    qint64 turn = 0;        // Rotate: frames sent
    std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);

    double nextDue() const
    {
        if (plan.kind == StreamPlan::Kind::Group && sub > 0)
            return tickSentAt + plan.offsetsMs.value(sub, 0.0);
        return tickDue;
    }
};

// ---------------------------------------------------------------- sleeping until a due time

#ifdef _WIN32
// A high-resolution waitable timer: the default timers of Windows wake up to 15.6 ms late.
class FrameSchedule::Sleeper
{
public:
    Sleeper()
    {
        _timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
        if (!_timer) // before Windows 10 1803
            _timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
        _wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    ~Sleeper()
    {
        if (_timer)
            CloseHandle(_timer);
        if (_wake)
            CloseHandle(_wake);
    }
    void sleepUntil(std::unique_lock<std::mutex> &lock, std::chrono::steady_clock::time_point deadline)
    {
        const auto left = deadline - std::chrono::steady_clock::now();
        const auto units = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count() / 100;
        if (units <= 0)
            return;
        LARGE_INTEGER due;
        due.QuadPart = -static_cast<LONGLONG>(units); // negative: relative
        SetWaitableTimerEx(_timer, &due, 0, nullptr, nullptr, nullptr, 0);
        const HANDLE handles[] = {_timer, _wake};
        lock.unlock();
        WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        lock.lock();
    }
    void sleep(std::unique_lock<std::mutex> &lock)
    {
        lock.unlock();
        WaitForSingleObject(_wake, INFINITE);
        lock.lock();
    }
    void wake() { SetEvent(_wake); }

private:
    HANDLE _timer = nullptr;
    HANDLE _wake = nullptr;
};
#else
class FrameSchedule::Sleeper
{
public:
    void sleepUntil(std::unique_lock<std::mutex> &lock, std::chrono::steady_clock::time_point deadline)
    {
        _cv.wait_until(lock, deadline);
    }
    void sleep(std::unique_lock<std::mutex> &lock) { _cv.wait(lock); }
    void wake() { _cv.notify_all(); }

private:
    std::condition_variable _cv;
};
#endif

// ---------------------------------------------------------------- schedule

FrameSchedule::FrameSchedule(Writer writer) : _writer(std::move(writer)), _sleeper(std::make_unique<Sleeper>())
{
    _thread = std::thread([this] { run(); });
}

FrameSchedule::~FrameSchedule() { halt(); }

int FrameSchedule::start(StreamPlan plan)
{
    if (plan.periodMs <= 0.0 || plan.frames.isEmpty()) {
        // Nothing to run: its owner hears so at once instead of waiting for an end that never comes.
        auto none = std::make_unique<Stream>();
        none->plan = std::move(plan);
        finish(std::move(none), false, QString());
        return 0;
    }
    auto stream = std::make_unique<Stream>();
    stream->plan = std::move(plan);
    const double now = Clock::nowMs();
    stream->tickDue = now + stream->plan.firstDelayMs;
    stream->turn = stream->plan.rotateStart;

    std::unique_lock lock(_mutex);
    // A first frame sent from here waits for the one the thread may be writing (a frame's wire time
    // at most): one write at a time, and _writingId names it.
    if (stream->plan.sendFirstNow)
        _idle.wait(lock, [&] { return _writingId == 0 || _halted; });
    if (_halted) {
        // The port is closing or gone: the stream ends before it began, and says so.
        lock.unlock();
        finish(std::move(stream), false, QString());
        return 0;
    }
    const int id = _nextId++;
    stream->id = id;
    Stream &s = *stream;
    _streams.emplace(id, std::move(stream));
    if (s.plan.sendFirstNow) {
        // From the caller's thread, as a direct write would be: the first frame is out when this
        // returns. The thread does not touch the stream meanwhile (it is "being written").
        s.tickDue = now;
        _writingId = id;
        writeOne(s, 0, lock);
    }
    _sleeper->wake();
    return id;
}

void FrameSchedule::stop(int id)
{
    std::unique_lock lock(_mutex);
    _idle.wait(lock, [&] { return _writingId != id; });
    auto it = _streams.find(id);
    if (it == _streams.end())
        return;
    std::unique_ptr<Stream> stream = std::move(it->second);
    _streams.erase(it);
    *stream->stopped = true;
    _sleeper->wake();
    lock.unlock();
    finish(std::move(stream), false, QString());
}

void FrameSchedule::halt()
{
    std::map<int, std::unique_ptr<Stream>> ended;
    {
        std::unique_lock lock(_mutex);
        _idle.wait(lock, [&] { return _writingId == 0; });
        _halted = true;
        ended.swap(_streams);
        for (auto &[id, stream] : ended)
            *stream->stopped = true;
        _sleeper->wake();
        _idle.notify_all();
    }
    if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id())
        _thread.join();
    for (auto &[id, stream] : ended)
        finish(std::move(stream), false, QString());
}

int FrameSchedule::streamCount() const
{
    std::lock_guard lock(_mutex);
    return static_cast<int>(_streams.size());
}

bool FrameSchedule::isHalted() const
{
    std::lock_guard lock(_mutex);
    return _halted;
}

bool FrameSchedule::isRunning(int id) const
{
    std::lock_guard lock(_mutex);
    return _streams.count(id) != 0;
}

void FrameSchedule::setFrame(int id, int index, const ScheduledFrame &frame)
{
    std::lock_guard lock(_mutex);
    auto it = _streams.find(id);
    if (it == _streams.end() || index < 0 || index >= it->second->plan.frames.size())
        return;
    it->second->plan.frames[index] = frame;
}

void FrameSchedule::setGate(int id, StreamGate gate)
{
    std::unique_lock lock(_mutex);
    if (gate != StreamGate::Open)
        _idle.wait(lock, [&] { return _writingId != id; });
    auto it = _streams.find(id);
    if (it == _streams.end())
        return;
    Stream &s = *it->second;
    if (gate != StreamGate::Open && s.plan.gate == StreamGate::Open) {
        // A frame handed to the port's own thread before now is dropped there; later ones carry a
        // fresh token.
        *s.stopped = true;
        s.stopped = std::make_shared<std::atomic<bool>>(false);
    }
    s.plan.gate = gate;
}

void FrameSchedule::restart(int id, double firstDelayMs)
{
    std::lock_guard lock(_mutex);
    auto it = _streams.find(id);
    if (it == _streams.end())
        return;
    Stream &s = *it->second;
    s.tickDue = Clock::nowMs() + firstDelayMs;
    s.sub = 0;
    if (s.plan.kind != StreamPlan::Kind::Rotate)
        s.tick = 0;
    _sleeper->wake();
}

void FrameSchedule::finish(std::unique_ptr<Stream> stream, bool ranThrough, const QString &error)
{
    if (!stream->plan.onFinished)
        return;
    post(stream->plan.context, [fn = std::move(stream->plan.onFinished), ranThrough, error] { fn(ranThrough, error); });
}

// Writes frame index of the stream; called with the lock held and _writingId set to the stream,
// returns with the lock held and _writingId cleared. The stream stays put meanwhile: stop() waits.
void FrameSchedule::writeOne(Stream &s, int index, std::unique_lock<std::mutex> &lock)
{
    const ScheduledFrame frame = s.plan.frames.value(index);
    const StreamGate gate = s.plan.gate;
    bool sent = false;
    QString error;
    const StopToken token = s.stopped;
    lock.unlock();
    // Nothing may leave this thread or keep the writing mark set: every failure is the write's.
    try {
        if (gate == StreamGate::Blocked) {
            if (!s.plan.blockedLine.isEmpty())
                logLine(s.plan.blockedLine);
        } else if (gate == StreamGate::Open && !frame.bytes.isEmpty()) {
            try {
                ++_framesGiven;
                _writer(frame.bytes, frame.logLine, token);
                sent = true;
            } catch (const std::exception &e) {
                error = QString::fromLocal8Bit(e.what());
            } catch (...) {
                error = QStringLiteral("unknown error");
            }
            if (!error.isEmpty() && !s.plan.writeFailedPrefix.isEmpty())
                logLine(s.plan.writeFailedPrefix + error);
        }
    } catch (...) {
        // The log itself failed (out of memory): the frame's time passes all the same.
    }
    // When the frame went out: the offsets of the rest of its slot count from here, so however long
    // the machine held this thread up before the write, the polls keep their spacing behind it.
    const double at = Clock::nowMs();
    lock.lock();
    _writingId = 0;
    _idle.notify_all();

    // Bookkeeping: the frame's time has passed, whether it went out or not.
    switch (s.plan.kind) {
    case StreamPlan::Kind::Group:
        if (index == 0)
            s.tickSentAt = at;
        s.sub = index + 1;
        if (s.sub >= s.plan.frames.size()) {
            s.sub = 0;
            ++s.tick;
            s.tickDue += s.plan.periodMs;
        }
        break;
    case StreamPlan::Kind::Rotate:
        // A turn passes with every frame tried (refused by the port too), not with a silent one.
        if (gate == StreamGate::Blocked || (gate == StreamGate::Open && !frame.bytes.isEmpty()))
            ++s.turn;
        ++s.tick;
        s.tickDue += s.plan.periodMs;
        break;
    case StreamPlan::Kind::Sequence:
        ++s.tick;
        s.tickDue += s.plan.periodMs;
        break;
    }
    if (sent && s.plan.onSent)
        post(s.plan.context, [fn = s.plan.onSent, index, value = frame.value, at] { fn(index, value, at); });

    const bool ranThrough = s.plan.kind == StreamPlan::Kind::Sequence && s.tick >= s.plan.frames.size();
    const bool failed = !error.isEmpty() && s.plan.endOnWriteError;
    if (ranThrough || failed) {
        auto it = _streams.find(s.id);
        if (it != _streams.end()) {
            std::unique_ptr<Stream> ended = std::move(it->second);
            _streams.erase(it);
            finish(std::move(ended), ranThrough && !failed, failed ? error : QString());
        }
    }
}

void FrameSchedule::run()
{
    raiseCurrentThreadForTiming();
    std::unique_lock lock(_mutex);
    while (!_halted) {
        if (_writingId != 0) {
            // The window's thread is writing the first frame of a stream it just started.
            _idle.wait(lock, [&] { return _writingId == 0 || _halted; });
            continue;
        }
        Stream *next = nullptr;
        for (auto &[id, stream] : _streams) {
            if (!next || stream->nextDue() < next->nextDue())
                next = stream.get();
        }
        if (!next) {
            _sleeper->sleep(lock);
            continue;
        }
        Stream &s = *next;
        const double now = Clock::nowMs();
        const double due = s.nextDue();
        if (due > now) {
            const auto realMs = std::chrono::duration<double, std::milli>((due - now) * Clock::timeScale());
            _sleeper->sleepUntil(lock, std::chrono::steady_clock::now()
                                           + std::chrono::duration_cast<std::chrono::steady_clock::duration>(realMs));
            continue; // a stream may have come, gone or changed meanwhile
        }
        const double period = s.plan.periodMs;
        int index = 0;
        switch (s.plan.kind) {
        case StreamPlan::Kind::Group:
            if (s.sub > 0 && now >= s.tickDue + period) {
                // The next tick is due already: the rest of this one is dropped with its slot.
                s.sub = 0;
                ++s.tick;
                s.tickDue += period;
                continue;
            }
            [[fallthrough]];
        case StreamPlan::Kind::Rotate:
            if (s.sub == 0 && now - s.tickDue > period / 2) {
                // Held up past half a period: the missed ticks are skipped, not sent in a burst.
                const double missed = std::ceil((now - s.tickDue - period / 2) / period);
                s.tick += static_cast<qint64>(missed);
                s.tickDue += missed * period;
                continue;
            }
            index = s.plan.kind == StreamPlan::Kind::Group
                        ? s.sub
                        : static_cast<int>(s.turn % s.plan.frames.size());
            break;
        case StreamPlan::Kind::Sequence:
            if (now - s.tickDue > kSequenceStallMs)
                s.tickDue = now; // late: this frame now, the rest a period apart after it
            index = static_cast<int>(s.tick);
            break;
        }
        _writingId = s.id;
        writeOne(s, index, lock);
    }
}

} // namespace zelk
