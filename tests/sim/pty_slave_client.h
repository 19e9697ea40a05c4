#pragma once
// A serial program on the slave side of a pseudo-terminal, written with plain POSIX calls. Unix only.

#include "protocol/frame_cutter.h"
#include "sim/pty_line_speed.h"
#include "sim/sim_test_support.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace zelk::simtest {

// A serial program on the slave: raw mode, a speed of its choosing, non-blocking reads.
class SlaveClient
{
public:
    explicit SlaveClient(const QString &path, int baudRate = 250000)
    {
        _fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (_fd < 0)
            return;
        struct termios tio {};
        ::tcgetattr(_fd, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(_fd, TCSANOW, &tio);
        setSpeed(baudRate);
        ::tcflush(_fd, TCIOFLUSH);
    }
    ~SlaveClient()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    SlaveClient(const SlaveClient &) = delete;
    SlaveClient &operator=(const SlaveClient &) = delete;

    bool isOpen() const { return _fd >= 0; }
    bool setSpeed(int baudRate) { return pty::setLineBaudRate(_fd, baudRate); }
    bool send(const QByteArray &bytes) { return ::write(_fd, bytes.constData(), size_t(bytes.size())) == bytes.size(); }
    // Writes everything, waiting on the event loop while the terminal's queue is full.
    bool sendAll(const QByteArray &bytes)
    {
        qsizetype done = 0;
        return simtest::pumpUntil([&] {
            const ssize_t n = ::write(_fd, bytes.constData() + done, size_t(bytes.size() - done));
            if (n > 0)
                done += n;
            return done == bytes.size();
        }, 5000);
    }

    // Everything readable now goes into received and frames.
    void poll()
    {
        char buffer[512];
        ssize_t n;
        while ((n = ::read(_fd, buffer, sizeof buffer)) > 0) {
            const QByteArray chunk(buffer, n);
            received.append(chunk);
            _cutter.feed(chunk, [this](const QByteArray &frame) { frames.append(frame); });
        }
    }
    bool waitForFrames(qsizetype count)
    {
        return simtest::pumpUntil([&] {
            poll();
            return frames.size() >= count;
        }, 5000);
    }

    QByteArray received;
    QList<QByteArray> frames;

private:
    int _fd = -1;
    FrameCutter _cutter;
};

} // namespace zelk::simtest
