// The SERVO TEST page's bus cadence in real time: the window on the virtual servo bus runs SINE WAVE
// (redrawing its telemetry on every reply) while the time each frame reaches the port is recorded.
// Counters: the median period of the position commands, the 99th percentile of |period - 14 ms|,
// the 14 ms slots that lack one of their three frames, and the median offsets of the two polls
// behind each command.
#include "home_page.h"
#include "hub/home_page_state.h"
#include "log.h"
#include "pages/servo_test_page.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"
#include "bench_servo_test_cadence.h"
#include "widgets/zelk_button.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTabBar>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

using namespace zelk;

namespace {
void BM_ServoTestSineCadence(benchmark::State &state)
{
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
        state.SkipWithError("needs a QApplication");
        return;
    }
    const int runMs = static_cast<int>(state.range(0));
    setLogSink([](const QString &) {}); // the console is not what is measured
    VirtualServoBus bus;
    populateDefaultServos(bus);
    VirtualBusPortProvider provider(&bus);
    HomePageState hub(&provider);
    HomePage window(hub);
    window.resize(980, 740);
    if (state.range(1) != 0)
        window.show();
    if (!hub._connectToPort(VirtualSerialPort::portName())) {
        state.SkipWithError("virtual port did not open");
        setLogSink({});
        return;
    }
    window.tabBar()->setCurrentIndex(5);
    auto *page = qobject_cast<CommunicationPage *>(window.page(5));
    if (!page) {
        state.SkipWithError("no SERVO TEST page");
        setLogSink({});
        return;
    }

    FrameStamps stamps;

    for (auto _ : state) {
        stamps.restart();
        page->button(QStringLiteral("SINE WAVE"))->click();
        // The program's own kind of loop: it sleeps between events.
        QEventLoop loop;
        QTimer::singleShot(runMs, Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec();
        page->button(QStringLiteral("STOP"))->click();
    }
    reportCadence(state, stamps.taken());
    setLogSink({});
}

} // namespace

zelk::FrameStamps::FrameStamps() : _originUs(logClockUs())
{
    _stamps.reserve(8192);
    _listener = addLogListener([this](const QString &line, qint64 timeUs) {
        const int kind = frameKindOfLogLine(line);
        if (kind < 0)
            return;
        std::lock_guard lock(_mutex);
        _stamps.push_back({static_cast<double>(timeUs - _originUs) / 1e3, kind});
    });
}

zelk::FrameStamps::~FrameStamps() { removeLogListener(_listener); }

void zelk::FrameStamps::restart()
{
    std::lock_guard lock(_mutex);
    _stamps.clear();
    _originUs = logClockUs();
}

std::vector<zelk::Stamp> zelk::FrameStamps::taken() const
{
    std::lock_guard lock(_mutex);
    return _stamps;
}

void zelk::reportCadence(benchmark::State &state, const std::vector<Stamp> &stamps)
{
    std::vector<double> commands, periods, deviations, firstPoll, secondPoll;
    int missing = 0;
    for (std::size_t i = 0; i < stamps.size(); ++i) {
        if (stamps[i].kind != 0xA4)
            continue;
        commands.push_back(stamps[i].ms);
        // The slot runs until the next command; it should hold GET 0x20 and then GET 0x21.
        std::size_t end = i + 1;
        while (end < stamps.size() && stamps[end].kind != 0xA4)
            ++end;
        bool has20 = false, has21 = false;
        for (std::size_t j = i + 1; j < end; ++j) {
            if (stamps[j].kind == 0x20 && !has20) {
                has20 = true;
                firstPoll.push_back(stamps[j].ms - stamps[i].ms);
            } else if (stamps[j].kind == 0x21 && !has21) {
                has21 = true;
                secondPoll.push_back(stamps[j].ms - stamps[i].ms);
            }
        }
        if (end < stamps.size() && !(has20 && has21))
            ++missing; // the last slot may be cut off by the end of the run
    }
    for (std::size_t i = 1; i < commands.size(); ++i) {
        periods.push_back(commands[i] - commands[i - 1]);
        deviations.push_back(std::abs(periods.back() - CommunicationPage::kPositionPeriodMs));
    }
    // Whole slots the stream skipped (a period of two slots or more) also lack their frames.
    for (double p : periods)
        missing += std::max(0, static_cast<int>(std::lround(p / CommunicationPage::kPositionPeriodMs)) - 1);

    state.counters["position_commands"] = static_cast<double>(commands.size());
    state.counters["period_median_ms"] = percentile(periods, 0.5);
    state.counters["period_p99_dev_ms"] = percentile(deviations, 0.99);
    state.counters["period_max_dev_ms"] = percentile(deviations, 1.0);
    state.counters["slots_missing_a_frame"] = missing;
    state.counters["poll1_offset_median_ms"] = percentile(firstPoll, 0.5);
    state.counters["poll2_offset_median_ms"] = percentile(secondPoll, 0.5);
    state.counters["poll2_offset_p99_ms"] = percentile(secondPoll, 0.99);
}

int zelk::frameKindOfLogLine(const QString &line)
{
    if (line.startsWith(QStringLiteral("SERVO TEST A4 : ")))
        return 0xA4;
    // "GET : 21 05 00 AA OO 00 00 CC": the order is the fifth byte.
    if (line.startsWith(QStringLiteral("GET : ")) && line.size() >= 6 + 14)
        return line.mid(6 + 12, 2).toInt(nullptr, 16);
    return -1;
}

double zelk::percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
    return values[std::min(index, values.size() - 1)];
}

// At least five seconds of SINE WAVE in real time, once, with the window shown (and, for comparison,
// hidden: no repaints).
BENCHMARK(BM_ServoTestSineCadence)
    ->ArgNames({"ms", "shown"})
    ->Args({6000, 1})
    ->Args({6000, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
