// A full firmware update of the largest image on the virtual bus with real wire time at 500 kbps.
// Reported time: the block phase (first block written to the last block's reply handled), beside the
// bound the line itself sets for the same frames: each block frame and its 26-byte reply at 10 bits a
// byte, plus the simulated servo latency per block. Stop and wait leaves no other slack, so the ratio
// shows how promptly each next block goes out after a reply; reply_to_next_block_us is the hub's own
// part of it, the rest is how precisely the virtual bus delivers on the event loop's timers.
#include "async/clock.h"
#include "firmware/firmware_image.h"
#include "hub/home_page_state.h"
#include "log.h"
#include "sim/demo_firmware_server.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QStringList>
#include <benchmark/benchmark.h>

#include <optional>

using namespace zelk;

namespace {

constexpr int kProduct = 0x290;
constexpr qsizetype kLargest = 0x0801A800 - 0x08004000;
constexpr int kBootLoaderBaud = 500000;
constexpr qsizetype kReplyBytes = 26;

FirmwareImage largestImage()
{
    return FirmwareImage::fromHexText(DemoFirmwareServer::firmwareHex(kProduct, 0x0300, int(kLargest)),
                                      QStringLiteral("largest.hex"));
}

QCoro::Task<> runUpdate(HomePageState *hub, FirmwareImage image,
                        std::function<void(const FirmwareUpdateProgress &)> onProgress,
                        std::optional<FirmwareUpdateResult> *result)
{
    *result = co_await hub->startFirmwareUpdate(std::move(image), std::move(onProgress));
}

void BM_FirmwareTransferLargestImage(benchmark::State &state)
{
    setLogSink([](const QString &) {}); // the console is not what is measured
    const FirmwareImage image = largestImage();
    const qsizetype blocks = image.blockCount();
    const QString lastBlock = QStringLiteral("(%1/%1)").arg(blocks);

    double phaseMsTotal = 0.0;
    double boundMsTotal = 0.0;
    double turnaroundMsTotal = 0.0;
    int turnarounds = 0;
    for (auto _ : state) {
        VirtualServoBus bus;
        auto &servo = bus.addServo(0x01, kProduct, 0x0102, true);
        // The steps before and after the blocks are not measured; keep them short.
        servo.firmware().timings().restartMs = 20.0;
        servo.firmware().timings().eraseMs = 50.0;
        VirtualBusPortProvider provider(&bus);
        HomePageState hub(&provider);
        if (!hub._connectToPort(VirtualSerialPort::portName())) {
            state.SkipWithError("virtual port did not open");
            break;
        }

        std::optional<double> firstBlockMs;
        // The hub's own share: from a reply reaching the port to the next block leaving.
        double lastArrivalMs = 0.0;
        QObject::connect(hub.port(), &SerialPort::dataReceived, &bus,
                         [&lastArrivalMs](const QByteArray &) { lastArrivalMs = Clock::nowMs(); });
        std::optional<double> lastReplyMs;
        double boundMs = 0.0;
        QObject::connect(&bus, &VirtualServoBus::frameWritten, &bus, [&](const QByteArray &frame) {
            if (static_cast<std::uint8_t>(frame[4]) != 0xA1)
                return;
            if (firstBlockMs) {
                turnaroundMsTotal += Clock::nowMs() - lastArrivalMs;
                ++turnarounds;
            } else {
                firstBlockMs = Clock::nowMs();
            }
            boundMs += VirtualServoBus::wireTimeMs(frame.size() + kReplyBytes, kBootLoaderBaud)
                       + std::chrono::duration<double, std::milli>(VirtualServoBus::kDefaultServoLatency).count();
        });
        const auto onProgress = [&](const FirmwareUpdateProgress &p) {
            if (p.message.endsWith(lastBlock))
                lastReplyMs = Clock::nowMs();
        };
        std::optional<FirmwareUpdateResult> result;
        auto task = runUpdate(&hub, image, onProgress, &result);
        while (!result)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 1);
        if (!result->success || !firstBlockMs || !lastReplyMs) {
            state.SkipWithError("the update did not complete");
            break;
        }
        const double phaseMs = *lastReplyMs - *firstBlockMs;
        state.SetIterationTime(phaseMs / 1000.0);
        phaseMsTotal += phaseMs;
        boundMsTotal += boundMs;
    }
    if (boundMsTotal > 0.0) {
        state.counters["blocks"] = static_cast<double>(blocks);
        state.counters["block_phase_ms"] = phaseMsTotal / static_cast<double>(state.iterations());
        state.counters["wire_bound_ms"] = boundMsTotal / static_cast<double>(state.iterations());
        state.counters["wire_bound_ratio"] = phaseMsTotal / boundMsTotal;
        if (turnarounds > 0)
            state.counters["reply_to_next_block_us"] = 1000.0 * turnaroundMsTotal / turnarounds;
    }
    setLogSink({});
}

} // namespace

BENCHMARK(BM_FirmwareTransferLargestImage)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
