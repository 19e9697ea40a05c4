#include "log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zelk {

namespace {
LogSink &sink()
{
    static LogSink s;
    return s;
}

struct Listeners
{
    // Recursive: a listener that logs (or removes itself) must not dead-lock.
    std::recursive_mutex mutex;
    struct Entry
    {
        int id;
        bool removed;
        LogListener fn;
    };
    std::vector<std::shared_ptr<Entry>> entries; // shared: an entry stays put while it runs
    int nextId = 1;
    int calling = 0; // > 0 while the listeners are being called (removal then only marks the entry)
};

Listeners &listeners()
{
    static Listeners l;
    return l;
}

// Standard output on a thread of its own: a slow or paused terminal must not hold up whoever logs,
// least of all the link's schedule thread, which logs each frame while it holds the port's write
// lock. Lines keep their order; while the terminal does not keep up, at most kMaxBytes wait and
// what comes beyond is counted and reported once it does.
class ConsoleWriter
{
public:
    static constexpr std::size_t kMaxBytes = 8 * 1024 * 1024;
    std::atomic<bool> toStandardError{false};

    ~ConsoleWriter()
    {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
        }
        _wake.notify_all();
        if (_thread.joinable())
            _thread.join(); // what is queued is written first
    }

    void push(QByteArray line)
    {
        std::lock_guard lock(_mutex);
        if (!_thread.joinable())
            _thread = std::thread([this] { run(); });
        if (_queuedBytes + std::size_t(line.size()) > kMaxBytes) {
            ++_dropped;
            return;
        }
        _queuedBytes += std::size_t(line.size());
        _queue.push_back(std::move(line));
        ++_pushed;
        _wake.notify_one();
    }

    // Returns once every line pushed before the call is on standard output.
    void flush()
    {
        std::unique_lock lock(_mutex);
        const quint64 target = _pushed;
        _allWritten.wait(lock, [&] { return _written >= target || !_thread.joinable(); });
    }

private:
    void run()
    {
        std::unique_lock lock(_mutex);
        for (;;) {
            _wake.wait(lock, [this] { return _stopping || !_queue.empty() || _dropped != 0; });
            if (_queue.empty() && _dropped == 0 && _stopping)
                return;
            std::deque<QByteArray> batch;
            batch.swap(_queue);
            const quint64 dropped = std::exchange(_dropped, 0);
            _queuedBytes = 0;
            lock.unlock();
            std::FILE *out = toStandardError ? stderr : stdout;
            for (const QByteArray &line : batch)
                std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), out);
            if (dropped != 0)
                std::fprintf(out, "(%llu log lines dropped: the console did not keep up)\n",
                             static_cast<unsigned long long>(dropped));
            std::fflush(out);
            lock.lock();
            _written += batch.size();
            _allWritten.notify_all();
        }
    }

    std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _allWritten;
    std::deque<QByteArray> _queue;
    quint64 _pushed = 0;
    quint64 _written = 0;
    std::size_t _queuedBytes = 0;
    quint64 _dropped = 0;
    bool _stopping = false;
    std::thread _thread;
};

ConsoleWriter &console()
{
    static ConsoleWriter writer;
    return writer;
}

void tellListeners(const QString &line)
{
    Listeners &l = listeners();
    // Called under the lock, so a listener that is being removed is never called after removal.
    std::lock_guard lock(l.mutex);
    if (l.entries.empty())
        return;
    const qint64 now = logClockUs();
    ++l.calling;
    // By index: a listener may add another one while it is called.
    for (std::size_t i = 0; i < l.entries.size(); ++i)
        if (const std::shared_ptr<Listeners::Entry> entry = l.entries[i]; !entry->removed)
            entry->fn(line, now);
    if (--l.calling == 0)
        std::erase_if(l.entries, [](const auto &entry) { return entry->removed; });
}
} // namespace

void logLine(const QString &line)
{
    // Lines come from the window's thread and from the link's schedule thread: one at a time, so
    // the listeners and the sink see them in the same order.
    std::lock_guard lock(listeners().mutex);
    tellListeners(line);
    if (sink()) {
        sink()(line);
        return;
    }
    console().push(line.toUtf8() + '\n');
}

void flushConsole() { console().flush(); }

void setConsoleToStandardError(bool toStandardError)
{
    console().flush();
    console().toStandardError = toStandardError;
}

void setLogSink(LogSink s)
{
    std::lock_guard lock(listeners().mutex);
    sink() = std::move(s);
}

void logEvent(const QString &line) { tellListeners(line); }

qint64 logClockUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

int addLogListener(LogListener listener)
{
    Listeners &l = listeners();
    std::lock_guard lock(l.mutex);
    const int id = l.nextId++;
    l.entries.push_back(std::make_shared<Listeners::Entry>(Listeners::Entry{id, false, std::move(listener)}));
    return id;
}

void removeLogListener(int id)
{
    Listeners &l = listeners();
    std::lock_guard lock(l.mutex);
    // While the listeners are being called the entry is only marked: the function may be running.
    for (auto &entry : l.entries)
        if (entry->id == id)
            entry->removed = true;
    if (l.calling == 0)
        std::erase_if(l.entries, [](const auto &entry) { return entry->removed; });
}

} // namespace zelk
