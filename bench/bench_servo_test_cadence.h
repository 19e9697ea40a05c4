#pragma once

// What the SERVO TEST cadence benchmarks share: the frames the page wrote, by the time their log
// lines were written, and the counters made from them.
#include <QString>
#include <benchmark/benchmark.h>

#include <mutex>
#include <vector>

namespace zelk {

struct Stamp
{
    double ms;
    int kind; // 0xA4 position command, else the GET's order
};

// The page's frames, stamped when each frame's log line is written, right behind the write, on
// whichever thread wrote it: the moment the frame reached the port.
class FrameStamps
{
public:
    FrameStamps();
    ~FrameStamps();
    FrameStamps(const FrameStamps &) = delete;
    FrameStamps &operator=(const FrameStamps &) = delete;

    // Forgets what was stamped; times count from now.
    void restart();
    std::vector<Stamp> taken() const;

private:
    mutable std::mutex _mutex;
    std::vector<Stamp> _stamps;
    qint64 _originUs = 0;
    int _listener = 0;
};

// 0xA4 for a position command's line, the order for a GET's line, -1 for anything else.
int frameKindOfLogLine(const QString &line);
double percentile(std::vector<double> values, double p);
// position_commands, period_median_ms, period_p99_dev_ms, period_max_dev_ms, slots_missing_a_frame
// and the polls' offsets.
void reportCadence(benchmark::State &state, const std::vector<Stamp> &stamps);

} // namespace zelk
