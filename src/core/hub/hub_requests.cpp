// Parameter reads and writes of the hub: each waiting kind arms its slot, writes, waits a fixed
// time and disarms the slot again. While a run holds the bus only its own requests (its ticket) go
// out.
#include "hub/home_page_state.h"

#include "catalog/parameter_catalog.h"
#include "log.h"
#include "protocol/address.h"
#include "protocol/frames.h"

#include <QPointer>

#include <chrono>

namespace zelk {

using namespace std::chrono_literals;

namespace {
constexpr auto kReadTimeout = 40ms;
constexpr auto kConfirmTimeout = 60ms;
constexpr auto kA4Delay = 5ms;
// A run's request waits this long at most for a slot an earlier request still holds (its time-out).
constexpr auto kSlotWait = 120ms;
constexpr auto kSlotPoll = 5ms;
// A servo that took a new ID answers there after this, a few times over.
constexpr int kMovedAttempts = 5;
constexpr auto kMovedPause = 50ms;
} // namespace

template<typename T>
QCoro::Task<bool> HomePageState::_slotFree(RequestSlot<T> &slot, bool mayWait)
{
    if (slot.isFree())
        co_return true;
    if (!mayWait)
        co_return false;
    // A page's request from before the run took the bus (or the run's own that timed out) is
    // still armed: it frees the slot within its own time-out.
    QPointer<HomePageState> self(this);
    const double until = Clock::nowMs() + double(kSlotWait.count());
    while (!slot.isFree() && Clock::nowMs() < until) {
        co_await sleepFor(kSlotPoll);
        if (!self)
            co_return false;
    }
    co_return slot.isFree();
}

QCoro::Task<std::optional<QString>> HomePageState::readParameter(int o)
{
    if (refused(0))
        co_return std::nullopt;
    co_return co_await readParameterAtAddress(_selectedServoAddress, o);
}

QCoro::Task<std::optional<QString>> HomePageState::readParameterAtAddress(int address, int o, BusTicket by)
{
    if (refused(by))
        co_return std::nullopt;
    QPointer<HomePageState> self(this);
    const bool free = co_await _slotFree(_pendingGet, by != 0);
    if (!self || !free || refused(by))
        co_return std::nullopt;
    co_return co_await _readAt(address, o);
}

QCoro::Task<std::optional<QString>> HomePageState::_readAt(int address, int o)
{
    address &= 0xFF;
    auto handle = _pendingGet.arm(address, o);
    try {
        _writeFrame(buildGetFrame(address, o), QStringLiteral("GET : "));
    } catch (...) {
        // A failed write frees the slot at once instead of leaving it to an unrelated reply.
        _pendingGet.disarm(handle);
        throw;
    }
    QPointer<HomePageState> self(this);
    auto result = co_await handle.wait(kReadTimeout, this);
    if (!self)
        co_return std::nullopt;
    _pendingGet.disarm(handle);
    co_return result;
}

void HomePageState::_sendGetCommandToAddress(int o, int address, BusTicket by)
{
    if (refused(by))
        return;
    _writeFrame(buildGetFrame(address & 0xFF, o), QStringLiteral("GET : "));
}

void HomePageState::sendSetCommand(int o, int value)
{
    if (refused(0))
        return;
    _writeFrame(buildSetFrame(o, value, _selectedServoAddress), QStringLiteral("SET : "));
}

QCoro::Task<bool> HomePageState::sendSetCommandAndWait(int o, int value)
{
    if (refused(0))
        co_return false;
    co_return co_await sendSetCommandAndWaitAtAddress(_selectedServoAddress, o, value);
}

QCoro::Task<bool> HomePageState::sendSetCommandAndWaitAtAddress(int address, int o, int value, BusTicket by)
{
    if (refused(by))
        co_return false;
    QPointer<HomePageState> self(this);
    const bool free = co_await _slotFree(_pendingSet, by != 0);
    if (!self || !free || refused(by))
        co_return false;
    address &= 0xFF;
    const std::optional<int> expected = isTwoByteOrder(o) ? std::optional<int>(value & 0xFFFF) : std::nullopt;
    auto handle = _pendingSet.arm(address, o, expected);
    try {
        _writeFrame(buildSetFrame(o, value, address), QStringLiteral("SET(wait) : "));
    } catch (...) {
        _pendingSet.disarm(handle);
        throw;
    }
    const auto confirmed = co_await handle.wait(kConfirmTimeout, this);
    if (!self)
        co_return false;
    _pendingSet.disarm(handle);
    co_return confirmed.value_or(false);
}

void HomePageState::sendParamWriteLabel(int label)
{
    if (refused(0))
        return;
    _writeFrame(buildParamWriteFrame(label, _selectedServoAddress), QStringLiteral("SET : "));
}

QCoro::Task<bool> HomePageState::sendParamWriteLabelAndWaitAtAddress(int address, int label, BusTicket by)
{
    if (refused(by))
        co_return false;
    QPointer<HomePageState> self(this);
    const bool free = co_await _slotFree(_pendingSet, by != 0);
    if (!self || !free || refused(by))
        co_return false;
    address &= 0xFF;
    auto handle = _pendingSet.arm(address, order::ParamWrite);
    try {
        _writeFrame(buildParamWriteFrame(label, address), QStringLiteral("PARAM_WRITE(wait) : "));
    } catch (...) {
        _pendingSet.disarm(handle);
        throw;
    }
    const auto confirmed = co_await handle.wait(kConfirmTimeout, this);
    if (!self)
        co_return false;
    _pendingSet.disarm(handle);
    co_return confirmed.value_or(false);
}

void HomePageState::sendA4Once()
{
    if (_holder)
        return;
    Clock::callLater(kA4Delay, this, [this] { _sendA4OnceNow(); });
}

void HomePageState::_sendA4OnceNow()
{
    if (refused(0))
        return;
    const int id = servoIdOf(_selectedServoAddress);
    if (id == 0)
        return;
    try {
        _port->writeAndLog(buildPositionFrame(id, _lastA4Position),
                           QStringLiteral("0xA4 : ") + QString::number(_lastA4Position));
    } catch (const SerialError &e) {
        // Runs from a timer: nobody is there to take the error.
        logLine(QStringLiteral("0xA4 write failed: ") + QString::fromLocal8Bit(e.what()));
    }
}

QCoro::Task<std::optional<int>> HomePageState::readNeutral()
{
    if (refused(0))
        co_return std::nullopt;
    if (_pendingNeutral.isWaiting()) {
        // A read is already on its way: share its answer instead of asking twice.
        const Completer<int> shared = *_pendingNeutral.handle;
        co_return co_await shared.wait(kReadTimeout, this);
    }
    const int address = _selectedServoAddress;
    auto handle = _pendingNeutral.arm(address, order::Neutral);
    try {
        _writeFrame(buildGetFrame(address, order::Neutral), QStringLiteral("GET : "));
    } catch (...) {
        _pendingNeutral.disarm(handle);
        throw;
    }
    QPointer<HomePageState> self(this);
    auto result = co_await handle.wait(kReadTimeout, this);
    if (!self)
        co_return std::nullopt;
    _pendingNeutral.disarm(handle);
    co_return result;
}

void HomePageState::sendParameterResetCommand()
{
    if (refused(0))
        return;
    _writeFrame(buildParameterResetFrame(_selectedServoAddress), QStringLiteral("SET : "));
    // The servo answers at its default address afterwards.
    _selectedServoAddress = 1;
    _redraw();
}

bool HomePageState::parameterResetAvailable() const { return _isConnected && !_holder; }

void HomePageState::_onParameterResetPressed()
{
    if (parameterResetAvailable())
        sendParameterResetCommand();
}

bool HomePageState::sendServoIdChange(int address, int newAddress, BusTicket by)
{
    if (refused(by))
        return false;
    _writeFrame(buildIdChangeFrame(address & 0xFF, newAddress & 0xFF), QStringLiteral("SET : "));
    return true;
}

QCoro::Task<bool> HomePageState::moveServo(int address, int newAddress, BusTicket by)
{
    address &= 0xFF;
    newAddress &= 0xFF;
    if (address == newAddress)
        co_return true;
    if (!sendServoIdChange(address, newAddress, by))
        co_return false;
    QPointer<HomePageState> self(this);
    for (int attempt = 0; attempt < kMovedAttempts; ++attempt) {
        co_await sleepFor(kMovedPause);
        if (!self)
            co_return false;
        const auto answer = co_await readParameterAtAddress(newAddress, order::Product, by);
        if (!self)
            co_return false;
        if (answer)
            co_return true;
    }
    co_return false;
}

// The runs of the other files wait on slots of every kind.
template QCoro::Task<bool> HomePageState::_slotFree(RequestSlot<QString> &, bool);
template QCoro::Task<bool> HomePageState::_slotFree(RequestSlot<bool> &, bool);
template QCoro::Task<bool> HomePageState::_slotFree(RequestSlot<int> &, bool);
template QCoro::Task<bool> HomePageState::_slotFree(RequestSlot<QByteArray> &, bool);

} // namespace zelk
