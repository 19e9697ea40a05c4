#pragma once

#include <QCoroTask>
#include <QPointer>

#include <functional>

namespace zelk {

class HomePageState;

// The port at the boot loader's speed for as long as a run needs it. On every way out of the run
// (an error, a cancel, its end) the port goes back to the bus speed and no boot loader reply is left
// waiting, so whatever comes next finds the line as the program keeps it. The firmware update, LOAD's
// question for a waiting boot loader and the boot loader search all hold one.
class BootLoaderLine
{
public:
    static constexpr int kBusBaud = 250000;
    static constexpr int kBootLoaderBaud = 500000;

    explicit BootLoaderLine(HomePageState *hub) : _hub(hub) {}
    ~BootLoaderLine();
    BootLoaderLine(const BootLoaderLine &) = delete;
    BootLoaderLine &operator=(const BootLoaderLine &) = delete;

    // Each throws SerialError when the port refuses. Marked before the change, so a change that
    // fails half way is still undone.
    void toBootLoaderSpeed();
    void toBusSpeed();
    bool atBootLoaderSpeed() const { return _fast; }

    // The recovery's question: the port to 500 kbps and one status query at address; true when a
    // boot loader answered with error 0. Leaves the port at 500 kbps. givenUp is asked after every
    // wait (a cancel): true ends it with false.
    QCoro::Task<bool> askWaitingBootLoader(int address, std::function<bool()> givenUp = {});

private:
    QPointer<HomePageState> _hub;
    bool _fast = false;
};

} // namespace zelk
