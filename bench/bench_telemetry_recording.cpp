// The SERVO TEST recording over an hour at the page's cadence (a command and two poll replies every
// 14 ms, one slow reply every 250 ms). Counters: append_ns (the cost of one sample), bytes_per_hour
// (what the store holds after the hour), and the time to write that hour as CSV and to draw its plot.
#include "telemetry/telemetry_recording.h"
#include "widgets/telemetry_plot.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <benchmark/benchmark.h>

#include <memory>

using namespace zelk;
using Channel = TelemetryRecording::Channel;

namespace {

constexpr quint32 kHourMs = 3600u * 1000u;

qint64 recordHour(TelemetryRecording &recording)
{
    qint64 n = 0;
    quint32 nextSlow = 250;
    bool toggle = false;
    for (quint32 t = 0; t <= kHourMs; t += 14) {
        while (nextSlow <= t) {
            recording.append(nextSlow, toggle ? Channel::Temperature : Channel::Voltage, toggle ? 31 : 7400);
            toggle = !toggle;
            nextSlow += 250;
            ++n;
        }
        recording.append(t, Channel::Command, static_cast<qint32>(32768 + (t % 2000)));
        recording.append(t, Channel::Position, static_cast<qint32>(32700 + (t % 1900)));
        recording.append(t, Channel::Power, static_cast<qint32>(t % 255));
        n += 3;
    }
    return n;
}

void BM_TelemetryRecordingHour(benchmark::State &state)
{
    qint64 samples = 0;
    qint64 bytes = 0;
    double ns = 0;
    for (auto _ : state) {
        TelemetryRecording recording;
        QElapsedTimer timer;
        timer.start();
        samples = recordHour(recording);
        ns = static_cast<double>(timer.nsecsElapsed());
        bytes = recording.bytesAllocated();
        benchmark::DoNotOptimize(recording.size());
    }
    state.counters["append_ns"] = ns / static_cast<double>(samples);
    state.counters["bytes_per_hour"] = static_cast<double>(bytes);
    state.counters["samples_per_hour"] = static_cast<double>(samples);
}
BENCHMARK(BM_TelemetryRecordingHour)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TelemetryCsvHour(benchmark::State &state)
{
    TelemetryRecording recording;
    recordHour(recording);
    qint64 size = 0;
    for (auto _ : state) {
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        recording.writeCsv(buffer);
        size = buffer.size();
    }
    state.counters["csv_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_TelemetryCsvHour)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TelemetryPlotHour(benchmark::State &state)
{
    auto recording = std::make_shared<TelemetryRecording>();
    recordHour(*recording);
    TelemetryPlot plot(recording, false);
    QImage image(TelemetryPlot::kWidth, TelemetryPlot::kHeight, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        image.fill(Qt::black);
        QPainter painter(&image);
        plot.paintPlot(painter, QRectF(0, 0, image.width(), image.height()));
    }
}
BENCHMARK(BM_TelemetryPlotHour)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
