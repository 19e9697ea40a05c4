#pragma once

#include "link/serial_port.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

struct sp_port;

namespace zelk {

// A serial port reached through libserialport. A reader thread blocks on the port and hands each
// chunk to the event loop with a queued call; writes and configuration run on the owner's thread.
//
// libserialport allows one read and one write call on a port at the same time, but nothing else
// alongside: a speed change first parks the reader between two reads, and every chunk read before
// the change is dropped on arrival, even when it is already queued for the event loop.
class LibSerialPort final : public SerialPort
{
    Q_OBJECT
public:
    // The reader wakes this often to see whether it should park or stop: a speed change waits at
    // most this long.
    static constexpr unsigned kReadPollMs = 5;
    // Time a write may take beyond its own wire time before the adapter counts as stalled.
    static constexpr unsigned kWriteSlackMs = 5;
    // startReading waits for the reader's first read at most this long.
    static constexpr std::chrono::milliseconds kFirstReadBound{1000};

    explicit LibSerialPort(const QString &name, QObject *parent = nullptr);
    ~LibSerialPort() override;

    QString name() const override { return _name; }
    bool open() override;
    bool isOpen() const override { return _port != nullptr; }
    void configure(int baudRate) override;
    int baudRate() const override { return _baudRate; }
    void startReading() override;
    void stopReading() override;
    void write(const QByteArray &bytes) override;
    void close() override;
    QString errorString() const override { return _error; }
    // libserialport takes one write beside the reader's read from any thread.
    bool writableFromAnyThread() const override { return true; }
    bool openDenied() const override { return _denied; }

    // The longest a write of that many bytes may block at a baud rate.
    static unsigned writeTimeoutMs(qsizetype bytes, int baudRate);

private:
    void readLoop();
    void deliver(const QByteArray &chunk, quint64 generation);

    QString _name;
    sp_port *_port = nullptr;
    int _baudRate = 0;
    QString _error;
    bool _denied = false;
    std::thread _reader;

    std::mutex _mutex;
    std::condition_variable _wake;
    bool _stop = false;          // the reader ends
    bool _parked = false;        // the reader waits before its next read
    bool _readerInCall = false;  // the reader is inside a libserialport call
    bool _firstReadDone = false; // the reader has made its first read since startReading
    // Bumped by every speed change; chunks carry the value of the moment they were read.
    std::atomic<quint64> _generation{0};
};

class LibSerialPortProvider : public SerialPortProvider
{
public:
    // Whether this user may read and write a device file: 0, or the system's error code (EACCES: it
    // is there and refused). The system's access() by default; tests put in their own, since root
    // may open everything.
    using AccessProbe = std::function<int(const QByteArray &path)>;

    QStringList availablePorts() const override;
    std::unique_ptr<SerialPort> createPort(const QString &name) override;
    // Asks the system whether this user may read and write the device, without opening it.
    bool mayOpen(const QString &name) const override;
    void setAccessProbe(AccessProbe probe) { _accessProbe = std::move(probe); }

private:
    AccessProbe _accessProbe;
};

} // namespace zelk
