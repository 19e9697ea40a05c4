// ID scan and IS THIS YOU numbering of the hub (the full-bus scan is in bus_scan.cpp).
#include "hub/home_page_state.h"

#include "catalog/parameter_catalog.h"
#include "log.h"
#include "protocol/address.h"
#include "protocol/frames.h"

#include <QPointer>
#include <QScopeGuard>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

namespace zelk {

using namespace std::chrono_literals;

namespace {
constexpr auto kProbeTimeout = 40ms;
constexpr auto kStepTimeout = 15300ms;
constexpr auto kStepPause = 40ms;
// Completes a waiting step when the session is ended early; no servo reports a negative address.
constexpr int kSessionEnded = -1;

// Ends a waiting IS THIS YOU step when the window closes.
class IsThisYouControl : public BusRunControl
{
public:
    explicit IsThisYouControl(std::function<void()> end) : _end(std::move(end)) {}
    void cancel() override { _end(); }

private:
    std::function<void()> _end;
};

} // namespace

QCoro::Task<std::optional<ServoScanResult>> HomePageState::scanServoId()
{
    if (!_port || !_port->isOpen())
        co_return std::nullopt;
    auto hold = takeBus(BusUse::IdScan, {});
    if (!hold)
        co_return std::nullopt;
    QPointer<HomePageState> self(this);
    const auto clear = qScopeGuard([this, self] {
        if (self)
            _pendingScan.clear();
    });
    for (int id = 1; id <= 50; ++id) {
        for (int subId = 1; subId <= 4; ++subId) {
            const int address = makeAddress(id, subId);
            const auto product = co_await readScanOrder(address, order::Product, hold->ticket());
            if (!self)
                co_return std::nullopt;
            if (!product)
                continue;
            const auto version = co_await readScanOrder(address, order::Version, hold->ticket());
            if (!self)
                co_return std::nullopt;
            if (!version)
                continue;
            // The bus is given back first (a redraw of its own), then the servo is selected without
            // one: the pages learn of it at the window's next redraw.
            hold->release();
            _selectedServoAddress = address;
            co_return ServoScanResult{address, *product, *version};
        }
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<int>> HomePageState::readScanOrder(int address, int o, BusTicket by)
{
    if (refused(by))
        co_return std::nullopt;
    QPointer<HomePageState> self(this);
    const bool free = co_await _slotFree(_pendingScan, by != 0);
    if (!self || !free || refused(by))
        co_return std::nullopt;
    co_return co_await _probeScanOrder(address, o, kProbeTimeout);
}

QCoro::Task<std::optional<int>> HomePageState::_probeScanOrder(int address, int o, std::chrono::milliseconds timeout)
{
    // The port may have gone between two probes (an unplugged network port closes it).
    if (!_port || !_port->isOpen())
        co_return std::nullopt;
    auto handle = _pendingScan.arm(address & 0xFF, o);
    try {
        _writeFrame(buildGetFrame(address & 0xFF, o), QStringLiteral("GET : "));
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

void HomePageState::endIsThisYouSession()
{
    if (!isThisYouBusy())
        return;
    if (_holder->control)
        _holder->control->cancel();
}

int HomePageState::_nextIsThisYouSessionKey()
{
    _isThisYouSessionKey = (_isThisYouSessionKey % 255) + 1;
    return _isThisYouSessionKey;
}

QCoro::Task<QList<int>> HomePageState::runIsThisYouAssignmentSession(int targetId, int count,
                                                                      std::function<void(int)> progress)
{
    QList<int> result;
    if (!_port || !_port->isOpen())
        co_return result;
    targetId = std::clamp(targetId, 1, 50);
    count = std::clamp(count, 1, 4);
    QList<int> targets;
    for (int subId = 1; subId <= count; ++subId)
        targets.append(makeAddress(targetId, subId));
    auto hold = takeBus(BusUse::IsThisYou, targets);
    if (!hold)
        co_return result;
    const int key = _nextIsThisYouSessionKey();
    QPointer<HomePageState> self(this);
    auto ended = std::make_shared<bool>(false);
    IsThisYouControl control([this, self, ended] {
        *ended = true;
        if (self && _pendingIsThisYou.isWaiting())
            _pendingIsThisYou.handle->complete(kSessionEnded);
    });
    setBusControl(hold->ticket(), &control);
    const auto done = qScopeGuard([this, self] {
        if (self)
            _pendingIsThisYou.clear();
    });
    const QByteArray start = buildIdAssignmentFrame(key, targetId, 0);
    _port->write(start);
    logLine(QStringLiteral("IS THIS YOU SESSION START : ") + hexBytes(start));
    co_await sleepFor(kStepPause);
    if (!self)
        co_return result;
    for (int k = 1; k <= count; ++k) {
        if (!_port || !_port->isOpen() || *ended)
            break;
        // Key, target ID and Sub ID travel in the slot's address, order and expected-value fields.
        auto handle = _pendingIsThisYou.arm(key, targetId, k);
        const QByteArray step = buildIdAssignmentFrame(key, targetId, k);
        _port->write(step);
        logLine(QStringLiteral("IS THIS YOU [%1/%2] : ").arg(k).arg(count) + hexBytes(step));
        const auto answered = co_await handle.wait(kStepTimeout, this);
        if (!self)
            co_return result;
        _pendingIsThisYou.disarm(handle);
        // A servo that answered before the end was asked for has its new ID: it is counted.
        if (!answered || *answered == kSessionEnded)
            break;
        result.append(*answered);
        if (progress)
            progress(static_cast<int>(result.size()));
        co_await sleepFor(kStepPause);
        if (!self)
            co_return result;
    }
    co_return result;
}

} // namespace zelk
