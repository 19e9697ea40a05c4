#pragma once

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <mutex>

namespace fakesp {

// What the stand-in for libserialport does and saw. Guarded by mutex: the adapter's reader thread
// calls in while the test thread looks.
struct State
{
    std::mutex mutex;
    std::condition_variable changed;

    QByteArray input;            // bytes the next reads return
    bool unplugged = false;      // reads fail with "Input/output error"
    bool writeStalls = false;    // writes take nothing and wait out their time-out
    int openErrno = 0;           // sp_open fails with this system error code (0: it opens)

    bool open = false;
    int readersInCall = 0;       // reads running now
    int readsStarted = 0;
    int overlaps = 0;            // configuration calls made while a read ran
    int baudRate = 9600;
    int bits = 0;
    int stopBits = 0;
    int parity = -1;
    int inputFlushes = 0;
    QByteArray written;
    unsigned lastWriteTimeoutMs = 0;
};

State &state();
void reset();
// Bytes that arrive at the port.
void feed(const QByteArray &bytes);
// Waits until pred() holds (under the mutex) or about two seconds passed; gives pred().
template<typename Pred>
bool waitFor(Pred pred)
{
    std::unique_lock lock(state().mutex);
    return state().changed.wait_for(lock, std::chrono::seconds(2), pred);
}

} // namespace fakesp
