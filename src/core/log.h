#pragma once

#include <QString>
#include <functional>

namespace zelk {

// The diagnostic console: one line per frame on standard output.
void logLine(const QString &line);

// Tests capture the lines; an empty sink restores standard output.
using LogSink = std::function<void(const QString &)>;
void setLogSink(LogSink sink);

} // namespace zelk
