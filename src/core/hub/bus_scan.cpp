// The full-bus scan and the boot loader scan of the hub: a probe to every address, paced by the wire
// rather than by a time-out per address, so that an adapter which holds received bytes back (a USB
// latency timer, 16 ms on common chips) neither slows the scan down nor makes it miss servos.
#include "hub/bus_scan.h"

#include "hub/boot_loader_line.h"
#include "hub/home_page_state.h"

#include "async/clock.h"
#include "catalog/parameter_catalog.h"
#include "log.h"
#include "protocol/address.h"
#include "protocol/frames.h"

#include <QPointer>
#include <QScopeGuard>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace zelk {

using namespace std::chrono_literals;

namespace {

constexpr int kBitsPerByte = 10; // start bit, 8 data bits, stop bit
constexpr int kGetFrameBytes = 8;
constexpr int kStatusFrameBytes = 8;
constexpr int kFwupQueryBytes = 10;
constexpr int kFwupReplyBytes = 26;
constexpr int kBootLoaderBaud = 500000;
constexpr auto kBaudSettle = 45ms; // the boot loader's speed, as the firmware transfer waits for it
// The grace period is this many times the slowest reply seen, when that is longer than kScanGrace,
// but never longer than this: a servo slower than that is not answering a scan.
constexpr double kGraceFactor = 2.0;
constexpr double kLongestGraceMs = 500.0;
// The servos' own reply time allowed between two boot loader queries.
constexpr double kBootLoaderAllowanceMs = 2.0;

double wireMs(int bytes, int baudRate)
{
    return baudRate > 0 ? bytes * kBitsPerByte * 1000.0 / baudRate : 0.0;
}

// The whole bus in the ID scan's order: ID 1 Sub ID 1..4, ID 2 Sub ID 1..4, ...
QList<int> everyAddress()
{
    QList<int> addresses;
    for (int id = 1; id <= 50; ++id)
        for (int subId = 1; subId <= 4; ++subId)
            addresses.append(makeAddress(id, subId));
    return addresses;
}

} // namespace

void HomePageState::_collectScanReply(int address, int o, int value, bool firmware)
{
    if (!_scanCollector || _scanCollector->firmware != firmware || _scanCollector->order != o)
        return;
    ScanCollector &c = *_scanCollector;
    // A reply from an address that was not asked (noise that checks out, another tool) is not a servo.
    const auto sent = c.sentAtMs.constFind(address);
    if (sent == c.sentAtMs.cend() || c.values.contains(address))
        return;
    c.values.insert(address, value);
    c.longestDelayMs = std::max(c.longestDelayMs, Clock::nowMs() - *sent);
}

QCoro::Task<QMap<int, int>> PacedScan::round(HomePageState *hub, QList<int> addresses, int o, bool firmware,
                                            double paceMs, std::function<QByteArray(int address)> frameOf,
                                            QString logPrefix, std::function<void(int address)> progress)
{
    QPointer<HomePageState> self(hub);
    hub->_scanCollector = HomePageState::ScanCollector{o, firmware, {}, {}, 0.0};
    const auto clear = qScopeGuard([self] {
        if (self)
            self->_scanCollector.reset();
    });
    double lastSentMs = -1.0;
    for (const int address : std::as_const(addresses)) {
        if (!hub->_port || !hub->_port->isOpen())
            co_return {};
        // The next probe waits until the previous one and its reply are off the wire, counted from
        // when the previous one really went out: a late event loop only makes the scan slower.
        // (A time scale below 1 can round a wait to nothing; then it is waited out turn by turn.)
        while (lastSentMs >= 0.0) {
            const double wait = lastSentMs + paceMs - Clock::nowMs();
            if (wait <= 0.0)
                break;
            co_await sleepFor(std::chrono::milliseconds(static_cast<qint64>(std::ceil(wait))));
            if (!self)
                co_return {};
            if (!hub->_port || !hub->_port->isOpen())
                co_return {};
        }
        if (progress)
            progress(address);
        hub->_scanCollector->sentAtMs.insert(address & 0xFF, Clock::nowMs());
        hub->_writeFrame(frameOf(address & 0xFF), logPrefix);
        lastSentMs = Clock::nowMs();
    }
    // Replies the adapter still holds: at least kScanGrace, longer when the replies so far took longer.
    for (;;) {
        const double grace = std::clamp(kGraceFactor * hub->_scanCollector->longestDelayMs,
                                        double(HomePageState::kScanGrace.count()), kLongestGraceMs);
        const double wait = lastSentMs + grace - Clock::nowMs();
        if (wait <= 0.0)
            break;
        co_await sleepFor(std::chrono::milliseconds(static_cast<qint64>(std::ceil(wait))));
        if (!self)
            co_return {};
    }
    co_return hub->_scanCollector->values;
}

// The full-bus scan: every servo on the bus, not only the first.
QCoro::Task<QList<ServoScanResult>> HomePageState::scanAllServos(std::chrono::microseconds perAddressWait,
                                                                 std::function<void(int address)> progress,
                                                                 BusTicket within)
{
    QList<ServoScanResult> found;
    if (!_port || !_port->isOpen())
        co_return found;
    auto hold = takeBus(BusUse::BusScan, {}, within);
    if (!hold)
        co_return found;
    QPointer<HomePageState> self(this);
    const int baud = _port->baudRate();
    const double paceMs = wireMs(kGetFrameBytes, baud) + wireMs(kStatusFrameBytes, baud)
                          + std::max<double>(0.0, perAddressWait.count() / 1000.0);
    const auto getFrame = [](int address, int o) { return buildGetFrame(address, o); };
    const QString prefix = QStringLiteral("GET : ");

    const QMap<int, int> products = co_await PacedScan::round(
        this, everyAddress(), order::Product, false, paceMs,
        [getFrame](int address) { return getFrame(address, order::Product); }, prefix, progress);
    if (!self)
        co_return {};
    if (products.isEmpty())
        co_return found;
    // Only the servos that answered are asked for their version; one more round for any reply lost.
    QList<int> asked;
    for (const int address : everyAddress())
        if (products.contains(address))
            asked.append(address);
    QMap<int, int> versions;
    for (int round = 0; round < 2 && versions.size() < asked.size(); ++round) {
        QList<int> missing;
        for (const int address : std::as_const(asked))
            if (!versions.contains(address))
                missing.append(address);
        const QMap<int, int> answered = co_await PacedScan::round(
            this, missing, order::Version, false, paceMs,
            [getFrame](int address) { return getFrame(address, order::Version); }, prefix, {});
        if (!self)
            co_return {};
        versions.insert(answered);
    }
    for (const int address : std::as_const(asked)) {
        // Like the ID scan: a servo must answer both.
        if (versions.contains(address))
            found.append(ServoScanResult{address, products.value(address), versions.value(address)});
    }
    co_return found;
}

// ---------------------------------------------------------------- boot loaders

QCoro::Task<bool> HomePageState::findWaitingBootLoader(std::optional<int> address, BusTicket within)
{
    if (!_port || !_port->isOpen() || !_port->canChangeBaudRate())
        co_return false;
    const int at = address.value_or(_selectedServoAddress) & 0xFF;
    // Nothing else may talk on the bus while it runs at the boot loader's speed.
    auto hold = takeBus(BusUse::BootLoaderQuery, {at}, within);
    if (!hold)
        co_return false;
    QPointer<HomePageState> self(this);
    BootLoaderLine line(this);
    bool found = false;
    try {
        found = co_await line.askWaitingBootLoader(at);
        if (!self)
            co_return false;
        line.toBusSpeed();
        co_await sleepFor(5ms);
        if (!self)
            co_return false;
    } catch (const std::exception &e) {
        // A malformed reply or a port that went away: no boot loader to report.
        logEvent(QStringLiteral("BOOT LOADER QUERY : ") + QString::fromLocal8Bit(e.what()));
        found = false;
    }
    co_return found;
}

QCoro::Task<QList<int>> HomePageState::scanWaitingBootLoaders(int firstAddress, int lastAddress,
                                                              std::function<void(int address)> progress)
{
    QList<int> waiting;
    if (!_port || !_port->isOpen() || !_port->canChangeBaudRate())
        co_return waiting;
    firstAddress = std::clamp(firstAddress, 0, 255);
    lastAddress = std::clamp(lastAddress, 0, 255);
    QList<int> addresses;
    for (int address = firstAddress; address <= lastAddress; ++address)
        addresses.append(address);
    if (addresses.isEmpty())
        co_return waiting;

    // The bus runs at the boot loader's speed: nothing else may talk on it meanwhile.
    auto hold = takeBus(BusUse::BootLoaderScan, addresses);
    if (!hold)
        co_return waiting;
    QPointer<HomePageState> self(this);
    BootLoaderLine line(this);
    try {
        line.toBootLoaderSpeed();
        co_await sleepFor(kBaudSettle);
        if (!self)
            co_return {};
        const double paceMs = wireMs(kFwupQueryBytes, kBootLoaderBaud) + wireMs(kFwupReplyBytes, kBootLoaderBaud)
                              + kBootLoaderAllowanceMs;
        const QMap<int, int> answers = co_await PacedScan::round(
            this, addresses, 0xA3, true, paceMs,
            [](int address) { return buildEnvelopeFrame(sync::Get, 0x01, address, 0xA3, QByteArray(4, '\0')); },
            QStringLiteral("GET : "), progress);
        if (!self)
            co_return {};
        for (auto it = answers.cbegin(); it != answers.cend(); ++it)
            if (it.value() == 0)
                waiting.append(it.key());
        line.toBusSpeed();
        co_await sleepFor(5ms);
        if (!self)
            co_return {};
    } catch (const std::exception &e) {
        logEvent(QStringLiteral("BOOT LOADER SCAN : ") + QString::fromLocal8Bit(e.what()));
        waiting.clear();
    }
    co_return waiting;
}

} // namespace zelk
