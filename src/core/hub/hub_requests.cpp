// Parameter reads and writes of the hub: each waiting kind arms its slot, writes, waits a fixed
// time and disarms the slot again.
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
} // namespace

QCoro::Task<std::optional<QString>> HomePageState::readParameter(int o)
{
    if (refused(FirmwareBusy | SynchroBusy | IsThisYouBusy))
        co_return std::nullopt;
    co_return co_await readParameterAtAddress(_selectedServoAddress, o);
}

QCoro::Task<std::optional<QString>> HomePageState::readParameterAtAddress(int address, int o)
{
    if (refused(FirmwareBusy | IsThisYouBusy) || !_pendingGet.isFree())
        co_return std::nullopt;
    address &= 0xFF;
    auto handle = _pendingGet.arm(address, o);
    try {
        _sendGetCommandToAddress(o, address);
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

void HomePageState::_sendGetCommandToAddress(int o, int address)
{
    if (refused(FirmwareBusy | IsThisYouBusy))
        return;
    _writeFrame(buildGetFrame(address & 0xFF, o), QStringLiteral("GET : "));
}

void HomePageState::sendSetCommand(int o, int value)
{
    if (refused(FirmwareBusy | SynchroBusy | IsThisYouBusy | AutoTravelBusy))
        return;
    _writeFrame(buildSetFrame(o, value, _selectedServoAddress), QStringLiteral("SET : "));
}

QCoro::Task<bool> HomePageState::sendSetCommandAndWait(int o, int value)
{
    if (refused(FirmwareBusy | SynchroBusy | IsThisYouBusy))
        co_return false;
    co_return co_await sendSetCommandAndWaitAtAddress(_selectedServoAddress, o, value);
}

QCoro::Task<bool> HomePageState::sendSetCommandAndWaitAtAddress(int address, int o, int value)
{
    if (refused(FirmwareBusy | IsThisYouBusy) || !_pendingSet.isFree())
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
    QPointer<HomePageState> self(this);
    const auto confirmed = co_await handle.wait(kConfirmTimeout, this);
    if (!self)
        co_return false;
    _pendingSet.disarm(handle);
    co_return confirmed.value_or(false);
}

void HomePageState::sendParamWriteLabel(int label)
{
    if (refused(FirmwareBusy | SynchroBusy | IsThisYouBusy | AutoTravelBusy))
        return;
    _writeFrame(buildParamWriteFrame(label, _selectedServoAddress), QStringLiteral("SET : "));
}

QCoro::Task<bool> HomePageState::sendParamWriteLabelAndWaitAtAddress(int address, int label)
{
    if (refused(FirmwareBusy | IsThisYouBusy) || !_pendingSet.isFree())
        co_return false;
    address &= 0xFF;
    auto handle = _pendingSet.arm(address, order::ParamWrite);
    try {
        _writeFrame(buildParamWriteFrame(label, address), QStringLiteral("PARAM_WRITE(wait) : "));
    } catch (...) {
        _pendingSet.disarm(handle);
        throw;
    }
    QPointer<HomePageState> self(this);
    const auto confirmed = co_await handle.wait(kConfirmTimeout, this);
    if (!self)
        co_return false;
    _pendingSet.disarm(handle);
    co_return confirmed.value_or(false);
}

void HomePageState::sendA4Once()
{
    if (_firmwareUpdateBusy || _synchroBusy || _isThisYouBusy || _autoTravelBusy)
        return;
    Clock::callLater(kA4Delay, this, [this] { _sendA4OnceNow(); });
}

void HomePageState::_sendA4OnceNow()
{
    if (refused(FirmwareBusy | SynchroBusy | IsThisYouBusy | AutoTravelBusy))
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
    if (refused(FirmwareBusy | SynchroBusy | IsThisYouBusy))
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
    if (refused(FirmwareBusy | SynchroBusy))
        return;
    _writeFrame(buildParameterResetFrame(_selectedServoAddress), QStringLiteral("SET : "));
    // The servo answers at its default address afterwards.
    _selectedServoAddress = 1;
    _redraw();
}

bool HomePageState::parameterResetAvailable() const
{
    return _isConnected && !_firmwareUpdateBusy && !_keepSettingsRun && !_synchroBusy && !_autoTravelBusy;
}

void HomePageState::_onParameterResetPressed()
{
    if (parameterResetAvailable())
        sendParameterResetCommand();
}

} // namespace zelk
