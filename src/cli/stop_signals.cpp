#include "stop_signals.h"

#include <QtGlobal>

#include <csignal>

#if defined(Q_OS_UNIX)
#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#else
#include <QTimer>
#endif

namespace zelk::cli {

namespace {

#if defined(Q_OS_UNIX)

// The handler writes the signal's number into a pipe (write is async-signal-safe); a socket
// notifier on the read end brings it to the event loop: the usual self-pipe.
volatile std::sig_atomic_t g_signalPipe = -1;
// Signals caught while a StopSignals lives: the second one ends the process as it would have.
volatile std::sig_atomic_t g_seen = 0;

extern "C" void onStopSignal(int signal)
{
    if (g_seen != 0) {
        // The user insists: the default action, now (async-signal-safe calls only).
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(signal, &fallback, nullptr);
        ::raise(signal);
        return;
    }
    g_seen = 1;
    const int saved = errno;
    const char byte = static_cast<char>(signal);
    if (g_signalPipe >= 0) {
        const ssize_t written = ::write(g_signalPipe, &byte, 1);
        (void)written; // a full pipe already holds a wake-up
    }
    errno = saved;
}

struct Installed
{
    int pipe[2] = {-1, -1};
    bool intInstalled = false;
    bool termInstalled = false;
    struct sigaction oldInt {};
    struct sigaction oldTerm {};
    QSocketNotifier *notifier = nullptr;
};

#else

// Without pipes and notifiers: the handler only sets a flag, which a timer on the event loop reads.
volatile std::sig_atomic_t g_caught = 0;
volatile std::sig_atomic_t g_seen = 0;

extern "C" void onStopSignal(int signal)
{
    if (g_seen != 0) {
        // The user insists: the default action, now.
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    g_seen = 1;
    g_caught = signal;
    std::signal(signal, onStopSignal); // the handler is reset to the default before it runs
}

struct Installed
{
    void (*oldInt)(int) = SIG_DFL;
    void (*oldTerm)(int) = SIG_DFL;
    QTimer *poll = nullptr;
};

#endif

Installed g_installed;

} // namespace

StopSignals::StopSignals(std::function<void(int)> onSignal) : _onSignal(std::move(onSignal))
{
    Installed &in = g_installed;
    g_seen = 0;
#if defined(Q_OS_UNIX)
    if (::pipe(in.pipe) != 0) {
        in.pipe[0] = in.pipe[1] = -1;
        return;
    }
    for (int fd : in.pipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    in.notifier = new QSocketNotifier(in.pipe[0], QSocketNotifier::Read, this);
    const int readEnd = in.pipe[0];
    connect(in.notifier, &QSocketNotifier::activated, this, [this, readEnd] {
        char byte = 0;
        while (::read(readEnd, &byte, 1) == 1)
            deliver(static_cast<unsigned char>(byte));
    });
    g_signalPipe = in.pipe[1];
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    in.intInstalled = ::sigaction(SIGINT, &action, &in.oldInt) == 0;
    in.termInstalled = ::sigaction(SIGTERM, &action, &in.oldTerm) == 0;
    _ok = in.intInstalled && in.termInstalled;
#else
    g_caught = 0;
    in.oldInt = std::signal(SIGINT, onStopSignal);
    in.oldTerm = std::signal(SIGTERM, onStopSignal);
    _ok = in.oldInt != SIG_ERR && in.oldTerm != SIG_ERR;
    in.poll = new QTimer(this);
    in.poll->setInterval(50);
    connect(in.poll, &QTimer::timeout, this, [this] {
        if (const int signal = g_caught) {
            g_caught = 0;
            deliver(signal);
        }
    });
    in.poll->start();
#endif
}

StopSignals::~StopSignals()
{
    Installed &in = g_installed;
#if defined(Q_OS_UNIX)
    if (in.intInstalled)
        ::sigaction(SIGINT, &in.oldInt, nullptr);
    if (in.termInstalled)
        ::sigaction(SIGTERM, &in.oldTerm, nullptr);
    g_signalPipe = -1;
    delete in.notifier;
    for (int fd : in.pipe) {
        if (fd >= 0)
            ::close(fd);
    }
#else
    if (in.oldInt != SIG_ERR)
        std::signal(SIGINT, in.oldInt);
    if (in.oldTerm != SIG_ERR)
        std::signal(SIGTERM, in.oldTerm);
    delete in.poll;
#endif
    in = Installed{};
}

void StopSignals::deliver(int signal)
{
    if (_caught == 0)
        _caught = signal;
    if (_onSignal)
        _onSignal(signal);
}

} // namespace zelk::cli
