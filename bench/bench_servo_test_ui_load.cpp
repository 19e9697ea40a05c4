// SERVO TEST under a busy window, in real time on the virtual servo bus: SINE WAVE runs while the
// window repaints, the bus monitor is open and receiving, the plot dialog of a one-hour recording is
// open and redrawing, and that recording is saved as CSV. Counters: the cadence of the frames (as in
// BM_ServoTestSineCadence) and the window thread's longest stall. Also the process's CPU while
// SERVO TEST holds a servo at neutral and otherwise idles.
#include "bench_servo_test_cadence.h"
#include "home_page.h"
#include "hub/home_page_state.h"
#include "log.h"
#include "overlay_dialog.h"
#include "pages/page_factories.h"
#include "pages/servo_test_page.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"
#include "telemetry_plot_dialog.h"
#include "widgets/zelk_button.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <cmath>
#include <mutex>
#include <vector>

#ifdef __unix__
#include <sys/resource.h>
#endif

using namespace zelk;

namespace {

constexpr int kServoTestTab = 5;

// A recording of an hour of SINE WAVE at the page's own rates.
std::shared_ptr<TelemetryRecording> hourOfRecording()
{
    TelemetryRecordingLimits limits;
    auto recording = std::make_shared<TelemetryRecording>(limits);
    using Channel = TelemetryRecording::Channel;
    for (quint32 t = 0; t < 3600u * 1000u; t += 14) {
        const int v = 32768 + static_cast<int>(18000 * std::sin(t * 0.0020943951));
        recording->append(t, Channel::Command, v);
        recording->append(t + 4, Channel::Position, v - 200);
        recording->append(t + 8, Channel::Power, (t / 14) % 256);
        if (t % 250 < 14)
            recording->append(t + 2, t % 500 < 250 ? Channel::Voltage : Channel::Temperature, 7400);
    }
    return recording;
}

struct Window
{
    VirtualServoBus bus;
    VirtualBusPortProvider provider{&bus};
    HomePageState hub{&provider};
    HomePage window{hub};
    CommunicationPage *page = nullptr;

    bool open(benchmark::State &state)
    {
        populateDefaultServos(bus);
        window.resize(980, 740);
        window.show();
        if (!hub._connectToPort(VirtualSerialPort::portName())) {
            state.SkipWithError("virtual port did not open");
            return false;
        }
        window.tabBar()->setCurrentIndex(kServoTestTab);
        page = qobject_cast<CommunicationPage *>(window.page(kServoTestTab));
        if (!page) {
            state.SkipWithError("no SERVO TEST page");
            return false;
        }
        return true;
    }
};

void runLoopFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

void BM_ServoTestCadenceUnderUiLoad(benchmark::State &state)
{
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
        state.SkipWithError("needs a QApplication");
        return;
    }
    const int runMs = static_cast<int>(state.range(0));
    setLogSink([](const QString &) {});
    Window w;
    if (!w.open(state)) {
        setLogSink({});
        return;
    }
    // The load: the bus monitor receiving every line, the plot of an hour, a repainting window.
    w.window.busMonitorButton()->click();
    const auto hour = hourOfRecording();
    QPointer<OverlayDialog> plot;
    QTimer repaint;
    repaint.setInterval(16);
    QObject::connect(&repaint, &QTimer::timeout, &w.window, [&] {
        w.window.repaint();
        if (plot)
            plot->repaint();
    });
    QTemporaryDir folder;

    // The window thread's heartbeat: the longest gap between two of its 1 ms ticks.
    QElapsedTimer beat;
    double longestStallMs = 0.0;
    double lastBeatMs = 0.0;
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    heartbeat.setInterval(1);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const double now = static_cast<double>(beat.nsecsElapsed()) / 1e6;
        longestStallMs = std::max(longestStallMs, now - lastBeatMs);
        lastBeatMs = now;
    });

    FrameStamps stamps;

    for (auto _ : state) {
        stamps.restart();
        w.page->button(QStringLiteral("SINE WAVE"))->click();
        // The hour is saved as CSV the way the page saves it, and its plot opens over the window
        // (the dialog is modal: the page's buttons take no clicks while it is open).
        servoTestRecordingShelf(w.hub)->last = hour;
        w.page->setCsvFileChooser([&](QWidget *, const QString &) { return folder.filePath(QStringLiteral("hour.csv")); });
        w.page->button(QStringLiteral("SAVE CSV..."))->click();
        plot = openTelemetryPlotDialog(&w.window, hour, false);
        repaint.start();
        beat.start();
        lastBeatMs = 0.0;
        longestStallMs = 0.0;
        heartbeat.start();
        runLoopFor(runMs);
        heartbeat.stop();
        repaint.stop();
        if (plot)
            plot->done(0);
        QCoreApplication::processEvents();
        w.page->button(QStringLiteral("STOP"))->click();
    }
    reportCadence(state, stamps.taken());
    state.counters["ui_thread_longest_stall_ms"] = longestStallMs;
    state.counters["csv_written"] = QFileInfo(folder.filePath(QStringLiteral("hour.csv"))).size() > 0 ? 1 : 0;
    setLogSink({});
}

double cpuSeconds()
{
#ifdef __unix__
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
#else
    return 0.0;
#endif
}

void BM_ServoTestIdleCpu(benchmark::State &state)
{
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
        state.SkipWithError("needs a QApplication");
        return;
    }
    setLogSink([](const QString &) {});
    Window w;
    if (!w.open(state)) {
        setLogSink({});
        return;
    }
    // Holding neutral: the position stream and its polls run, nothing else moves.
    w.page->button(QStringLiteral("STOP"))->click();
    runLoopFor(500);
    double percent = 0.0;
    for (auto _ : state) {
        QElapsedTimer wall;
        wall.start();
        const double before = cpuSeconds();
        runLoopFor(static_cast<int>(state.range(0)));
        percent = (cpuSeconds() - before) / (static_cast<double>(wall.nsecsElapsed()) / 1e9) * 100.0;
    }
    state.counters["servo_test_idle_cpu_pct"] = percent;
    setLogSink({});
}

} // namespace

BENCHMARK(BM_ServoTestCadenceUnderUiLoad)->ArgNames({"ms"})->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServoTestIdleCpu)->ArgNames({"ms"})->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
