/*
 * Moves the line between the bus and boot loader speeds on behalf of a run. The speed calls and
 * the destructor share _fast, which tells the destructor whether a speed has to be undone, and the
 * query raises the speed, lets the line settle and then probes once.
 */
#include "hub/boot_loader_line.h"

#include "async/clock.h"
#include "hub/home_page_state.h"
#include "protocol/frames.h"

#include <chrono>

namespace zelk {

using namespace std::chrono_literals;

namespace {
constexpr int kOrderStatus = 0xA3;
constexpr auto kBaudSettle = 5ms; // after every speed change, before the next frame
constexpr auto kAfterSwitch = 40ms;
constexpr auto kProbeTimeout = 180ms;
} // namespace

BootLoaderLine::~BootLoaderLine()
{
    if (!_hub)
        return;
    _hub->_pendingFirmware.clear();
    if (_fast && _hub->_port && _hub->_port->isOpen()) {
        // Destructors are noexcept by default, so an exception leaving here would end the program.
        try {
            _hub->_setZelkBaudRate(kBusBaud);
        } catch (...) {
            // The port is going away; nothing more to restore.
        }
    }
}

void BootLoaderLine::toBootLoaderSpeed()
{
    _fast = true;
    if (_hub)
        _hub->_setZelkBaudRate(kBootLoaderBaud);
}

void BootLoaderLine::toBusSpeed()
{
    if (_hub)
        _hub->_setZelkBaudRate(kBusBaud);
    // Cleared last: if the change throws, _fast stays true and the destructor tries again.
    _fast = false;
}

QCoro::Task<bool> BootLoaderLine::askWaitingBootLoader(int address, std::function<bool()> givenUp)
{
    QPointer<HomePageState> hub = _hub;
    if (!hub)
        co_return false;
    toBootLoaderSpeed();
    co_await sleepFor(kBaudSettle + kAfterSwitch);
    if (!hub || (givenUp && givenUp()))
        co_return false;
    const auto status = co_await hub->_sendFwupAndWaitAt(address, sync::Get, QByteArray(4, '\0'), kOrderStatus,
                                                         kProbeTimeout, 0, givenUp);
    if (!hub || !status)
        co_return false;
    co_return HomePageState::_parseFwupReply(*status).value(QStringLiteral("error")) == 0;
}

} // namespace zelk
