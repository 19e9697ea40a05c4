// Bus operations of the SYNCHRO wizard: the raw position stream of the learning sweeps, and the
// chunked read-back of the learned tables with its reply matching.
#include "hub/home_page_state.h"

#include "catalog/parameter_catalog.h"
#include "log.h"
#include "protocol/address.h"
#include "protocol/frames.h"

#include <QPointer>

#include <algorithm>
#include <chrono>

namespace zelk {

using namespace std::chrono_literals;

namespace {
constexpr auto kTableChunkTimeout = 180ms;
constexpr int kTableLength = 1024;
constexpr int kOffsetFlag = 0x8000;
// A chunk carries at most this many values; the count byte must stay below it plus one.
constexpr int kMaxChunkValues = 27;
} // namespace

void HomePageState::sendA4PositionRaw(int address, int position)
{
    if (_firmwareUpdateBusy || _isThisYouBusy || _autoTravelBusy)
        return;
    if (_synchroBusy && !_synchroA4Allowed) {
        // The wizard holds the bus and no sweep runs: nothing may move the surface.
        logLine(QStringLiteral("SYNCHRO A4 BLOCKED (outside sweep)"));
        return;
    }
    if (!_port || !_port->isOpen())
        return;
    const int id = servoIdOf(address);
    if (id == 0)
        return;
    // Not logged: a sweep sends 215 of these.
    _port->write(buildPositionFrame(id, std::clamp(position, 0, 0xFFFF)));
}

QCoro::Task<std::optional<QList<double>>> HomePageState::readSynchroTableChunkAtAddress(int address, int offset)
{
    if (_firmwareUpdateBusy || !_port || !_port->isOpen() || offset < 0 || offset >= kTableLength
        || !_pendingTableChunk.isFree())
        co_return std::nullopt;
    address &= 0xFF;
    auto handle = _pendingTableChunk.arm(address, kOffsetFlag | (offset & 0x3FF));
    try {
        _port->write(buildSynchroTableReadFrame(address, offset));
    } catch (...) {
        _pendingTableChunk.disarm(handle);
        throw;
    }
    QPointer<HomePageState> self(this);
    auto values = co_await handle.wait(kTableChunkTimeout, this);
    if (!self)
        co_return std::nullopt;
    _pendingTableChunk.disarm(handle);
    co_return values;
}

void HomePageState::_handleSynchroTableChunk(const QByteArray &frame)
{
    // Anything that does not answer the waiting read exactly is dropped; the read then times out.
    if (!_pendingTableChunk.isWaiting() || frame.size() <= 8)
        return;
    const auto byte = [&frame](int i) { return static_cast<int>(static_cast<std::uint8_t>(frame[i])); };
    if (!_pendingTableChunk.addressMatches(byte(3)))
        return;
    if (_pendingTableChunk.order != byte(5) * 256 + byte(6))
        return;
    const int n = byte(7);
    if (n > kMaxChunkValues || frame.size() != 2 * n + 9)
        return;
    QList<double> values;
    values.reserve(n);
    for (int k = 0; k < n; ++k)
        values.append((byte(8 + 2 * k) * 256 + byte(9 + 2 * k)) / 10.0);
    _pendingTableChunk.handle->complete(values);
}

} // namespace zelk
