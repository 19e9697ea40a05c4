#pragma once
// Line speed of a terminal, arbitrary rates included (250000 and 500000 are not standard rates).
// Unix only. Kept apart from pty_virtual_bus.cpp because Linux's termios2 header clashes with
// <termios.h>.

namespace zelk::pty {

// The output speed in baud of the terminal behind fd (a pseudo-terminal's master reports its slave's),
// or 0 when it cannot be read.
int lineBaudRate(int fd);

// Sets both speeds of the terminal behind fd, leaving every other setting alone; false on failure.
bool setLineBaudRate(int fd, int baudRate);

} // namespace zelk::pty
