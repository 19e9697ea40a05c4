#include "link/libserialport_port.h"

#include <libserialport.h>

#include <QMetaObject>

#include <cerrno>
#include <cmath>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace zelk {

namespace {
QString lastError()
{
    char *message = sp_last_error_message();
    QString text = message ? QString::fromLocal8Bit(message) : QStringLiteral("unknown serial port error");
    sp_free_error_message(message);
    return text;
}

constexpr int kDriverDefaultBaudRate = 9600;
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
    _denied = false;
    if (sp_open(port, SP_MODE_READ_WRITE) != SP_OK) {
        // libserialport hands on the system's error code (errno on Unix) with SP_ERR_FAIL.
        _denied = sp_last_error_code() == EACCES;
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
    // No frame of the schedule goes out half at the old speed and half at the new one.
    std::lock_guard wire(wireMutex());
    std::unique_lock lock(_mutex);
    _parked = true;
    _wake.wait(lock, [this] { return !_readerInCall; });

    bool ok = false;
    QString error;
    sp_port_config *config = nullptr;
    if (sp_new_config(&config) == SP_OK) {
        ok = sp_get_config(_port, config) == SP_OK
            && sp_set_config_baudrate(config, baudRate) == SP_OK
            && sp_set_config_bits(config, 8) == SP_OK
            && sp_set_config_stopbits(config, 1) == SP_OK
            && sp_set_config_parity(config, SP_PARITY_NONE) == SP_OK
            && sp_set_config(_port, config) == SP_OK;
        if (!ok)
            error = lastError();
        sp_free_config(config);
    } else {
        error = lastError();
    }
    // Bytes that arrived at the old speed are noise at the new one, wherever they wait: in the
    // driver, or already read and queued for the event loop.
    sp_flush(_port, SP_BUF_INPUT);
    _generation.fetch_add(1);

    _parked = false;
    lock.unlock();
    _wake.notify_all();
    if (!ok)
        throw SerialError(error.toStdString());
    _baudRate = baudRate;
}

void LibSerialPort::startReading()
{
    if (!_port || _reader.joinable())
        return;
    std::unique_lock lock(_mutex);
    _stop = false;
    _parked = false;
    _firstReadDone = false;
    _reader = std::thread([this] { readLoop(); });
    // The port is reading before the caller's first frame goes out: a loaded machine may start the
    // thread late, and a reply that came back before the reader's first read could outlast its
    // time-out in the driver. One read returns within kReadPollMs; the bound only guards against a
    // driver that never returns.
    _wake.wait_for(lock, kFirstReadBound, [this] { return _firstReadDone || _stop; });
}

void LibSerialPort::stopReading()
{
    {
        std::lock_guard lock(_mutex);
        _stop = true;
    }
    _wake.notify_all();
    if (_reader.joinable())
        _reader.join();
}

void LibSerialPort::readLoop()
{
    char buffer[4096];
    std::unique_lock lock(_mutex);
    for (;;) {
        _wake.wait(lock, [this] { return _stop || !_parked; });
        if (_stop)
            return;
        const quint64 generation = _generation.load();
        _readerInCall = true;
        lock.unlock();
        const sp_return n = sp_blocking_read_next(_port, buffer, sizeof buffer, kReadPollMs);
        const QString message = n < 0 ? lastError() : QString();
        lock.lock();
        _readerInCall = false;
        _firstReadDone = true;
        _wake.notify_all();
        if (n < 0) {
            // The adapter is gone (or broken): say so once and end.
            QMetaObject::invokeMethod(this, [this, message] {
                haltSchedule(); // the adapter is gone: its periodic frames end here
                emit readFailed(message);
                emit readFinished();
            }, Qt::QueuedConnection);
            return;
        }
        if (n > 0) {
            QByteArray chunk(buffer, n);
            QMetaObject::invokeMethod(this, [this, chunk, generation] { deliver(chunk, generation); },
                                      Qt::QueuedConnection);
        }
    }
}

void LibSerialPort::deliver(const QByteArray &chunk, quint64 generation)
{
    if (generation != _generation.load())
        return; // read before the last speed change
    emit dataReceived(chunk);
}

unsigned LibSerialPort::writeTimeoutMs(qsizetype bytes, int baudRate)
{
    const int rate = baudRate > 0 ? baudRate : kDriverDefaultBaudRate;
    const double wireMs = double(bytes) * 10.0 * 1000.0 / rate;
    return static_cast<unsigned>(std::ceil(wireMs)) + kWriteSlackMs;
}

void LibSerialPort::write(const QByteArray &bytes)
{
    std::lock_guard wire(wireMutex());
    if (!_port)
        throw SerialError("port is not open");
    if (bytes.isEmpty())
        return;
    // Normally the driver takes the bytes at once; only a stalled adapter makes this wait, and then
    // no longer than the frame's own wire time and a little slack (libserialport's 0 would mean
    // "forever").
    const sp_return n = sp_blocking_write(_port, bytes.constData(), static_cast<size_t>(bytes.size()),
                                          writeTimeoutMs(bytes.size(), _baudRate));
    if (n < 0)
        throw SerialError(lastError().toStdString());
    if (n != bytes.size())
        throw SerialError("The serial adapter is not taking data (write timed out).");
}

void LibSerialPort::close()
{
    haltSchedule();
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

bool LibSerialPortProvider::mayOpen(const QString &name) const
{
#ifdef Q_OS_UNIX
    const QByteArray path = name.toLocal8Bit();
    const int error = _accessProbe ? _accessProbe(path) : (access(path.constData(), R_OK | W_OK) == 0 ? 0 : errno);
    // Only a refusal counts: a port that vanished since the listing is not a permission problem.
    return error != EACCES;
#else
    (void)name;
    return true;
#endif
}

} // namespace zelk
