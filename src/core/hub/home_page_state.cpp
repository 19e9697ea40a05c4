/*
 * Keeps one serial link to the servos and decides who may use it. A run takes the bus through
 * takeBus(), which records it in _holder under a ticket; requests are then let through or turned
 * away by comparing their ticket with the holder's. Received bytes go from the port through
 * _onDataReceived() and the frame buffer to _processPacket(), which completes the waiting request
 * slot, feeds a scan's collector or adds the value to a stream. Changes the window must show end
 * in _redraw(), which emits changed().
 */
#include "hub/home_page_state.h"

#include "catalog/parameter_catalog.h"
#include "hub/bus_owner.h"
#include "log.h"
#include "protocol/frames.h"

#include <QDateTime>

namespace zelk {

namespace {
constexpr int kBusBaudRate = 250000;
} // namespace

HomePageState::HomePageState(SerialPortProvider *ports, QObject *parent) : QObject(parent), _ports(ports)
{
    // The modulo and the added 1 keep the key within 1..255, never 0: a shifted clock value of 256
    // gives 256 % 255 + 1 = 2.
    _isThisYouSessionKey = static_cast<int>((QDateTime::currentMSecsSinceEpoch() >> 4) % 255) + 1;
}

HomePageState::~HomePageState()
{
    // A flag's hold goes quietly: nothing may be redrawn from a hub that is going.
    _holder.reset();
    // _holder is already empty here, so the release made by this hold leaves _releaseBus() at its
    // first check and never reaches the gate update or changed().
    _flagHold.reset();
    if (_port) {
        _port->stopReading();
        _port->close();
    }
}

void HomePageState::_redraw() { emit changed(); }

// ---------------------------------------------------------------- link

QStringList HomePageState::_getAvailableComPorts() const
{
    return _ports ? _ports->availablePorts() : QStringList{};
}

bool HomePageState::_connectToPort(const QString &name)
{
    if (!_ports) {
        emit connectionFailed(name);
        return false;
    }
    // The new port is opened and configured in a local variable first, so a failed attempt leaves
    // the present port and connection state in place.
    auto port = _ports->createPort(name);
    _lastConnectionDenied = false;
    if (!port || !port->open()) {
        _lastConnectionDenied = port && port->openDenied();
        emit connectionFailed(name);
        return false;
    }
    try {
        port->configure(kBusBaudRate);
    } catch (const SerialError &) {
        // A port that refuses the line settings is as unusable as one that does not open.
        port->close();
        emit connectionFailed(name);
        return false;
    }
    if (_port) {
        // Connecting again while connected replaces the old port.
        _port->stopReading();
        _port->close();
    }
    _port = std::move(port);
    // Connected before startReading(), so the first bytes already find their receiver.
    connect(_port.get(), &SerialPort::dataReceived, this, &HomePageState::_onDataReceived);
    // Read errors and the end of the stream (an unplugged adapter) leave the state as it is; the user
    // disconnects through the connect button.
    _port->startReading();
    // Each connection moves on to the next key and wraps within 1..255: 254 becomes 255, and 255
    // becomes 1.
    _isThisYouSessionKey = (_isThisYouSessionKey % 255) + 1;
    _knownServo.reset(); // another connection may reach other servos
    _isConnected = true;
    _connectedPortName = name;
    logEvent(QStringLiteral("CONNECT : %1 at %2 baud").arg(name).arg(kBusBaudRate));
    _redraw();
    return true;
}

void HomePageState::_onDataReceived(const QByteArray &chunk)
{
    // A chunk need not match frame borders: the buffer calls back for each complete frame and
    // keeps an unfinished one for the next chunk.
    _rxBuffer.feed(chunk, [this](const QByteArray &frame) {
        if (static_cast<std::uint8_t>(frame[0]) != sync::Status)
            return; // our own SET, GET and position frames coming back: no effect
        logLine(QStringLiteral("STATUS : ") + hexBytes(frame));
        _processPacket(frame);
    });
}

void HomePageState::_disconnect()
{
    // Runs without a connection too; then only the log line is left out. A run that holds the bus
    // keeps its hold, but its further requests are refused because no port is open.
    if (_isConnected || _port)
        logEvent(QStringLiteral("DISCONNECT : ") + _connectedPortName.value_or(QString()));
    if (_port) {
        _port->stopReading();
        disconnect(_port.get(), nullptr, this, nullptr);
        _port->close();
        _port.reset();
    }
    _isConnected = false;
    _connectedPortName.reset();
    _knownServo.reset();
    _redraw();
}

void HomePageState::_setZelkBaudRate(int baudRate)
{
    if (!_port || !_port->isOpen())
        throw SerialError("ZELK port is not open.");
    // The port drops whatever it read at the old speed; the half-cut frame here goes the same way.
    _port->configure(baudRate);
    // Reached only when configure() did not throw; after a failure the buffer keeps its bytes and
    // no new speed is logged.
    _rxBuffer.clear();
    logEvent(QStringLiteral("SPEED : %1 baud").arg(baudRate));
}

// ---------------------------------------------------------------- language, selection, flags

void HomePageState::_toggleLanguage()
{
    _isJapanese = !_isJapanese;
    _redraw();
}

bool HomePageState::_setSelectedServoAddress(int address, BusTicket by)
{
    // A run keeps the servo it started with: nobody else moves the selection under it.
    if (busRefusal(BusUse::SelectionChange, by))
        return false;
    // Masked before the comparison, so 257 means address 1, and choosing the present servo again
    // succeeds without a redraw.
    address &= 0xFF;
    if (address == _selectedServoAddress)
        return true;
    _selectedServoAddress = address;
    _redraw();
    return true;
}

void HomePageState::_setSynchroBusy(bool busy)
{
    // The gate closes while the hold still stands, so a sweep is stopped before another run can
    // take the bus. Setting the flag does not open the gate; that takes its own call.
    if (!busy)
        _setSynchroA4Allowed(false);
    _setFlagHold(BusUse::SynchroLearning, busy);
}

void HomePageState::_setSynchroA4Allowed(bool allowed)
{
    _synchroA4Allowed = allowed;
    // The gate is open only for the length of a sweep: closing it ends the sweep at once.
    if (!allowed)
        _stopSweep();
    _updateSweepGate();
}

void HomePageState::_setAutoTravelBusy(bool busy) { _setFlagHold(BusUse::AutoTravel, busy); }

void HomePageState::_setIsThisYouBusy(bool busy) { _setFlagHold(BusUse::IsThisYou, busy); }

void HomePageState::_setFirmwareUpdateBusy(bool busy) { _setFlagHold(BusUse::FirmwareUpdate, busy); }

void HomePageState::_setFlagHold(BusUse run, bool busy)
{
    if (busy) {
        if (_holder && _holder->run == run)
            return;
        // An empty target list means the whole bus. If another run holds it, takeBus() gives
        // nothing and the flag stays clear without a message.
        if (auto hold = takeBus(run, {}))
            _flagHold = std::move(*hold);
        return;
    }
    // Only the hold this flag took is given back: a run of the same kind that holds the bus by
    // itself keeps it.
    if (_flagHold && _holder && _holder->ticket == _flagHold->ticket() && _holder->run == run)
        _flagHold.reset();
}

// ---------------------------------------------------------------- the bus's owner

bool HomePageState::firmwareUpdateBusy() const
{
    if (!_holder)
        return false;
    switch (_holder->run) {
    case BusUse::FirmwareUpdate:
    case BusUse::KeepSettingsUpdate:
    case BusUse::BootLoaderQuery:
    case BusUse::BootLoaderScan:
    case BusUse::WholeBusUpdate:
        return true;
    default:
        return false;
    }
}

// A boot loader scan counts here and in firmwareUpdateBusy() as well.
bool HomePageState::scanInProgress() const
{
    return _holder
           && (_holder->run == BusUse::BusScan || _holder->run == BusUse::IdScan || _holder->run == BusUse::BootLoaderScan);
}

std::optional<BusUse> HomePageState::busHolder() const
{
    if (!_holder)
        return std::nullopt;
    return _holder->run;
}

QList<int> HomePageState::busTargets() const { return _holder ? _holder->targets : QList<int>{}; }

// 0 can stand for "no ticket" because takeBus() hands out numbers from 1 upwards.
BusTicket HomePageState::ticketOf(BusUse run) const { return _holder && _holder->run == run ? _holder->ticket : 0; }

std::optional<QString> HomePageState::busRefusal(BusUse use, BusTicket by) const
{
    // The holder's own ticket passes without a look at the table; other askers are judged by
    // besideRun() for the kind of use.
    if (!_holder || (by != 0 && by == _holder->ticket))
        return std::nullopt;
    if (besideRun(_holder->run, use) == Beside::Allowed)
        return std::nullopt;
    return busHolderMessage(_holder->run, _isJapanese);
}

std::optional<BusHold> HomePageState::takeBus(BusUse run, QList<int> targets, BusTicket within, QString *refusal)
{
    // The inner run shares the outer ticket, and the false marks a hold that does not give the bus
    // back. Its kind and targets are not recorded: busHolder() and busTargets() go on describing
    // the outer run.
    if (_holder && within != 0 && within == _holder->ticket)
        return BusHold(this, within, false);
    if (_holder) {
        if (refusal)
            *refusal = busHolderMessage(_holder->run, _isJapanese);
        return std::nullopt;
    }
    for (int &address : targets)
        address &= 0xFF;
    // Tickets run from 1 to 0x3FFFFFFF and then start at 1 again, since 0x3FFFFFFF % 0x3FFFFFFF +
    // 1 = 1.
    _lastTicket = _lastTicket % 0x3FFFFFFF + 1;
    _holder = BusHolder{run, _lastTicket, std::move(targets), nullptr};
    _updateSweepGate();
    _redraw();
    return BusHold(this, _lastTicket, true);
}

void HomePageState::_releaseBus(BusTicket ticket)
{
    // A hold that outlived its run carries an old ticket and must not free the bus under the run
    // that took it since.
    if (!_holder || _holder->ticket != ticket)
        return;
    _holder.reset();
    _updateSweepGate();
    _redraw();
}

// The pointer is not owned, and closeWarning() and keptSettingsFile() call through it, so the
// object must live until the bus is given back or the pointer is replaced.
void HomePageState::setBusControl(BusTicket ticket, BusRunControl *control)
{
    if (_holder && _holder->ticket == ticket)
        _holder->control = control;
}

QString HomePageState::closeWarning() const
{
    return _holder && _holder->control ? _holder->control->closeWarning(_isJapanese) : QString();
}

QString HomePageState::keptSettingsFile() const
{
    return _holder && _holder->control ? _holder->control->keptSettingsFile() : QString();
}

// Stricter than busRefusal(): the table is not asked, so while a run holds the bus only its own
// ticket passes. Without a holder the ticket does not matter and only the open port counts.
bool HomePageState::refused(BusTicket by) const
{
    if (_holder && (by == 0 || by != _holder->ticket))
        return true;
    return !_port || !_port->isOpen();
}

// Uses _port unchecked, so callers must have made sure of an open port, as refused() does. An
// empty prefix passes an empty log text.
void HomePageState::_writeFrame(const QByteArray &frame, const QString &logPrefix)
{
    _port->writeAndLog(frame, logPrefix.isEmpty() ? QString() : logPrefix + hexBytes(frame));
}

// ---------------------------------------------------------------- dispatcher

BroadcastStream<QString> *HomePageState::textStreamOf(int o)
{
    switch (o) {
    case order::HoldingGain: return &_holdingGainStream;
    case order::IntegerGain: return &_integerGainStream;
    case order::DampingGain: return &_dampingGainStream;
    case order::BoostGain: return &_boostGainStream;
    case order::AlarmLevel: return &_alarmLevelStream;
    case order::AlarmDelay: return &_alarmDelayStream;
    case order::MotionAngle: return &_motionAngleStream;
    case order::SlowStart: return &_slowStartStream;
    case order::StopMode: return &_stopModeStream;
    case order::PwmMode: return &_pwmModeStream;
    case order::InterpolateMode: return &_interpolateModeStream;
    default: return nullptr;
    }
}

// Orders without a text stream are dropped here, so callers may pass any order.
void HomePageState::_broadcastParameterValue(int o, const QString &text)
{
    if (auto *stream = textStreamOf(o))
        stream->add(text);
}

void HomePageState::_processPacket(const QByteArray &frame)
{
    if (frame.size() < 8 || static_cast<std::uint8_t>(frame[0]) != sync::Status)
        return;
    // char may be signed: without the cast through uint8_t a byte of 0xA0 could come out as -96
    // and match no order.
    const auto byte = [&frame](int i) { return static_cast<int>(static_cast<std::uint8_t>(frame[i])); };
    const int tag = byte(2);
    const int address = byte(3);
    const int o = byte(4);
    const int hi = byte(5);
    const int lo = byte(6);
    // High byte first: 0x05 and 0xDC give 5 * 256 + 220 = 1500.
    const int value = hi * 256 + lo;

    // In this reply byte 2 is compared with the session key, which runs up to 255, so it must be
    // handled before the tag check below drops everything but 0 and 1. The result is the address
    // byte the servo reported.
    if (o == order::IdAssignment) {
        if (isThisYouBusy() && _pendingIsThisYou.isWaiting() && _pendingIsThisYou.address == tag
            && _pendingIsThisYou.order == hi && _pendingIsThisYou.expectedValue == lo)
            _pendingIsThisYou.handle->complete(address);
        return;
    }
    if (tag != 0 && tag != 1)
        return;

    // There is no return after this: the frame that confirms a SET goes on and can still serve a
    // read, a scan or a stream. A slot without an expected value accepts any value.
    if (_pendingSet.isWaiting() && _pendingSet.order == o && _pendingSet.addressMatches(address)
        && (!_pendingSet.expectedValue || *_pendingSet.expectedValue == value))
        _pendingSet.handle->complete(true);

    // Only tag 1 makes these orders firmware replies; with tag 0 they go on to the checks below.
    // Inside, every path returns, so a firmware reply nobody waits for ends here.
    if (tag == 1 && o >= 0xA0 && o <= 0xA4) {
        if (_scanCollector && _scanCollector->firmware && _scanCollector->order == o) {
            // A boot loader scan: the error code of each FWUP STATUS reply, by the address it carries.
            if (frame.size() == 26)
                _collectScanReply(address, o, byte(6), true);
            return;
        }
        // A slot without an order takes any reply of this range from its address and gets the
        // whole frame, not just the value.
        if (_pendingFirmware.isWaiting() && (!_pendingFirmware.order || *_pendingFirmware.order == o)
            && _pendingFirmware.addressMatches(address))
            _pendingFirmware.handle->complete(frame);
        return;
    }

    if (o == order::SynchroTable) {
        _handleSynchroTableChunk(frame);
        return;
    }

    // Comes before the single probe and the plain reads, so replies to a paced scan are collected
    // by address and never reach the streams.
    if (_scanCollector && !_scanCollector->firmware && _scanCollector->order == o) {
        _collectScanReply(address, o, value, false);
        return;
    }

    // Tests the handle rather than isWaiting(), so a second reply to a finished probe is swallowed
    // too while the slot keeps its handle. Replies from other addresses are dropped.
    if (_pendingScan.handle && _pendingScan.order == o) {
        if (_pendingScan.address && *_pendingScan.address != address)
            return;
        if (!_pendingScan.handle->isCompleted())
            _pendingScan.handle->complete(value);
        return;
    }

    // The order byte here says only "unsupported", so the parameter meant is taken from the read
    // that waits at this address.
    if (o == order::Unsupported) {
        if (_pendingGet.isWaiting() && _pendingGet.addressMatches(address)) {
            const QString unsupported = QStringLiteral("Unsupported");
            _pendingGet.handle->complete(unsupported);
            if (_pendingGet.order)
                _broadcastParameterValue(*_pendingGet.order, unsupported);
        }
        return;
    }

    if (_pendingGet.isWaiting() && _pendingGet.order == o && _pendingGet.addressMatches(address)) {
        const QString text = decodeParameterValue(o, hi, lo);
        _pendingGet.handle->complete(text);
        _broadcastParameterValue(o, text);
        // Neutral goes on to the switch, because readNeutral() waits in a slot of its own and the
        // number stream needs the value as well as the text.
        if (o != order::Neutral)
            return;
    }

    switch (o) {
    case order::Neutral: {
        // Read as signed 16 bits: 0xFFFE arrives as 65534 and becomes -2.
        const int neutral = static_cast<qint16>(static_cast<quint16>(value));
        _neutralStream.add(neutral);
        if (_pendingNeutral.isWaiting() && _pendingNeutral.addressMatches(address))
            _pendingNeutral.handle->complete(neutral);
        return;
    }
    // Reached when no read was waiting for this order at this address; the value still refreshes
    // its text stream.
    case 22: case 23: case 24: case 25: case 26: case 27: case 28: case 29: case 30: case 31:
    case 36: case 37:
        _broadcastParameterValue(o, decodeParameterValue(o, hi, lo));
        return;
    case order::CurrentPosition:
        _currentPositionStream.add(value);
        return;
    case order::CurrentPower:
        // Only the low byte counts: bytes 5 and 6 of 1 and 44 give 44, not 300.
        _currentPowerStream.add(lo);
        return;
    case order::CurrentTemperature:
        _currentTemperatureStream.add(value);
        return;
    case order::ServoVoltage:
        _servoVoltageStream.add(value);
        return;
    default:
        return;
    }
}

} // namespace zelk
