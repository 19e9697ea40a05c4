// The plot dialog's plot following an hour's recording that keeps growing: what one redraw costs the
// window's thread (the loop that also paces the bus). Counter: window_thread_ms_per_redraw, the
// window thread's CPU time from a grown recording to the plot having painted it (39.8 ms when the
// window's thread decimated and drew the traces itself). BM_TelemetryPlotDecimateHour
// is the decimation alone, the part a worker does.
#include "telemetry/telemetry_recording.h"
#include "widgets/telemetry_plot.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>

using namespace zelk;
using Channel = TelemetryRecording::Channel;

namespace {

constexpr quint32 kHourMs = 3600u * 1000u;

double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The page's cadence: a command and two poll replies every 14 ms, a slow reply every 250 ms.
void record(TelemetryRecording &recording, quint32 fromMs, quint32 toMs)
{
    for (quint32 t = fromMs; t < toMs; t += 14) {
        if (t % 250 < 14)
            recording.append(t, (t / 250) % 2 ? Channel::Temperature : Channel::Voltage, (t / 250) % 2 ? 31 : 7400);
        recording.append(t, Channel::Command, static_cast<qint32>(32768 + (t % 2000)));
        recording.append(t, Channel::Position, static_cast<qint32>(32700 + (t % 1900)));
        recording.append(t, Channel::Power, static_cast<qint32>(t % 255));
    }
}

void BM_TelemetryPlotRedrawHour(benchmark::State &state)
{
    auto recording = std::make_shared<TelemetryRecording>();
    record(*recording, 0, kHourMs);
    TelemetryPlot plot(recording, false);
    plot.show();
    // Runs the loop until the plot has painted traces of the whole recording; the loop sleeps while
    // nothing happens, so only real work counts.
    const auto untilShown = [&] {
        const auto shown = [&] { return plot.traces() && plot.traces()->samples == recording->size(); };
        if (!shown()) {
            QEventLoop loop;
            QObject::connect(&plot, &TelemetryPlot::tracesReady, &loop, [&] {
                if (shown())
                    loop.quit();
            });
            QTimer::singleShot(5000, &loop, &QEventLoop::quit);
            loop.exec();
        }
        QCoreApplication::processEvents(); // the paint of what came back
    };
    untilShown();
    quint32 now = kHourMs;
    double cpuMs = 0;
    qint64 redraws = 0;
    for (auto _ : state) {
        record(*recording, now, now + 280); // what a follow interval adds
        now += 280;
        const double before = threadCpuMs();
        untilShown();
        cpuMs += threadCpuMs() - before;
        ++redraws;
    }
    state.counters["window_thread_ms_per_redraw"] = cpuMs / static_cast<double>(redraws);
}
BENCHMARK(BM_TelemetryPlotRedrawHour)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

} // namespace

namespace {

// What the worker does for one redraw of an hour (off the window's thread).
void BM_TelemetryPlotDecimateHour(benchmark::State &state)
{
    TelemetryRecording recording;
    record(recording, 0, kHourMs);
    for (auto _ : state)
        benchmark::DoNotOptimize(decimateTraces(recording.prefix(), recording.lastTimeMs(), 742, Channel::Power));
}
BENCHMARK(BM_TelemetryPlotDecimateHour)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace
