// The full-bus scan of the hub: every servo on the bus, not only the first. It shares the ID scan's
// slot and guard flag, so the two can never probe at the same time.
#include "hub/home_page_state.h"

#include "catalog/parameter_catalog.h"
#include "protocol/address.h"

#include <QPointer>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zelk {

namespace {

constexpr int kGetFrameBytes = 8;
constexpr int kBitsPerByte = 10; // start bit, 8 data bits, stop bit

// Clears the scan state on every way out, errors included, unless the hub itself is gone.
struct BusScanGuard
{
    QPointer<HomePageState> hub;
    bool &inProgress;
    RequestSlot<int> &slot;
    ~BusScanGuard()
    {
        if (!hub)
            return;
        slot.clear();
        inProgress = false;
    }
};

// A probe's time-out: its GET's time on the wire plus the wait for the reply, in whole milliseconds
// since that is what the event loop's timers count (never less than one).
std::chrono::milliseconds probeTimeout(std::chrono::microseconds wait, int baudRate)
{
    const double wireUs = baudRate > 0 ? kGetFrameBytes * kBitsPerByte * 1e6 / baudRate : 0.0;
    const double totalMs = (wireUs + static_cast<double>(std::max<std::int64_t>(0, wait.count()))) / 1000.0;
    return std::chrono::milliseconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(totalMs))));
}

} // namespace

QCoro::Task<QList<ServoScanResult>> HomePageState::scanAllServos(std::chrono::microseconds perAddressWait,
                                                                 std::function<void(int address)> progress)
{
    QList<ServoScanResult> found;
    if (_firmwareUpdateBusy || _synchroBusy || _isThisYouBusy || !_port || !_port->isOpen() || _scanInProgress)
        co_return found;
    _scanInProgress = true;
    QPointer<HomePageState> self(this);
    BusScanGuard guard{self, _scanInProgress, _pendingScan};
    const auto timeout = probeTimeout(perAddressWait, _port->baudRate());
    for (int id = 1; id <= 50; ++id) {
        for (int subId = 1; subId <= 4; ++subId) {
            const int address = makeAddress(id, subId);
            if (progress)
                progress(address);
            const auto product = co_await _probeScanOrder(address, order::Product, timeout);
            if (!self)
                co_return {};
            if (!product)
                continue;
            const auto version = co_await _probeScanOrder(address, order::Version, timeout);
            if (!self)
                co_return {};
            if (!version)
                continue; // like the ID scan: a servo must answer both
            found.append(ServoScanResult{address, *product, *version});
        }
    }
    co_return found;
}

QCoro::Task<std::optional<int>> HomePageState::_probeScanOrder(int address, int o, std::chrono::milliseconds timeout)
{
    // The port may have gone between two probes (an unplugged network port closes it).
    if (!_port || !_port->isOpen())
        co_return std::nullopt;
    auto handle = _pendingScan.arm(address & 0xFF, o);
    try {
        _sendGetCommandToAddress(o, address);
    } catch (...) {
        _pendingScan.disarm(handle);
        throw;
    }
    QPointer<HomePageState> self(this);
    auto value = co_await handle.wait(timeout, this);
    if (!self)
        co_return std::nullopt;
    _pendingScan.disarm(handle);
    co_return value;
}

} // namespace zelk
