// CPU cost of the hub's request path: one parameter read round trip against the virtual bus with
// no wire time, and the dispatcher's cost per STATUS frame.
#include "hub/home_page_state.h"
#include "log.h"
#include "protocol/frames.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <benchmark/benchmark.h>

using namespace zelk;

namespace {

// Writes through both pointers after the read resumes it, so the caller must keep the flags alive
// until done is set. An empty result still ends the wait, with ok false.
QCoro::Task<> readOnce(HomePageState *hub, bool *done, bool *ok)
{
    const auto value = co_await hub->readParameter(22);
    *ok = value.has_value();
    *done = true;
}

void BM_ReadParameterRoundTrip(benchmark::State &state)
{
    setLogSink([](const QString &) {}); // the console is not what is measured
    // Declared before the provider and the hub that point to it, so it is destroyed after them.
    VirtualServoBus bus;
    populateDefaultServos(bus);
    bus.setZeroLatency(true);
    VirtualBusPortProvider provider(&bus);
    HomePageState hub(&provider);
    if (!hub._connectToPort(VirtualSerialPort::portName())) {
        state.SkipWithError("virtual port did not open");
        return;
    }
    int failures = 0;
    for (auto _ : state) {
        bool done = false, ok = false;
        auto task = readOnce(&hub, &done, &ok);
        // Polls without WaitForMoreEvents, so the thread never sleeps inside the measured round
        // trip.
        while (!done)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        failures += ok ? 0 : 1;
    }
    state.counters["timeouts"] = failures;
    setLogSink({});
}

void BM_DispatchStatusFrame(benchmark::State &state)
{
    HomePageState hub(nullptr);
    QByteArray frames;
    const int count = 1000;
    // Both leading arguments depend on i % 16, so the batch cycles through 16 pairs: i = 300
    // passes 1, 34, 1 and 300.
    for (int i = 0; i < count; ++i)
        frames += buildStatusFrame(1 + (i % 4), 22 + (i % 16), i >> 8, i);
    int received = 0;
    auto sub = hub.holdingGainStream().listen([&received](const QString &) { ++received; });
    setLogSink([](const QString &) {});
    // One call takes all 1000 frames joined together, so the reported time is per batch; the item
    // count below gives the rate per frame.
    for (auto _ : state)
        hub._onDataReceived(frames);
    setLogSink({});
    benchmark::DoNotOptimize(received);
    state.SetItemsProcessed(state.iterations() * count);
}

} // namespace

BENCHMARK(BM_ReadParameterRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DispatchStatusFrame)->Unit(benchmark::kMicrosecond);
