#pragma once
// Ctrl+C (SIGINT) and SIGTERM for the commands that must end a run cleanly rather than die: the
// signal is only noted where it arrives and handed to the event loop, which does the stopping.

#include <QObject>

#include <functional>

namespace zelk::cli {

// For its life, the first SIGINT or SIGTERM no longer ends the process: it calls onSignal(signal
// number) on the event loop. A second one ends the process as the signal does by default (the user
// insists). The previous handlers come back afterwards. One at a time.
class StopSignals : public QObject
{
public:
    explicit StopSignals(std::function<void(int signal)> onSignal = {});
    ~StopSignals() override;
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // Both signals are caught.
    bool ok() const { return _ok; }
    // The first signal caught, 0 while none was.
    int caught() const { return _caught; }

    // The exit status a shell gives a process ended by the signal: 130 for SIGINT, 143 for SIGTERM.
    static int exitStatusFor(int signal) { return 128 + signal; }

private:
    void deliver(int signal);

    std::function<void(int)> _onSignal;
    bool _ok = false;
    int _caught = 0;
};

} // namespace zelk::cli
