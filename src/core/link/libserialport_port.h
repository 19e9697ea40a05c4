#pragma once

#include "link/serial_port.h"

#include <atomic>
#include <thread>

struct sp_port;

namespace zelk {

// A serial port reached through libserialport. A reader thread blocks on the port and hands each
// chunk to the event loop with a queued call; nothing else runs off the loop.
class LibSerialPort final : public SerialPort
{
    Q_OBJECT
public:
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

private:
    void readLoop();

    QString _name;
    sp_port *_port = nullptr;
    int _baudRate = 0;
    QString _error;
    std::thread _reader;
    std::atomic<bool> _stop{false};
};

class LibSerialPortProvider : public SerialPortProvider
{
public:
    QStringList availablePorts() const override;
    std::unique_ptr<SerialPort> createPort(const QString &name) override;
};

} // namespace zelk
