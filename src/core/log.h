#pragma once

#include <QString>
#include <QtGlobal>
#include <functional>

namespace zelk {

// The diagnostic console: one line per frame on standard output, written by a thread of its own so
// that a slow terminal holds nobody up (lines keep their order; at the program's end every line
// queued is written). Every line also goes to the listeners (the bus monitor) at once.
void logLine(const QString &line);

// Waits until every line logged so far is on standard output.
void flushConsole();
// The console's lines go to standard error instead (a program whose standard output is a report).
void setConsoleToStandardError(bool toStandardError);

// Tests capture the lines; an empty sink restores standard output. The sink replaces only the
// console: listeners get the lines either way.
using LogSink = std::function<void(const QString &)>;
void setLogSink(LogSink sink);

// A line for the listeners only (connect, disconnect, speed change): the console stays as it is.
void logEvent(const QString &line);

// Monotonic microseconds, the time stamp every listener gets.
qint64 logClockUs();

// Called with each line and its time stamp, on the thread that logged it. Listeners are called one
// at a time; removeLogListener returns only once no call to that listener is running.
using LogListener = std::function<void(const QString &line, qint64 timeUs)>;
int addLogListener(LogListener listener);
void removeLogListener(int id);

} // namespace zelk
