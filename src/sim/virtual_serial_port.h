#pragma once

#include "link/serial_port.h"

#include <QByteArray>
#include <QPointer>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace zelk {

class VirtualServoBus;

// The virtual adapter: a SerialPort whose line is a VirtualServoBus. Like a real port it opens at the
// driver's 9600 baud until configured, and bytes that arrive while nobody reads wait in the driver.
class VirtualSerialPort final : public SerialPort
{
    Q_OBJECT
public:
    static QString portName() { return QStringLiteral("VIRTUAL"); }
    static constexpr int kDriverDefaultBaudRate = 9600;

    explicit VirtualSerialPort(VirtualServoBus *bus, QObject *parent = nullptr);
    ~VirtualSerialPort() override;

    QString name() const override { return portName(); }
    bool open() override;
    bool isOpen() const override { return _open; }
    void configure(int baudRate) override;
    int baudRate() const override { return _baudRate; }
    void startReading() override;
    void stopReading() override;
    void write(const QByteArray &bytes) override;
    void close() override;
    QString errorString() const override { return _error; }
    // The link's schedule thread writes here too: the bytes are stamped with their time and handed
    // to the bus on its own thread, in the order they were written.
    bool writableFromAnyThread() const override { return true; }

    bool isReading() const { return _reading; }

    // ---- called by the bus ----
    void arrive(const QByteArray &chunk);
    // The adapter was pulled out.
    void lose();

private:
    void flushHeld();
    // Hands what other threads wrote to the bus (on the port's thread).
    void drainOutbox();
    void deliver(const QByteArray &chunk);
    // The adapter's latency timer ran out: what it held reaches the port.
    void releaseAdapterHold(quint64 token);

    QPointer<VirtualServoBus> _bus;
    // Valid while the port is open: the bus halts the port's schedule (lose()) before it goes.
    VirtualServoBus *_busForLink = nullptr;
    std::atomic<bool> _open{false};
    bool _reading = false;
    std::atomic<bool> _lost{false};
    std::mutex _outboxMutex;
    QList<std::pair<QByteArray, double>> _outbox; // bytes and the time they were written
    int _baudRate = kDriverDefaultBaudRate;
    QByteArray _held;
    QByteArray _adapterHeld; // in the adapter, waiting for its latency timer
    quint64 _adapterHoldToken = 0;
    QString _error;
};

// Lists and creates the ports of a base provider, plus "VIRTUAL" on the bus. The base may be null:
// then "VIRTUAL" is the only port, which is what tests want.
class VirtualBusPortProvider : public SerialPortProvider
{
public:
    // The bus stays the caller's.
    explicit VirtualBusPortProvider(VirtualServoBus *bus, std::unique_ptr<SerialPortProvider> base = nullptr);
    // The provider keeps the bus for its whole life.
    explicit VirtualBusPortProvider(std::unique_ptr<VirtualServoBus> bus,
                                    std::unique_ptr<SerialPortProvider> base = nullptr);
    ~VirtualBusPortProvider() override;

    QStringList availablePorts() const override;
    std::unique_ptr<SerialPort> createPort(const QString &name) override;
    bool mayOpen(const QString &name) const override;

    VirtualServoBus *bus() const { return _bus; }

private:
    std::unique_ptr<VirtualServoBus> _ownedBus;
    VirtualServoBus *_bus;
    std::unique_ptr<SerialPortProvider> _base;
};

// What --virtual-bus offers: the real ports (base may be null), then "VIRTUAL" with the default servos
// in interactive mode.
std::unique_ptr<VirtualBusPortProvider> makeInteractiveVirtualBusProvider(std::unique_ptr<SerialPortProvider> base);

} // namespace zelk
