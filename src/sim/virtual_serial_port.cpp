/*
 * Connects the program's serial port interface to a simulated bus, with the timing and failures of
 * a USB adapter. Bytes from the bus enter through arrive(), may sit in the adapter's buffer for
 * its latency time, and reach the reader as a signal, or wait until reading starts. Writes from
 * the port's own thread go straight to the bus; those from other threads are time-stamped into an
 * outbox that is emptied later. A lost port stays open but refuses writes and configuration until
 * it is closed and opened again. The provider at the end offers this port next to those of a base
 * provider.
 */
#include "sim/virtual_serial_port.h"

#include "async/clock.h"
#include "sim/virtual_servo_bus.h"

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <cmath>

namespace zelk {

using namespace std::chrono_literals;

VirtualSerialPort::VirtualSerialPort(VirtualServoBus *bus, QObject *parent) : SerialPort(parent), _bus(bus) {}

VirtualSerialPort::~VirtualSerialPort() { close(); }

bool VirtualSerialPort::open()
{
    if (_open)
        return true;
    if (!_bus || !_bus->isPluggedIn()) {
        _error = QStringLiteral("No such device");
        return false;
    }
    _open = true;
    _lost = false;
    _baudRate = kDriverDefaultBaudRate;
    _error.clear();
    // A plain copy for writers on other threads: a QPointer can be cleared on the bus's thread
    // while they read it.
    _busForLink = _bus.data();
    _bus->attach(this);
    return true;
}

void VirtualSerialPort::configure(int baudRate)
{
    if (!_open)
        throw SerialError("port is not open");
    if (_lost)
        throw SerialError("Input/output error");
    if (baudRate <= 0)
        throw SerialError("Invalid argument");
    // Like a real driver's input flush: bytes that waited at the old speed are gone.
    _held.clear();
    _adapterHeld.clear();
    // Makes a latency timer that is already running find an outdated token, so it cannot cut short
    // the hold of bytes that arrive later.
    ++_adapterHoldToken;
    _baudRate = baudRate;
}

void VirtualSerialPort::startReading()
{
    if (!_open || _lost || _reading)
        return;
    _reading = true;
    if (!_held.isEmpty()) {
        // What waited in the driver arrives as the first chunk, from the event loop.
        Clock::callLater(0ms, this, [this] { flushHeld(); });
    }
}

void VirtualSerialPort::stopReading() { _reading = false; }

void VirtualSerialPort::write(const QByteArray &bytes)
{
    std::lock_guard wire(wireMutex());
    if (!_open)
        throw SerialError("port is not open");
    if (QThread::currentThread() == thread()) {
        if (_lost || !_bus)
            throw SerialError("Input/output error");
        drainOutbox(); // frames of the schedule that went out before this one
        _bus->transmit(this, bytes);
        return;
    }
    if (_lost || !_busForLink)
        throw SerialError("Input/output error");
    _busForLink->checkWritable();
    bool first = false;
    {
        std::lock_guard lock(_outboxMutex);
        // Only the write that finds the outbox empty posts a drain: three quick writes cost one
        // event, which carries all three frames.
        first = _outbox.isEmpty();
        _outbox.append({bytes, Clock::nowMs()});
    }
    if (first) {
        QPointer<VirtualSerialPort> self(this);
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self] {
            if (self)
                self->drainOutbox();
        }, Qt::QueuedConnection);
    }
}

void VirtualSerialPort::drainOutbox()
{
    QList<std::pair<QByteArray, double>> out;
    {
        std::lock_guard lock(_outboxMutex);
        // Swapped out under the lock and sent after it is released, so writers do not wait while
        // the bus handles the frames.
        out.swap(_outbox);
    }
    for (const auto &[bytes, atMs] : out) {
        if (!_open || _lost || !_bus)
            return;
        _bus->transmitAt(this, bytes, atMs);
    }
}

void VirtualSerialPort::close()
{
    haltSchedule();
    stopReading();
    _held.clear();
    _adapterHeld.clear();
    ++_adapterHoldToken;
    if (!_open)
        return;
    // Has to come before _open turns false, because drainOutbox() drops everything for a closed
    // port.
    drainOutbox();
    _open = false;
    _busForLink = nullptr;
    if (_bus)
        _bus->detach(this);
}

