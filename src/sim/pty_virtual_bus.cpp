#include "sim/pty_virtual_bus.h"

#if defined(Q_OS_UNIX)

#include "link/serial_port.h"
#include "sim/pty_line_speed.h"
#include "sim/virtual_serial_port.h"
#include "sim/virtual_servo_bus.h"

#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace zelk {

namespace {

QString systemError(const char *what)
{
    return QStringLiteral("%1: %2").arg(QString::fromLatin1(what), QString::fromLocal8Bit(std::strerror(errno)));
}

void setCloseOnExec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// True when path is a symbolic link (dangling ones included); exists tells whether anything is there.
bool isSymbolicLink(const QString &path, bool *exists)
{
    struct stat st {};
    const QByteArray native = QFile::encodeName(path);
    *exists = ::lstat(native.constData(), &st) == 0;
    return *exists && S_ISLNK(st.st_mode);
}

} // namespace

PtyVirtualBus::PtyVirtualBus(VirtualServoBus *bus, QObject *parent) : QObject(parent), _bus(bus) {}

PtyVirtualBus::~PtyVirtualBus() { close(); }

void PtyVirtualBus::fail(const QString &what)
{
    _error = what;
    close();
}

bool PtyVirtualBus::open(const QString &linkPath)
{
    if (isOpen())
        return true;
    _error.clear();
    if (!_bus) {
        _error = QStringLiteral("No virtual servo bus to serve.");
        return false;
    }

    _master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (_master < 0) {
        _error = systemError("posix_openpt");
        return false;
    }
    setCloseOnExec(_master);
    if (::grantpt(_master) != 0 || ::unlockpt(_master) != 0) {
        fail(systemError("grantpt/unlockpt"));
        return false;
    }
    // Replies are written without blocking: a slave that nobody reads must not stall the loop.
    ::fcntl(_master, F_SETFL, ::fcntl(_master, F_GETFL) | O_NONBLOCK);
    const char *name = ::ptsname(_master);
    if (!name) {
        fail(systemError("ptsname"));
        return false;
    }
    _slavePath = QFile::decodeName(name);

    _slave = ::open(name, O_RDWR | O_NOCTTY);
    if (_slave < 0) {
        fail(systemError("open slave"));
        return false;
    }
    setCloseOnExec(_slave);
    // Raw until the program on the slave chooses otherwise: no echo of replies back onto the bus, no
    // line editing, no CR/LF translation of frame bytes.
    struct termios tio {};
    if (::tcgetattr(_slave, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(_slave, TCSANOW, &tio);
    }

    if (!linkPath.isEmpty()) {
        bool exists = false;
        if (isSymbolicLink(linkPath, &exists)) {
            QFile::remove(linkPath);
        } else if (exists) {
            fail(QStringLiteral("%1 exists and is not a symbolic link; it is left alone.").arg(linkPath));
            return false;
        }
        if (!QFile::link(_slavePath, linkPath)) {
            fail(QStringLiteral("Cannot create the link %1.").arg(linkPath));
            return false;
        }
        _linkPath = linkPath;
    }

    _lineBaud = pty::lineBaudRate(_slave);
    ensureAdapter();

    _readNotifier = new QSocketNotifier(_master, QSocketNotifier::Read, this);
    connect(_readNotifier, &QSocketNotifier::activated, this, &PtyVirtualBus::onMasterReadable);

    _speedTimer = new QTimer(this);
    _speedTimer->setTimerType(Qt::PreciseTimer);
    _speedTimer->setInterval(kSpeedPollMs);
    connect(_speedTimer, &QTimer::timeout, this, &PtyVirtualBus::pollLineSpeed);
    _speedTimer->start();

    _resumeTimer = new QTimer(this);
    _resumeTimer->setSingleShot(true);
    _resumeTimer->setInterval(50);
    connect(_resumeTimer, &QTimer::timeout, this, [this] {
        if (_readNotifier)
            _readNotifier->setEnabled(true);
    });
    return true;
}

void PtyVirtualBus::close()
{
    delete _readNotifier;
    _readNotifier = nullptr;
    delete _speedTimer;
    _speedTimer = nullptr;
    delete _resumeTimer;
    _resumeTimer = nullptr;
    _adapter.reset();

    if (!_linkPath.isEmpty()) {
        // Only our own link goes: someone may have put something else there meanwhile.
        bool exists = false;
        if (isSymbolicLink(_linkPath, &exists) && QFile::symLinkTarget(_linkPath) == _slavePath)
            QFile::remove(_linkPath);
        _linkPath.clear();
    }
    if (_slave >= 0)
        ::close(_slave);
    _slave = -1;
    if (_master >= 0)
        ::close(_master);
    _master = -1;
    _slavePath.clear();
}

// The adapter between the terminal and the servos. It is made again after the bus was unplugged
// and plugged in, as a user would re-open a port.
bool PtyVirtualBus::ensureAdapter()
{
    if (_adapter && _adapter->isOpen())
        return true;
    if (!_bus)
        return false;
    if (!_adapter) {
        _adapter = std::make_unique<VirtualSerialPort>(_bus);
        connect(_adapter.get(), &SerialPort::dataReceived, this, &PtyVirtualBus::sendToSlave);
        connect(_adapter.get(), &SerialPort::readFinished, this, [this] {
            if (_adapter)
                _adapter->close();
        });
    }
    if (!_adapter->open())
        return false;
    try {
        _adapter->configure(_lineBaud > 0 ? _lineBaud : VirtualSerialPort::kDriverDefaultBaudRate);
    } catch (const SerialError &) {
        _adapter->close();
        return false;
    }
    _adapter->startReading();
    return true;
}

void PtyVirtualBus::pollLineSpeed()
{
    if (_slave < 0)
        return;
    // The slave's settings, whoever set them; all descriptors of a terminal share them.
    const int baud = pty::lineBaudRate(_slave);
    if (baud <= 0 || baud == _lineBaud)
        return;
    _lineBaud = baud;
    if (_adapter && _adapter->isOpen()) {
        try {
            _adapter->configure(baud);
        } catch (const SerialError &) {
            _adapter->close();
        }
    }
    emit lineBaudRateChanged(baud);
}

void PtyVirtualBus::onMasterReadable()
{
    QPointer<PtyVirtualBus> self(this);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(_master, buffer, sizeof buffer);
        if (n > 0) {
            // What the program wrote went out at the speed set before it wrote.
            pollLineSpeed();
            if (!self || _master < 0)
                return; // a listener to the speed change closed or deleted us
            if (!ensureAdapter())
                continue; // no servos to hear it: the bytes are lost on the line
            try {
                _adapter->write(QByteArray(buffer, static_cast<qsizetype>(n)));
            } catch (const SerialError &) {
                _adapter->close();
            }
            if (!self || _master < 0)
                return;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // EIO or end of file: no slave is open (only possible if our own was closed). Look again a
        // little later rather than spin on a descriptor that stays readable.
        if (_readNotifier)
            _readNotifier->setEnabled(false);
        if (_resumeTimer)
            _resumeTimer->start();
        return;
    }
}

void PtyVirtualBus::sendToSlave(const QByteArray &bytes)
{
    if (_master < 0)
        return;
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(_master, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The slave's input queue is full (nobody reads) or the terminal is gone: like a UART
        // nobody listens to, the rest is lost.
        _droppedBytes += bytes.size() - done;
        return;
    }
}

} // namespace zelk

#endif
