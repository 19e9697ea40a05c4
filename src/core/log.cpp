#include "log.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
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
    const QByteArray utf8 = line.toUtf8();
    std::fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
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
