// The bench tools at real speed on the virtual bus with wire time and the servos' default latency,
// as `--port VIRTUAL` gives them:
// - full_scan_ms and servos_missed: the hub's full-bus scan of all 200 addresses with its default
//   per-address wait, four servos on the bus (the first and the last address among them), behind an
//   adapter with a 1 ms and a 16 ms latency timer (the goal is at most 1 s and none missed at both);
// - flash_total_ms: `zelk-cli flash` of the largest image, from reading the HEX file to the command's
//   exit, the servo's own restart, erase and reboot times and the hub's reboot pause included.
#include "async/clock.h"
#include "hub/home_page_state.h"
#include "log.h"
#include "servo_cli.h"
#include "sim/demo_firmware_server.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>

using namespace zelk;

namespace {

constexpr int kProduct = 0x290;
constexpr qsizetype kLargest = 0x0801A800 - 0x08004000;

// As zelk-cli runs a command: one event loop until the task ends.
template<typename T>
T finish(QCoro::Task<T> task)
{
    return QCoro::waitFor(std::move(task));
}

// Argument: the adapter's latency timer in ms (held bytes reach the port that late, plus up to a
// quarter of it of jitter). The servos answer after 0.3 to 1.2 ms each time, within the scan's default allowance.
void BM_FullBusScan(benchmark::State &state)
{
    setLogSink([](const QString &) {}); // the console is not what is measured
    const auto latency = std::chrono::microseconds(state.range(0) * 1000);
    double totalMs = 0.0;
    qint64 missed = 0;
    for (auto _ : state) {
        VirtualServoBus bus;
        populateDefaultServos(bus);
        // The first and the last address of the scan, where a late reply is easiest to lose.
        bus.addServo(0xF2, 0x2FF, 0x0107, false);
        bus.setServoLatency(std::chrono::microseconds(300));
        bus.setServoLatencyJitter(std::chrono::microseconds(900));
        bus.setAdapterLatency(latency, latency / 4);
        VirtualBusPortProvider ports(&bus);
        HomePageState hub(&ports);
        if (!hub._connectToPort(VirtualSerialPort::portName())) {
            state.SkipWithError("virtual port did not open");
            break;
        }
        QElapsedTimer timer;
        timer.start();
        const QList<ServoScanResult> found = finish(hub.scanAllServos(HomePageState::kDefaultBusScanWait, {}));
        const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        missed += std::max<qsizetype>(0, bus.servos().size() - found.size());
        totalMs += ms;
    }
    if (state.iterations() > 0) {
        state.counters["full_scan_ms"] = totalMs / static_cast<double>(state.iterations());
        state.counters["servos_missed"] = static_cast<double>(missed) / static_cast<double>(state.iterations());
    }
    setLogSink({});
}

QString largestHexText() { return DemoFirmwareServer::firmwareHex(kProduct, 0x0300, int(kLargest)); }

void BM_FlashLargestImage(benchmark::State &state)
{
    setLogSink([](const QString &) {});
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("largest.hex"));
    {
        QFile file(path);
        if (!dir.isValid() || !file.open(QIODevice::WriteOnly) || file.write(largestHexText().toUtf8()) < 0) {
            state.SkipWithError("cannot write the HEX file");
            return;
        }
    }
    double totalMs = 0.0;
    for (auto _ : state) {
        VirtualServoBus bus;
        bus.addServo(0x01, kProduct, 0x0102, true);
        VirtualBusPortProvider ports(&bus);
        cli::CapturedOutput output;
        QElapsedTimer timer;
        timer.start();
        const int code = finish(cli::runServoCommand(
            QStringLiteral("flash"), cli::CommandLine({path, QStringLiteral("--port"), QStringLiteral("VIRTUAL")}), &ports));
        const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        if (code != cli::kExitOk) {
            state.SkipWithError("flash failed");
            break;
        }
        totalMs += ms;
    }
    if (state.iterations() > 0)
        state.counters["flash_total_ms"] = totalMs / static_cast<double>(state.iterations());
    setLogSink({});
}

} // namespace

BENCHMARK(BM_FullBusScan)->Arg(1)->Arg(16)->ArgName("adapter_latency_ms")->UseRealTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlashLargestImage)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
