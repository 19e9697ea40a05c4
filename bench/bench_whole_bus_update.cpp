// Three servos of one product brought to new firmware with their settings kept, on the virtual bus
// at wire time: once as three single updates (each as the FW UPDATE page runs it with "Keep the
// servo's settings" ticked) and once as one update of every servo, on fresh servos in the same run.
// The batch adds its journal, the check at the end and nothing else: ratio = whole / sum.
#include "firmware/firmware_image.h"
#include "hub/home_page_state.h"
#include "hub/whole_bus_update.h"
#include "log.h"
#include "sim/demo_firmware_server.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <optional>

using namespace zelk;

namespace {

constexpr int kProduct = 0x290;
// ID 2 / Sub ID 1, ID 2 / Sub ID 2, ID 3 / Sub ID 1: nobody at ID 1 / Sub ID 1, so the single
// updates may run as they are and the batch has nobody to move aside.
constexpr int kAddresses[] = {0x02, 0x42, 0x03};

template<typename T>
T finished(QCoro::Task<T> task)
{
    std::optional<T> result;
    auto run = [](QCoro::Task<T> t, std::optional<T> *out) -> QCoro::Task<> { *out = co_await std::move(t); };
    auto running = run(std::move(task), &result);
    while (!result)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 1);
    return std::move(*result);
}

// A bench of three servos with settings of their own, and a hub connected to it.
struct Bench
{
    Bench()
    {
        int gain = 20;
        for (const int address : kAddresses) {
            VirtualServo &servo = bus.addServo(address, kProduct, 0x0102, true);
            servo.restoreParameter(22, gain, gain);
            gain += 7;
        }
        connected = hub._connectToPort(VirtualSerialPort::portName());
    }
    VirtualServoBus bus;
    VirtualBusPortProvider provider{&bus};
    HomePageState hub{&provider};
    bool connected = false;
};

void BM_UpdateWholeBus(benchmark::State &state)
{
    setLogSink([](const QString &) {});
    const QString hex = DemoFirmwareServer::firmwareHex(kProduct, 0x0205);
    const FirmwareImage image = FirmwareImage::fromHexText(hex, QStringLiteral("new.hex"));
    QTemporaryDir dir;
    // The kept settings and the journal in a folder of the run's own.
    qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("data")).toLocal8Bit());

    double singlesSecondsTotal = 0.0;
    double wholeSecondsTotal = 0.0;
    for (auto _ : state) {
        double singles = 0.0;
        {
            Bench bench;
            if (!bench.connected) {
                state.SkipWithError("virtual port did not open");
                break;
            }
            for (const int address : kAddresses) {
                bench.hub._setSelectedServoAddress(address);
                QElapsedTimer timer;
                timer.start();
                const FirmwareUpdateResult result = finished(bench.hub.startFirmwareUpdateKeepingSettings(
                    image, {}, HomePageState::keptSettingsFolder()));
                singles += timer.nsecsElapsed() / 1e9;
                if (!result.success) {
                    state.SkipWithError("a single update failed");
                    return;
                }
            }
        }
        double whole = 0.0;
        {
            Bench bench;
            const QList<ServoScanResult> found =
                finished(bench.hub.scanAllServos(HomePageState::kDefaultBusScanWait, {}));
            const QList<BusUpdateImage> images{{image, hex}};
            const BusUpdateJournal plan = planBusUpdate(found, images, {0x02, 0x42, 0x03}, QStringLiteral("VIRTUAL"));
            QElapsedTimer timer;
            timer.start();
            const BusUpdateResult result =
                finished(WholeBusUpdateRun::start(&bench.hub, plan, images, {}, {}, dir.filePath(QStringLiteral("journal"))));
            whole = timer.nsecsElapsed() / 1e9;
            if (!result.success) {
                state.SkipWithError("the update of every servo failed");
                return;
            }
        }
        state.SetIterationTime(whole);
        singlesSecondsTotal += singles;
        wholeSecondsTotal += whole;
    }
    if (singlesSecondsTotal > 0.0) {
        const double n = static_cast<double>(state.iterations());
        state.counters["whole_bus_s"] = wholeSecondsTotal / n;
        state.counters["sum_of_single_updates_s"] = singlesSecondsTotal / n;
        state.counters["ratio"] = wholeSecondsTotal / singlesSecondsTotal;
    }
    setLogSink({});
}

} // namespace

BENCHMARK(BM_UpdateWholeBus)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);
