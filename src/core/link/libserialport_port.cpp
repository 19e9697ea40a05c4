#include "link/libserialport_port.h"

#include <libserialport.h>

#include <QMetaObject>


namespace zelk {

namespace {
QString lastError()
{
    char *message = sp_last_error_message();
    QString text = message ? QString::fromLocal8Bit(message) : QStringLiteral("unknown serial port error");
    sp_free_error_message(message);
    return text;
}

// libserialport treats a time-out of 0 as "wait forever"; the reader wakes regularly to see whether
// it should stop.
constexpr unsigned kReadPollMs = 50;
constexpr unsigned kWriteTimeoutMs = 1000;
} // namespace

LibSerialPort::LibSerialPort(const QString &name, QObject *parent) : SerialPort(parent), _name(name) {}

LibSerialPort::~LibSerialPort()
{
    close();
}

bool LibSerialPort::open()
{
    if (_port)
        return true;
    sp_port *port = nullptr;
    if (sp_get_port_by_name(_name.toLocal8Bit().constData(), &port) != SP_OK) {
        _error = lastError();
        return false;
    }
    if (sp_open(port, SP_MODE_READ_WRITE) != SP_OK) {
        _error = lastError();
        sp_free_port(port);
        return false;
    }
    _port = port;
    return true;
}

void LibSerialPort::configure(int baudRate)
{
    if (!_port)
        throw SerialError("port is not open");
    sp_port_config *config = nullptr;
    if (sp_new_config(&config) != SP_OK)
        throw SerialError(lastError().toStdString());
    const bool ok = sp_get_config(_port, config) == SP_OK
        && sp_set_config_baudrate(config, baudRate) == SP_OK
        && sp_set_config_bits(config, 8) == SP_OK
        && sp_set_config_stopbits(config, 1) == SP_OK
        && sp_set_config_parity(config, SP_PARITY_NONE) == SP_OK
        && sp_set_config(_port, config) == SP_OK;
    const QString error = ok ? QString() : lastError();
    sp_free_config(config);
    if (!ok)
        throw SerialError(error.toStdString());
    _baudRate = baudRate;
}

void LibSerialPort::startReading()
{
    if (!_port || _reader.joinable())
        return;
    _stop = false;
    _reader = std::thread([this] { readLoop(); });
}

void LibSerialPort::stopReading()
{
    _stop = true;
    if (_reader.joinable())
        _reader.join();
}

void LibSerialPort::readLoop()
{
    char buffer[4096];
    while (!_stop) {
        const sp_return n = sp_blocking_read_next(_port, buffer, sizeof buffer, kReadPollMs);
        if (n < 0) {
            const QString message = lastError();
            QMetaObject::invokeMethod(this, [this, message] {
                emit readFailed(message);
                emit readFinished();
            }, Qt::QueuedConnection);
            return;
        }
        if (n > 0) {
            QByteArray chunk(buffer, n);
            QMetaObject::invokeMethod(this, [this, chunk] { emit dataReceived(chunk); }, Qt::QueuedConnection);
        }
    }
}

void LibSerialPort::write(const QByteArray &bytes)
{
    if (!_port)
        throw SerialError("port is not open");
    const sp_return n = sp_blocking_write(_port, bytes.constData(), static_cast<size_t>(bytes.size()), kWriteTimeoutMs);
    if (n < 0)
        throw SerialError(lastError().toStdString());
    if (n != bytes.size())
        throw SerialError("serial write timed out");
}

void LibSerialPort::close()
{
    stopReading();
    if (_port) {
        sp_close(_port);
        sp_free_port(_port);
        _port = nullptr;
    }
}

QStringList LibSerialPortProvider::availablePorts() const
{
    QStringList names;
    sp_port **ports = nullptr;
    if (sp_list_ports(&ports) == SP_OK && ports) {
        for (int i = 0; ports[i]; ++i)
            names.append(QString::fromLocal8Bit(sp_get_port_name(ports[i])));
        sp_free_port_list(ports);
    }
    return sortedPortNames(std::move(names));
}

std::unique_ptr<SerialPort> LibSerialPortProvider::createPort(const QString &name)
{
    return std::make_unique<LibSerialPort>(name);
}

} // namespace zelk