void VirtualSerialPort::arrive(const QByteArray &chunk)
{
    if (!_open || _lost || chunk.isEmpty())
        return;
    const double holdMs = _bus ? _bus->nextAdapterHoldMs() : 0.0;
    // A chunk without a hold of its own still queues behind bytes already held, or it would
    // overtake them.
    if (holdMs <= 0.0 && _adapterHeld.isEmpty()) {
        deliver(chunk);
        return;
    }
    // A USB adapter passes bytes on when its latency timer runs out or its buffer is full.
    const bool timerRunning = !_adapterHeld.isEmpty();
    _adapterHeld.append(chunk);
    if (_adapterHeld.size() >= VirtualServoBus::kAdapterBufferBytes) {
        releaseAdapterHold(_adapterHoldToken);
        return;
    }
    // The first held chunk sets the deadline and later ones do not extend it: with a 16 ms hold, a
    // chunk that comes 10 ms in waits only 6 ms.
    if (timerRunning)
        return;
    const quint64 token = ++_adapterHoldToken;
    Clock::callLater(std::chrono::milliseconds(static_cast<qint64>(std::ceil(holdMs))), this,
                     [this, token] { releaseAdapterHold(token); });
}

void VirtualSerialPort::releaseAdapterHold(quint64 token)
{
    // A timer is outdated when its bytes have left through a full buffer or were dropped by
    // configure(), close() or lose().
    if (token != _adapterHoldToken || _adapterHeld.isEmpty())
        return;
    ++_adapterHoldToken;
    const QByteArray held = std::move(_adapterHeld);
    _adapterHeld.clear();
    if (_open && !_lost)
        deliver(held);
}

void VirtualSerialPort::deliver(const QByteArray &chunk)
{
    if (!_reading) {
        _held.append(chunk);
        return;
    }
    // startReading() only schedules the waiting bytes, so a new chunk can get here first; flushing
    // now keeps the order.
    flushHeld();
    emit dataReceived(chunk);
}

void VirtualSerialPort::flushHeld()
{
    if (!_reading || _held.isEmpty())
        return;
    const QByteArray held = std::move(_held);
    _held.clear();
    emit dataReceived(held);
}

void VirtualSerialPort::lose()
{
    if (_lost)
        return;
    haltSchedule(); // the adapter is gone: its periodic frames end here
    _lost = true;
    _held.clear();
    _adapterHeld.clear();
    ++_adapterHoldToken;
    // Without a reader there is nobody to signal; the next write() or configure() throws instead.
    if (!_reading)
        return;
    _reading = false;
    // A real reader notices the missing device on its next read and ends.
    Clock::callLater(0ms, this, [this] {
        emit readFailed(QStringLiteral("Input/output error"));
        emit readFinished();
    });
}

// ---------------------------------------------------------------- provider

VirtualBusPortProvider::VirtualBusPortProvider(VirtualServoBus *bus, std::unique_ptr<SerialPortProvider> base)
    : _bus(bus), _base(std::move(base))
{
}

// Relies on _ownedBus being declared before _bus: members are initialised in that order, so get()
// sees the bus already moved in.
VirtualBusPortProvider::VirtualBusPortProvider(std::unique_ptr<VirtualServoBus> bus,
                                               std::unique_ptr<SerialPortProvider> base)
    : _ownedBus(std::move(bus)), _bus(_ownedBus.get()), _base(std::move(base))
{
}

VirtualBusPortProvider::~VirtualBusPortProvider() = default;

QStringList VirtualBusPortProvider::availablePorts() const
{
    QStringList names = _base ? _base->availablePorts() : QStringList{};
    names.append(VirtualSerialPort::portName());
    return names;
}

std::unique_ptr<SerialPort> VirtualBusPortProvider::createPort(const QString &name)
{
    if (name == VirtualSerialPort::portName())
        return std::make_unique<VirtualSerialPort>(_bus);
    return _base ? _base->createPort(name) : nullptr;
}

bool VirtualBusPortProvider::mayOpen(const QString &name) const
{
    // Without a base this agrees to every name, but createPort() still returns null for all except
    // the virtual one.
    return name == VirtualSerialPort::portName() || !_base || _base->mayOpen(name);
}

std::unique_ptr<VirtualBusPortProvider> makeInteractiveVirtualBusProvider(std::unique_ptr<SerialPortProvider> base)
{
    auto bus = std::make_unique<VirtualServoBus>();
    populateDefaultServos(*bus);
    bus->setInteractive(true);
    return std::make_unique<VirtualBusPortProvider>(std::move(bus), std::move(base));
}

} // namespace zelk
