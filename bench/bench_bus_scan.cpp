// The bench tools at real speed on the virtual bus with wire time and the servos' default latency,
// as `--port VIRTUAL` gives them:
// - full_scan_ms: the hub's full-bus scan of all 200 addresses with its default per-address wait,
//   three servos on the bus (the goal is at most 2 s at 250 kbps);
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

void BM_FullBusScan(benchmark::State &state)
{
    setLogSink([](const QString &) {}); // the console is not what is measured
    double totalMs = 0.0;
    for (auto _ : state) {
        VirtualServoBus bus;
        populateDefaultServos(bus);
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
        if (found.size() != 3) {
            state.SkipWithError("the scan did not find the three servos");
            break;
        }
        totalMs += ms;
    }
    if (state.iterations() > 0)
        state.counters["full_scan_ms"] = totalMs / static_cast<double>(state.iterations());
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

BENCHMARK(BM_FullBusScan)->UseRealTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlashLargestImage)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
