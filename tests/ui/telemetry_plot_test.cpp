// The plot dialog's plot decimates on a worker thread: the traces it gets back equal a decimation
// done here, a plot closed while a job runs is left alone, and a recording that grows keeps being
// redrawn with what was added.
#include "telemetry/telemetry_recording.h"
#include "widgets/telemetry_plot.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace zelk;
using Channel = TelemetryRecording::Channel;

namespace {

// The page's cadence from fromMs: a command and two poll replies every 14 ms, temperature and
// voltage in turn every 250 ms; values vary so that every column has its own extremes.
void record(TelemetryRecording &recording, quint32 fromMs, quint32 toMs, qint32 offset = 0)
{
    for (quint32 t = fromMs; t < toMs; t += 14) {
        if (t % 250 < 14)
            recording.append(t, (t / 250) % 2 ? Channel::Temperature : Channel::Voltage,
                             (t / 250) % 2 ? static_cast<qint32>(25 + t % 17) : static_cast<qint32>(7000 + t % 900));
        recording.append(t, Channel::Command, static_cast<qint32>(30000 + (t * 7) % 5000) + offset);
        recording.append(t, Channel::Position, static_cast<qint32>(29000 + (t * 13) % 7000) + offset);
        recording.append(t, Channel::Power, static_cast<qint32>((t / 14) % 256));
    }
}

// A decimation done the plain way: each channel's points read one by one, binned by decimateMinMax.
std::vector<PlotColumn> expectedColumns(const TelemetryRecording &recording, Channel channel, int columns)
{
    std::vector<QPointF> points;
    for (qint64 i = 0; i < recording.size(); ++i) {
        const auto s = recording.at(i);
        if (s.channel == channel)
            points.emplace_back(s.timeMs, s.value);
    }
    return decimateMinMax(points, 0, std::max<double>(recording.lastTimeMs(), 1000.0), columns);
}

// Pixels that differ by more than a rounding of antialiased edges.
int differingPixels(const QImage &a, const QImage &b)
{
    if (a.size() != b.size())
        return a.width() * a.height();
    int n = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            n += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q)) > 24 ? 1 : 0;
        }
    }
    return n;
}

// Waits (running the event loop) until the plot paints traces of every sample of the recording.
bool waitForTracesOf(const TelemetryPlot &plot, const TelemetryRecording &recording, Channel lower, int timeoutMs = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        const auto traces = plot.traces();
        if (traces && traces->samples == recording.size() && traces->lower == lower)
            return true;
        QSignalSpy ready(&plot, &TelemetryPlot::tracesReady);
        ready.wait(100);
    }
    return false;
}

} // namespace

TEST(TelemetryPlotWorker, TheTracesFromTheWorkerEqualADecimationDoneHere)
{
    const struct Case
    {
        const char *name;
        quint32 durationMs;
        Channel lower;
    } cases[] = {
        {"empty", 0, Channel::Power},
        {"shorter than the one-second minimum range", 600, Channel::Power},
        {"most of one block", 200'000, Channel::Voltage},
        {"across several blocks", 1'200'000, Channel::Temperature},
        {"an hour", 3'600'000, Channel::Power},
    };
    for (const auto &c : cases) {
        auto recording = std::make_shared<TelemetryRecording>();
        record(*recording, 0, c.durationMs);
        TelemetryPlot plot(recording, false);
        plot.setLowerChannel(c.lower);
        plot.show();
        ASSERT_TRUE(waitForTracesOf(plot, *recording, c.lower)) << c.name;
        const auto traces = plot.traces();
        const int columns = traces->columns;
        EXPECT_GT(columns, 700) << c.name << ": one column a pixel of the panel";
        EXPECT_EQ(traces->t1Ms, std::max<double>(recording->lastTimeMs(), 1000.0)) << c.name;
        EXPECT_EQ(traces->position, expectedColumns(*recording, Channel::Position, columns)) << c.name;
        EXPECT_EQ(traces->command, expectedColumns(*recording, Channel::Command, columns)) << c.name;
        EXPECT_EQ(traces->lowerTrace, expectedColumns(*recording, c.lower, columns)) << c.name;
        if (recording->lastTimeMs() >= 1000) {
            EXPECT_TRUE(traces->position.back().valid) << c.name << ": the last sample lands in the last column";
        }
        // What the widget shows (the worker's drawing) is what a drawing done here shows.
        ASSERT_FALSE(traces->layer.isNull()) << c.name;
        const QImage shown = plot.grab().toImage().convertToFormat(QImage::Format_RGB32);
        QImage here(shown.size(), QImage::Format_RGB32);
        here.fill(plot.palette().color(QPalette::Window));
        {
            QPainter painter(&here);
            plot.paintPlot(painter, QRectF(QPointF(0, 0), QSizeF(plot.size())));
        }
        EXPECT_LT(differingPixels(shown, here), shown.width() * shown.height() / 200) << c.name;
    }
}

TEST(TelemetryPlotWorker, ChangingTheLowerChannelBringsItsTrace)
{
    auto recording = std::make_shared<TelemetryRecording>();
    record(*recording, 0, 120'000);
    TelemetryPlot plot(recording, true);
    plot.show();
    for (Channel lower : {Channel::Power, Channel::Voltage, Channel::Temperature, Channel::Power}) {
        plot.setLowerChannel(lower);
        ASSERT_TRUE(waitForTracesOf(plot, *recording, lower));
        EXPECT_EQ(plot.traces()->lowerTrace, expectedColumns(*recording, lower, plot.traces()->columns));
    }
}

TEST(TelemetryPlotWorker, APlotClosedWhileItsJobRunsIsLeftAlone)
{
    // The plot and the page's hold on the recording both go while the worker decimates an hour: the
    // job must touch neither the plot nor freed samples (AddressSanitizer watches).
    for (int round = 0; round < 3; ++round) {
        auto recording = std::make_shared<TelemetryRecording>();
        record(*recording, 0, 3'600'000);
        auto *plot = new TelemetryPlot(recording, round % 2 == 1);
        plot->show();
        QElapsedTimer timer;
        timer.start();
        while (!plot->isDecimating() && timer.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        ASSERT_TRUE(plot->isDecimating()) << "the first paint asks the worker";
        if (round == 2)
            record(*recording, 3'600'000, 3'610'000); // the page appends while the job reads
        delete plot;
        recording.reset();
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

TEST(TelemetryPlotWorker, AGrowingRecordingKeepsBeingRedrawn)
{
    auto recording = std::make_shared<TelemetryRecording>();
    record(*recording, 0, 60'000);
    TelemetryPlot plot(recording, false);
    plot.show();
    ASSERT_TRUE(waitForTracesOf(plot, *recording, Channel::Power));
    quint32 now = 60'000;
    for (int round = 1; round <= 4; ++round) {
        // Each round the position runs higher, so its newest column must show the new values.
        record(*recording, now, now + 30'000, 1000 * round);
        now += 30'000;
        ASSERT_TRUE(waitForTracesOf(plot, *recording, Channel::Power)) << "round " << round;
        const auto traces = plot.traces();
        EXPECT_EQ(traces->t1Ms, recording->lastTimeMs()) << "round " << round;
        EXPECT_EQ(traces->position, expectedColumns(*recording, Channel::Position, traces->columns)) << "round " << round;
        EXPECT_GE(traces->position.back().max, 29000 + 1000 * round) << "round " << round;
    }
}
