#include "sim/pty_line_speed.h"

#include <QtGlobal>

#if defined(Q_OS_LINUX)

// termios2 carries any rate in c_ospeed/c_ispeed (BOTHER); glibc's termios cannot express it.
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace zelk::pty {

int lineBaudRate(int fd)
{
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0)
        return 0;
    return static_cast<int>(tio.c_ospeed);
}

bool setLineBaudRate(int fd, int baudRate)
{
    if (baudRate <= 0)
        return false;
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0)
        return false;
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ospeed = static_cast<speed_t>(baudRate);
    tio.c_ispeed = static_cast<speed_t>(baudRate);
    return ioctl(fd, TCSETS2, &tio) == 0;
}

} // namespace zelk::pty

#elif defined(Q_OS_UNIX)

// The BSDs and macOS keep the rate as a plain number in speed_t.
#include <termios.h>

namespace zelk::pty {

int lineBaudRate(int fd)
{
    struct termios tio {};
    if (tcgetattr(fd, &tio) != 0)
        return 0;
    return static_cast<int>(cfgetospeed(&tio));
}

bool setLineBaudRate(int fd, int baudRate)
{
    struct termios tio {};
    if (baudRate <= 0 || tcgetattr(fd, &tio) != 0)
        return false;
    if (cfsetspeed(&tio, static_cast<speed_t>(baudRate)) != 0)
        return false;
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

} // namespace zelk::pty

#endif
