#pragma once

#include "link/serial_port.h"

#include <QList>

#include <atomic>

#include <functional>
#include <mutex>

namespace zelk::test {

// A port with named controls: records what was written, feeds bytes in, fails the next write, and
// can answer each written frame through a callback.
class FakeSerialPort : public SerialPort
{
public:
    explicit FakeSerialPort(QString name = QStringLiteral("FAKE")) : _name(std::move(name)) {}

    QString name() const override { return _name; }
    bool open() override
    {
        if (failOpen || denyOpen)
            return false;
        _open = true;
        return true;
    }
    bool isOpen() const override { return _open; }
    void configure(int baudRate) override { _baud = baudRate; }
    int baudRate() const override { return _baud; }
    void startReading() override { reading = true; }
    void stopReading() override { reading = false; }
    // With writesFromAnyThread the link's schedule thread writes here itself (onWrite and written
    // are then shared with it: read them under a lock of the test's own); otherwise its frames are
    // handed to this thread, as on a port that lives on one thread. Set before the schedule's first
    // use.
    bool writableFromAnyThread() const override { return writesFromAnyThread; }
    void write(const QByteArray &bytes) override
    {
        std::lock_guard lock(wireMutex());
        if (failNextWrite.exchange(false))
            throw SerialError("write failed");
        written.append(bytes);
        if (onWrite)
            onWrite(bytes);
    }
    void close() override
    {
        haltSchedule();
        _open = false;
    }
    ~FakeSerialPort() override { haltSchedule(); }
    QString errorString() const override { return denyOpen ? QStringLiteral("Permission denied") : QStringLiteral("fake error"); }
    bool openDenied() const override { return denyOpen; }

    void feed(const QByteArray &bytes) { emit dataReceived(bytes); }

    QList<QByteArray> written;
    std::function<void(const QByteArray &)> onWrite;
    std::atomic<bool> failNextWrite{false};
    bool failOpen = false;
    bool writesFromAnyThread = false;
    bool denyOpen = false; // open fails as for a user who may not open the port
    bool reading = false;

private:
    QString _name;
    bool _open = false;
    int _baud = 0;
};

// Hands out FakeSerialPorts and keeps a pointer to the last one.
class FakePortProvider : public SerialPortProvider
{
public:
    QStringList names{QStringLiteral("COM10"), QStringLiteral("COM3")};
    bool failOpen = false;
    bool writesFromAnyThread = false; // for the ports it makes
    QStringList denied; // ports this user may not open
    FakeSerialPort *last = nullptr;

    QStringList availablePorts() const override { return sortedPortNames(names); }
    std::unique_ptr<SerialPort> createPort(const QString &name) override
    {
        auto port = std::make_unique<FakeSerialPort>(name);
        port->failOpen = failOpen;
        port->writesFromAnyThread = writesFromAnyThread;
        port->denyOpen = denied.contains(name);
        last = port.get();
        return port;
    }
    bool mayOpen(const QString &name) const override { return !denied.contains(name); }
};

} // namespace zelk::test
