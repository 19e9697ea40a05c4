#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <stdexcept>

namespace zelk {

class FrameSchedule;

// A write or configuration that the serial layer rejected.
class SerialError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// One serial port. Received bytes arrive as chunks through dataReceived on the owner's event loop.
class SerialPort : public QObject
{
    Q_OBJECT
public:
    explicit SerialPort(QObject *parent = nullptr);
    ~SerialPort() override;

    virtual QString name() const = 0;
    // Opens for reading and writing; false (with errorString) when that fails.
    virtual bool open() = 0;
    virtual bool isOpen() const = 0;
    // Applies baud rate, 8 data bits, 1 stop bit and no parity; leaves every other setting as the
    // driver reports it. Throws SerialError when the port refuses.
    virtual void configure(int baudRate) = 0;
    virtual int baudRate() const = 0;
    // Starts delivering received bytes.
    virtual void startReading() = 0;
    // Stops delivering received bytes; returns once no more chunks will arrive.
    virtual void stopReading() = 0;
    // Throws SerialError when the bytes cannot be written.
    virtual void write(const QByteArray &bytes) = 0;
    virtual void close() = 0;
    virtual QString errorString() const = 0;
    // False where the far end fixes the speed (a raw network port): a firmware update cannot run there.
    virtual bool canChangeBaudRate() const { return true; }
    // True when write() may be called from the link's schedule thread; otherwise the schedule hands
    // each due frame to the port's own thread.
    virtual bool writableFromAnyThread() const { return false; }
    // True when the last open failed because this user may not open the port (EACCES), which a
    // change of group membership fixes, unlike a missing or busy port.
    virtual bool openDenied() const { return false; }

    // Writes a frame and logs its line (none when empty) as one step: the log shows frames in the
    // order they went out, whichever thread wrote them. Throws SerialError like write().
    void writeAndLog(const QByteArray &bytes, const QString &line);

    // The periodic frames of this link, sent from its own thread (created on first use). Halted by
    // close(): nothing is written to a closed port.
    FrameSchedule &schedule();
    std::weak_ptr<FrameSchedule> scheduleHandle();

protected:
    // Every close() starts with this; the destructor too.
    void haltSchedule();
    // Held around every write (and by a speed change), so frames never interleave.
    std::recursive_mutex &wireMutex() { return _wireMutex; }

signals:
    void dataReceived(const QByteArray &chunk);
    void readFailed(const QString &message);
    void readFinished();

private:
    std::recursive_mutex _wireMutex;
    std::shared_ptr<FrameSchedule> _schedule;
};

// Plain text order, character by character: COM10 sorts before COM3.
QStringList sortedPortNames(QStringList names);

// The line that follows an open failure the user may not open the port: what to do about it.
QString openDeniedAdvice(const QString &portName, bool japanese);

// Lists the ports and creates port objects by name. The program uses libserialport's; tests and
// --virtual-bus substitute their own.
class SerialPortProvider
{
public:
    virtual ~SerialPortProvider() = default;
    virtual QStringList availablePorts() const = 0;
    virtual std::unique_ptr<SerialPort> createPort(const QString &name) = 0;
    // False when the port is there but this user may not open it; true when it may, or when that
    // cannot be told without opening it.
    virtual bool mayOpen(const QString &name) const { (void)name; return true; }
};

} // namespace zelk
