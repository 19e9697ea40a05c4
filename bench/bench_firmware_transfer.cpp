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

QString hexRecord(const QByteArray &raw)
{
    int sum = 0;
    for (char c : raw)
        sum += static_cast<std::uint8_t>(c);
    return u':' + QString::fromLatin1(QByteArray(raw + static_cast<char>(-sum)).toHex().toUpper());
}

FirmwareImage largestImage()
{
    QByteArray image(kLargest, '\0');
    for (qsizetype i = 0; i < kLargest; ++i)
        image[i] = static_cast<char>((i * 13 + 5) & 0xFF);
    const auto put = [&image](qsizetype at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            image[at + i] = static_cast<char>(v >> (8 * i));
    };
    put(0, 0x20007FC0);
    put(4, 0x08004101);
    put(0x200, 0x46574944);
    put(0x204, kProduct);
    put(0x208, 0x0300);
    QStringList lines;
    int upper = -1;
    for (qsizetype done = 0; done < kLargest;) {
        const std::uint32_t at = 0x08004000 + std::uint32_t(done);
        if (int(at >> 16) != upper) {
            upper = int(at >> 16);
            lines << hexRecord(QByteArray("\x02\x00\x00\x04", 4) + char(upper >> 8) + char(upper & 0xFF));
        }
        const qsizetype n = std::min<qsizetype>({32, kLargest - done, qsizetype(0x10000 - (at & 0xFFFF))});
        QByteArray head;
        head += char(n);
        head += char((at >> 8) & 0xFF);
        head += char(at & 0xFF);
        head += char(0);
        lines << hexRecord(head + image.mid(done, n));
        done += n;
    }
    lines << QStringLiteral(":00000001FF");
    return FirmwareImage::fromHexText(lines.join(u'\n'), QStringLiteral("largest.hex"));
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
